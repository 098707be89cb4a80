/*
 * Parses JSON text strictly into nlohmann::json values, and also lets callers pull typed fields
 * straight from the text through a Reader that tracks line and column for error messages. The
 * Reader keeps a stack of open container frames. start_value consumes a pending `:` after an
 * object key, so a caller alternates next_key or next_element with a read such as read_string,
 * read_bool, read_value or skip_value. read_value builds whole trees in a loop, using the same key
 * and element steps, so nesting depth is bounded by kMaxDepth in open rather than by the call
 * stack. read_record drives that protocol from a table of Field readers, and each failure comes
 * back as a ParseError that stops parsing.
 */
#include "json/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>
#include <variant>

namespace orvel::json {

namespace {

// Only the four JSON whitespace bytes count; other ASCII spacing such as form feed stops
// skip_white_space.
bool is_white_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Maps one hex digit in either case to 0–15, or to -1 so read_hex4 can flag a bad digit after
// consuming it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes. Its only caller passes values up to U+10FFFF that
// are not surrogates. For example, U+00E9 gives 0xC0|3 and 0x80|0x29, the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// 24 bytes hold the 20 digits of the largest uint64, or a sign and 19 digits for int64, so
// to_chars always has room and ec is not consulted.
std::string to_decimal(std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

std::string to_decimal(std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// A double in plain positional notation with at least one fractional digit
// ("1.5", "100.0", "0.0001", "-0.0"), the way value errors show floats.
std::string float_for_message(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Scientific form with no precision yields the shortest digits that round-trip plus a decimal
  // exponent; the rest of the function moves the decimal point by hand.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (scientific.front() == '-') {
    sign = "-";
    scientific.remove_prefix(1);
  }
  std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars does not accept a leading '+', so it is stripped; a '-' is parsed as part of the
  // int.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // For 100.0, to_chars gives "1e+02": digits "1", point 3, count 1, so two zeros and ".0" give
  // "100.0". For 0.0001, "1e-04" gives point -3 and "0." + "000" + "1".
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  std::string text;
  if (point <= 0) {
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    text = digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    // For 1.5, "1.5e+00" gives digits "15" and point 1, split into "1.5". For -0.0, the sign is
    // kept and digits "0" with point 1 give "-0.0".
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + text;
}

// A string in double quotation marks with quotes, backslashes and control
// characters escaped, so the error stays on one readable line.
std::string quoted_for_message(const std::string& value) {
  std::string text = "\"";
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // The switch tests the signed char but the default tests the unsigned byte, so bytes 0x80 and
    // above skip the escape branch and UTF-8 text is copied unchanged.
    switch (c) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\0':
        text += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "%x", byte);
          text += std::string("\\u{") + hex + "}";
        } else {
          text.push_back(c);
        }
    }
  }
  return text + "\"";
}

// Decimal magnitude of a well-formed number token: > 0 when its value is at
// least 1. Used only to tell overflow from underflow; extremes saturate.
long decimal_magnitude(std::string_view token) {
  // Example: "123.4" returns 3, "0.5" returns 0, "1e400" returns 401 and "0.001e-400" returns -400
  // - 2 = -402, so only values of at least 1 return a positive number.
  long exponent = 0;
  std::size_t e = token.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exponent_text = token.substr(e + 1);
    bool negative = false;
    if (!exponent_text.empty() && (exponent_text.front() == '+' || exponent_text.front() == '-')) {
      negative = exponent_text.front() == '-';
      exponent_text.remove_prefix(1);
    }
    for (char c : exponent_text) {
      // Clamping at one billion keeps a long run of exponent digits from overflowing long; only
      // the sign of the result is used.
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000L);
    }
    if (negative) exponent = -exponent;
    token = token.substr(0, e);
  }
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  std::size_t point = token.find('.');
  std::string_view integer = token.substr(0, point);
  std::size_t first_significant = integer.find_first_not_of('0');
  if (first_significant != std::string_view::npos) {
    return static_cast<long>(integer.size() - first_significant) + exponent;
  }
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : token.substr(point + 1);
  std::size_t leading_zeros = fraction.find_first_not_of('0');
  // Zero returns the lowest long, so it is never taken for an overflow.
  if (leading_zeros == std::string_view::npos) return std::numeric_limits<long>::min();  // the value is zero
  return exponent - static_cast<long>(leading_zeros);
}

