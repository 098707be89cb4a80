/*
 * Validates and decodes UTF-8 into code points, tests and trims Unicode white space, and prepares
 * outside text for JSON, the console or a quoted message. decode_utf8 feeds is_blank through
 * trim_white_space. append_string hands JSON escaping to nlohmann::json with invalid bytes
 * replaced. escape_control_characters and shorten_text work byte by byte and decode nothing.
 */
#include "json/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace orvel::json {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
// A UTF-8 character is a lead byte and at most three continuation bytes.
constexpr std::size_t kMaxContinuationBytes = 3;

bool is_control_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Continuation bytes have the bit pattern 10xxxxxx, so masking the top two bits and comparing with
// 0x80 picks them out.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void append_escaped(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    }
  }
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    int length;
    char32_t code;
    char32_t minimum;
    if (lead < 0x80) {
      length = 1, code = lead, minimum = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // A lead byte that promises more bytes than remain makes the whole input invalid, as with E2
    // 82 at the end of the text.
    if (bytes.size() - i < static_cast<std::size_t>(length)) return std::nullopt;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    // The per-length minimum rejects overlong forms: C0 AF folds to 0x2F, which is below 0x80. The
    // same check also refuses values past U+10FFFF and the UTF-16 surrogate range.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    out.push_back(code);
    i += length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view trim_white_space(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view bytes) {
  const auto decoded = decode_utf8(bytes);
  // Invalid UTF-8 is never blank. Empty input decodes to an empty sequence and counts as blank.
  return decoded && trim_white_space(*decoded).empty();
}

void append_string(std::string& out, std::string_view text) {
  // An indent of -1 gives compact output, and ensure_ascii false keeps non-ASCII bytes as they
  // are. The replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string escape_control_characters(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (is_control_character(c)) {
      append_escaped(escaped, c);
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

std::string shorten_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Back over the continuation bytes of the character the limit splits; where
  // the bytes are no UTF-8 there is no character to keep whole.
  std::size_t cut = max_bytes;
  // Reading text[cut] is in range because text is longer than max_bytes. For "ab€c" with a limit
  // of 4, text[4] and text[3] are continuation bytes, so cut falls to 2, the euro's lead byte, and
  // the result is "ab…".
  for (std::size_t backed = 0; backed < kMaxContinuationBytes && cut > 0 && is_continuation_byte(text[cut]); ++backed) {
    --cut;
  }
  // If the cut still sits on a continuation byte after three steps, or it reached 0, no lead byte
  // was found. The cut then returns to the plain byte limit.
  if (is_continuation_byte(text[cut])) cut = max_bytes;
  std::string shortened(text.substr(0, cut));
  shortened += kEllipsis;
  return shortened;
}

namespace {

char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Both sides go through to_ascii_lower, and the lengths must match. Bytes outside A–Z, non-ASCII
  // included, must be equal exactly.
  return std::ranges::equal(a, b, {}, to_ascii_lower, to_ascii_lower);
}

}  // namespace orvel::json