// 2^63 is the magnitude of INT64_MIN, the largest magnitude a negative integer may have and still
// be stored as int64_t.
constexpr std::uint64_t kMagnitudeOfInt64Min = std::uint64_t{1} << 63;

}  // namespace

// Holds one non-container value with the type read_number or read_scalar chose: uint64 for
// non-negative integers, int64 for negative ones that fit, double otherwise.
struct Reader::Scalar {
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string> value;

  // Callable only on an rvalue Scalar; the held alternative is passed on with std::move.
  nlohmann::json to_json() && {
    return std::visit([](auto&& held) -> nlohmann::json { return nlohmann::json(std::move(held)); }, std::move(value));
  }

  // Wording used inside "invalid type" errors, for example integer `42`, floating point `1.5` or
  // string "a\n" with escapes.
  std::string describe() const {
    struct Describe {
      std::string operator()(std::nullptr_t) const { return "null"; }
      std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
      std::string operator()(std::uint64_t n) const { return "integer `" + to_decimal(n) + "`"; }
      std::string operator()(std::int64_t n) const { return "integer `" + to_decimal(n) + "`"; }
      std::string operator()(double d) const { return "floating point `" + float_for_message(d) + "`"; }
      std::string operator()(const std::string& s) const { return "string " + quoted_for_message(s); }
    };
    return std::visit(Describe{}, value);
  }
};

// Formats as "<message> at line L column C".
std::string ParseError::text() const {
  return message + " at line " + to_decimal(std::uint64_t{position.line}) + " column " +
         to_decimal(std::uint64_t{position.column});
}

Reader::Reader(std::string_view text) : text_(text) {}

// Every byte goes through here, so line_ and line_start_ stay in step with index_. The caller must
// ensure a byte remains.
void Reader::consume() {
  if (text_[index_] == '\n') {
    ++line_;
    line_start_ = index_ + 1;
  }
  ++index_;
}

void Reader::skip_white_space() {
  while (!at_end() && is_white_space(peek_byte())) consume();
}

// The column is the number of bytes already consumed on the current line.
Position Reader::position() const { return {line_, index_ - line_start_}; }

// The position the reader would have after consuming the next byte, so errors about an unexpected
// byte point at that byte. A newline counts as column 0 of the next line.
Position Reader::peek_position() const {
  if (at_end()) return position();
  if (peek_byte() == '\n') return {line_ + 1, 0};
  return {line_, index_ + 1 - line_start_};
}

ParseError Reader::error(std::string message) const { return {std::move(message), position()}; }

ParseError Reader::error_at_peek(std::string message) const { return {std::move(message), peek_position()}; }

// Moves to the first byte of the next value (past the ":" of an object
// member) and returns it without consuming it.
ParseResult<unsigned char> Reader::start_value() {
  // After next_key the frame has a value pending and the `:` is still unread. It is consumed here,
  // so every typed read works the same inside objects and arrays.
  if (!frames_.empty() && frames_.back().value_pending) {
    skip_white_space();
    if (at_end()) return std::unexpected(error_at_peek("EOF while parsing an object"));
    if (peek_byte() != ':') return std::unexpected(error_at_peek("expected `:`"));
    consume();
    frames_.back().value_pending = false;
  }
  skip_white_space();
  if (at_end()) return std::unexpected(error_at_peek("EOF while parsing a value"));
  return peek_byte();
}

ParseResult<void> Reader::open(Container container) {
  // Checked before consuming the bracket, so the error points at it. The limit covers read_value
  // and nested records alike.
  if (frames_.size() >= kMaxDepth) return std::unexpected(error_at_peek("recursion limit exceeded"));
  consume();
  frames_.push_back({container});
  return {};
}

// Each byte is consumed before the comparison, so a mismatch such as "nulx" is reported just after
// the x.
ParseResult<void> Reader::read_literal(std::string_view rest) {
  for (char wanted : rest) {
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    const char found = text_[index_];
    consume();
    if (found != wanted) return std::unexpected(error("expected value"));
  }
  return {};
}

// first has been peeked but not consumed; read_number peeks it again itself.
ParseResult<Reader::Scalar> Reader::read_scalar(unsigned char first) {
  switch (first) {
    case 'n':
      consume();
      if (auto read = read_literal("ull"); !read) return std::unexpected(read.error());
      return Scalar{nullptr};
    case 't':
      consume();
      if (auto read = read_literal("rue"); !read) return std::unexpected(read.error());
      return Scalar{true};
    case 'f':
      consume();
      if (auto read = read_literal("alse"); !read) return std::unexpected(read.error());
      return Scalar{false};
    case '"': {
      consume();
      auto text = read_string_body();
      if (!text) return std::unexpected(text.error());
      return Scalar{std::move(*text)};
    }
    default:
      if (first == '-' || is_digit(first)) return read_number();
      return std::unexpected(error_at_peek("expected value"));
  }
}

// After the opening quotation mark, up to and including the closing one.
ParseResult<std::string> Reader::read_string_body() {
  std::string out;
  while (true) {
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    const unsigned char c = peek_byte();
    if (c == '"') {
      consume();
      return out;
    }
    if (c == '\\') {
      consume();
      if (auto escaped = read_escape(out); !escaped) return std::unexpected(escaped.error());
    } else if (c < 0x20) {
      consume();
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    } else if (c < 0x80) {
      consume();
      out.push_back(static_cast<char>(c));
    } else if (auto read = read_utf8_sequence(out); !read) {
      return std::unexpected(read.error());
    }
  }
}

// Called with the backslash already consumed; appends the decoded bytes to out.
ParseResult<void> Reader::read_escape(std::string& out) {
  if (at_end()) return std::unexpected(error("EOF while parsing a string"));
  const char c = text_[index_];
  consume();
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error("invalid escape"));
  }

  auto unit = read_hex4();
  if (!unit) return std::unexpected(unit.error());
  std::uint32_t code_point = *unit;
  // Text must stay valid UTF-8, so UTF-16 surrogates are only accepted as a
  // leading one directly followed by an escaped trailing one.
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    for (char wanted : {'\\', 'u'}) {
      if (at_end()) return std::unexpected(error("EOF while parsing a string"));
      const char found = text_[index_];
      consume();
      if (found != wanted) return std::unexpected(error("unexpected end of hex escape"));
    }
    auto trailing = read_hex4();
    if (!trailing) return std::unexpected(trailing.error());
    if (*trailing < 0xDC00 || *trailing > 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*trailing - 0xDC00);
  }
  append_utf8(out, code_point);
  return {};
}

ParseResult<unsigned> Reader::read_hex4() {
  // With fewer than four bytes left, the rest of the text is consumed so the EOF error points at
  // the end.
  if (text_.size() - index_ < 4) {
    while (!at_end()) consume();
    return std::unexpected(error("EOF while parsing a string"));
  }
  unsigned value = 0;
  bool valid = true;
  // All four digits are consumed even after a bad one, so the error position falls after the whole
  // escape.
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[index_]);
    consume();
    valid = valid && digit >= 0;
    value = value * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
  }
  if (!valid) return std::unexpected(error("invalid escape"));
  return value;
}

// One multi-byte UTF-8 character, checked for overlong forms, surrogates
// and values past U+10FFFF.
ParseResult<void> Reader::read_utf8_sequence(std::string& out) {
  const unsigned char lead = peek_byte();
  int continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads C0 and C1 would only make overlong two-byte forms, and F5 and above would pass U+10FFFF.
  // Like stray continuation bytes, they fall to the else branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    // After E0 the second byte must be A0 or more to avoid overlong forms. After ED it may be at
    // most 9F, which keeps UTF-16 surrogates out.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    // After F0 the second byte must be 90 or more to avoid overlong forms. After F4 it may be at
    // most 8F, which stays at or below U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    consume();
    return std::unexpected(error("invalid unicode code point"));
  }
  const std::size_t start = index_;
  consume();
  for (int i = 0; i < continuation; ++i) {
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    const unsigned char c = peek_byte();
    consume();
    if (c < low || c > high) return std::unexpected(error("invalid unicode code point"));
    // Only the first continuation byte has a narrowed range; the rest use 80–BF.
    low = 0x80;
    high = 0xBF;
  }
  // The checked bytes, lead included, are copied unchanged from the input.
  out.append(text_.substr(start, index_ - start));
  return {};
}

// Grammar: an optional minus, then 0 or a run starting with a non-zero digit, an optional fraction
// with at least one digit, and an optional exponent with at least one digit.
ParseResult<Reader::Scalar> Reader::read_number() {
  const std::size_t start = index_;
  const bool negative = peek_byte() == '-';
  if (negative) consume();

  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  const unsigned char first = peek_byte();
  consume();
  if (first == '0') {
    // A leading zero may not be followed by more digits, so "01" fails at the 1.
    if (!at_end() && is_digit(peek_byte())) return std::unexpected(error_at_peek("invalid number"));
  } else if (is_digit(first)) {
    while (!at_end() && is_digit(peek_byte())) consume();
  } else {
    return std::unexpected(error("invalid number"));
  }

  bool integral = true;
  if (!at_end() && peek_byte() == '.') {
    integral = false;
    consume();
    if (at_end()) return std::unexpected(error_at_peek("EOF while parsing a value"));
    if (!is_digit(peek_byte())) return std::unexpected(error_at_peek("invalid number"));
    while (!at_end() && is_digit(peek_byte())) consume();
  }
  if (!at_end() && (peek_byte() == 'e' || peek_byte() == 'E')) {
    integral = false;
    consume();
    if (!at_end() && (peek_byte() == '+' || peek_byte() == '-')) consume();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    const unsigned char exponent_first = peek_byte();
    consume();
    if (!is_digit(exponent_first)) return std::unexpected(error("invalid number"));
    while (!at_end() && is_digit(peek_byte())) consume();
  }

  const std::string_view token = text_.substr(start, index_ - start);
  // Integers are tried as uint64 first. "18446744073709551616" makes from_chars fail, so it falls
  // through to the double path.
  if (integral) {
    const std::string_view digits = negative ? token.substr(1) : token;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc()) {
      if (!negative) return Scalar{magnitude};
      // "-0" stays a double so that its sign survives.
      if (magnitude != 0 && magnitude <= kMagnitudeOfInt64Min) {
        // 0 - magnitude wraps in unsigned arithmetic; the conversion to int64_t then gives the
        // negative value.
        return Scalar{static_cast<std::int64_t>(0 - magnitude)};
      }
    }
  }

  double value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars reports result_out_of_range for both overflow and underflow, so decimal_magnitude
  // tells them apart. "1e400" has magnitude 401 and fails, while "1e-400" has magnitude -399 and
  // becomes a signed zero.
  const bool too_large = (ec == std::errc::result_out_of_range && decimal_magnitude(token) > 0) ||
                         (ec == std::errc() && std::isinf(value));
  if (too_large) return std::unexpected(error("number out of range"));
  if (ec != std::errc()) value = negative ? -0.0 : 0.0;  // below the smallest double
  return Scalar{value};
}

// A scalar is read in full so the message can quote it and point past it. A container is reported
// at its opening bracket without being read.
ParseError Reader::invalid_type(unsigned char first, std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  if (first == '[') return error_at_peek("invalid type: sequence" + tail);
  if (first == '{') return error_at_peek("invalid type: map" + tail);
  auto found = read_scalar(first);
  if (!found) return found.error();
  return error("invalid type: " + found->describe() + tail);
}

// expected names the wanted type in invalid-type errors.
ParseResult<std::string> Reader::read_string(std::string_view expected) {
  auto first = start_value();
  if (!first) return std::unexpected(first.error());
  if (*first != '"') return std::unexpected(invalid_type(*first, expected));
  consume();
  return read_string_body();
}

ParseResult<bool> Reader::read_bool(std::string_view expected) {
  auto first = start_value();
  if (!first) return std::unexpected(first.error());
  if (*first != 't' && *first != 'f') return std::unexpected(invalid_type(*first, expected));
  consume();
  if (auto read = read_literal(*first == 't' ? "rue" : "alse"); !read) return std::unexpected(read.error());
  return *first == 't';
}

// Builds a whole value without recursion. Each pass fills one slot. The inner loop then asks the
// innermost open container for its next element or key to find the next slot, closing any
// container that has ended.
ParseResult<nlohmann::json> Reader::read_value() {
  nlohmann::json result;
  // The containers being filled, outermost first. Each is an element of the
  // one before it, which does not change until the inner one is closed, so
  // the pointers stay valid.
  std::vector<nlohmann::json*> open_values;
  nlohmann::json* slot = &result;
  while (slot != nullptr) {
    auto first = start_value();
    if (!first) return std::unexpected(first.error());
    if (*first == '[' || *first == '{') {
      const Container container = *first == '[' ? Container::Array : Container::Object;
      if (auto opened = open(container); !opened) return std::unexpected(opened.error());
      *slot = container == Container::Array ? nlohmann::json::array() : nlohmann::json::object();
      open_values.push_back(slot);
    } else {
      auto scalar = read_scalar(*first);
      if (!scalar) return std::unexpected(scalar.error());
      *slot = std::move(*scalar).to_json();
    }

    slot = nullptr;
    while (slot == nullptr && !open_values.empty()) {
      nlohmann::json& container = *open_values.back();
      if (container.is_array()) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (*more) {
          // A null placeholder is appended and then filled on the next pass of the outer loop.
          container.push_back(nullptr);
          slot = &container.back();
        } else {
          open_values.pop_back();
        }
      } else {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (*key) {
          slot = &container[**key];  // a repeated key is overwritten: the later value wins
        } else {
          open_values.pop_back();
        }
      }
    }
  }
  return result;
}

// The value is parsed in full and then dropped, so a skipped value is still checked completely.
ParseResult<void> Reader::skip_value() {
  auto value = read_value();
  if (!value) return std::unexpected(value.error());
  return {};
}

ParseResult<void> Reader::begin_object(std::string_view expected) {
  auto first = start_value();
  if (!first) return std::unexpected(first.error());
  if (*first != '{') return std::unexpected(invalid_type(*first, expected));
  return open(Container::Object);
}

ParseResult<Reader::Container> Reader::begin_object_or_array(std::string_view expected) {
  auto first = start_value();
  if (!first) return std::unexpected(first.error());
  if (*first != '{' && *first != '[') return std::unexpected(invalid_type(*first, expected));
  const Container container = *first == '{' ? Container::Object : Container::Array;
  if (auto opened = open(container); !opened) return std::unexpected(opened.error());
  return container;
}

// Returns the next key of the innermost object, or nullopt after consuming `}` and popping the
// frame. If the previous key's value was never read, it is skipped first, so callers may ignore
// members.
ParseResult<std::optional<std::string>> Reader::next_key() {
  if (frames_.empty() || frames_.back().container != Container::Object) {
    return std::unexpected(error("no object is open"));
  }
  if (frames_.back().value_pending) {
    if (auto skipped = skip_value(); !skipped) return std::unexpected(skipped.error());
  }
  Frame& frame = frames_.back();
  skip_white_space();
  if (at_end()) return std::unexpected(error_at_peek("EOF while parsing an object"));
  unsigned char c = peek_byte();
  if (c == '}') {
    consume();
    frames_.pop_back();
    return std::nullopt;
  }
  // A comma is taken only after the first member. "{," clears first and then fails with "key must
  // be a string", while a missing comma between members fails with "expected `,` or `}`".
  if (c == ',' && !frame.first) {
    consume();
    skip_white_space();
    if (at_end()) return std::unexpected(error_at_peek("EOF while parsing a value"));
    c = peek_byte();
    if (c == '}') return std::unexpected(error_at_peek("trailing comma"));
  } else if (frame.first) {
    frame.first = false;
  } else {
    return std::unexpected(error_at_peek("expected `,` or `}`"));
  }
  if (c != '"') return std::unexpected(error_at_peek("key must be a string"));
  consume();
  auto key = read_string_body();
  if (!key) return std::unexpected(key.error());
  frame.value_pending = true;
  return std::optional<std::string>(std::move(*key));
}

// Returns true when another element follows, with the reader left before it, or false after
// consuming `]` and popping the frame. Unlike next_key it skips nothing, so each true must be
// followed by a read of that element.
ParseResult<bool> Reader::next_element() {
  if (frames_.empty() || frames_.back().container != Container::Array) {
    return std::unexpected(error("no array is open"));
  }
  Frame& frame = frames_.back();
  skip_white_space();
  if (at_end()) return std::unexpected(error_at_peek("EOF while parsing a list"));
  const unsigned char c = peek_byte();
  if (c == ']') {
    consume();
    frames_.pop_back();
    return false;
  }
  if (c == ',' && !frame.first) {
    consume();
    skip_white_space();
    if (at_end()) return std::unexpected(error_at_peek("EOF while parsing a value"));
    if (peek_byte() == ']') return std::unexpected(error_at_peek("trailing comma"));
    return true;
  }
  if (frame.first) {
    frame.first = false;
    return true;
  }
  return std::unexpected(error_at_peek("expected `,` or `]`"));
}

// Closes an array that must hold no more elements. A further element is reported as trailing
// characters, and a comma followed by `]` as a trailing comma.
ParseResult<void> Reader::end_array() {
  if (frames_.empty() || frames_.back().container != Container::Array) {
    return std::unexpected(error("no array is open"));
  }
  skip_white_space();
  if (at_end()) return std::unexpected(error_at_peek("EOF while parsing a list"));
  const unsigned char c = peek_byte();
  if (c == ']') {
    consume();
    frames_.pop_back();
    return {};
  }
  if (c == ',') {
    consume();
    skip_white_space();
    if (!at_end() && peek_byte() == ']') return std::unexpected(error_at_peek("trailing comma"));
  }
  return std::unexpected(error_at_peek("trailing characters"));
}

// Only whitespace may follow the top-level value.
ParseResult<void> Reader::finish() {
  skip_white_space();
  if (!at_end()) return std::unexpected(error_at_peek("trailing characters"));
  return {};
}

ParseResult<nlohmann::json> parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto finished = reader.finish(); !finished) return std::unexpected(finished.error());
  return value;
}

// Applies the same rules as read_utf8_sequence to a whole buffer without a Reader. A sequence cut
// short by the end of text returns false.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      continuation = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Makes sure every continuation byte exists before any is read.
    if (text.size() - i - 1 < continuation) return false;
    for (std::size_t k = 1; k <= continuation; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < low || c > high) return false;
      low = 0x80;
      high = 0xBF;
    }
    i += continuation + 1;
  }
  return true;
}

// The returned Field holds a reference to target, which must outlive the read_record call that
// uses it.
Field string_field(std::string_view key, std::string& target, Presence presence) {
  return {key, presence, [&target](Reader& reader) -> ParseResult<void> {
            auto value = reader.read_string();
            if (!value) return std::unexpected(value.error());
            target = std::move(*value);
            return {};
          }};
}

Field bool_field(std::string_view key, bool& target, Presence presence) {
  return {key, presence, [&target](Reader& reader) -> ParseResult<void> {
            auto value = reader.read_bool();
            if (!value) return std::unexpected(value.error());
            target = *value;
            return {};
          }};
}

namespace {

// Keys are matched to fields by linear search. Unknown keys go to other_key when it is set and are
// skipped otherwise. A known key seen twice is an error.
ParseResult<void> read_record_object(Reader& reader, const Record& record) {
  std::vector<bool> seen(record.fields.size(), false);
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < record.fields.size() && record.fields[i].key != **key) ++i;
    ParseResult<void> read;
    if (i < record.fields.size()) {
      if (seen[i]) return std::unexpected(reader.error("duplicate field `" + **key + "`"));
      seen[i] = true;
      read = record.fields[i].read(reader);
    } else if (record.other_key) {
      read = record.other_key(reader, **key);
    } else {
      read = reader.skip_value();
    }
    if (!read) return read;
  }
  // An optional field that never appeared is not read at all; only required ones raise "missing
  // field".
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (!seen[i] && record.fields[i].presence == Presence::Required) {
      return std::unexpected(reader.error("missing field `" + std::string(record.fields[i].key) + "`"));
    }
  }
  return {};
}

// Element i fills field i. The array may be shorter if every missing field is optional, but not
// longer. With 3 fields, a required second field and the input ["a"], the error is "invalid length
// 1, expected <expected> with 3 elements".
ParseResult<void> read_record_array(Reader& reader, const Record& record) {
  const std::size_t count = record.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      for (std::size_t j = i; j < count; ++j) {
        if (record.fields[j].presence == Presence::Required) {
          return std::unexpected(reader.error(
              "invalid length " + to_decimal(std::uint64_t{i}) + ", expected " + std::string(record.expected) +
              " with " + to_decimal(std::uint64_t{count}) + (count == 1 ? " element" : " elements")));
        }
      }
      return {};
    }
    if (auto read = record.fields[i].read(reader); !read) return read;
  }
  // All fields are filled, so the array must close here.
  return reader.end_array();
}

}  // namespace

ParseResult<void> read_record(Reader& reader, const Record& record) {
  // With Rejected, only the object form is accepted; otherwise a record may also be written as a
  // positional array.
  if (record.array_form == ArrayForm::Rejected) {
    if (auto opened = reader.begin_object(record.expected); !opened) return opened;
    return read_record_object(reader, record);
  }
  auto container = reader.begin_object_or_array(record.expected);
  if (!container) return std::unexpected(container.error());
  if (*container == Reader::Container::Array) return read_record_array(reader, record);
  return read_record_object(reader, record);
}

}  // namespace orvel::json
