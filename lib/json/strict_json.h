#pragma once

// The strict JSON reader of this program. nlohmann::json holds and writes the
// values; reading is done here because every document we read needs exact
// error texts with line and column, per-key duplicate rules and a nesting
// limit that hostile input cannot get past.
//
// Positions: lines are 1-based and only a line feed starts a new one; the
// column is the byte count of the line up to and including the last byte
// consumed (0 when none). An error found by looking at the next byte reports
// that byte's column; an error about a value that was read reports the
// position just after it.
//
// The reader keeps no global state and never recurses, so any input is safe.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::json {

struct Position {
  std::size_t line;
  std::size_t column;

  friend bool operator==(const Position&, const Position&) = default;
};

struct ParseError {
  std::string message;
  Position position;

  // The message followed by its line and column: the text callers pass on.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

// One whole JSON document with only blank, tab, line feed and carriage return
// around it. A repeated key keeps its later value. Integers without fraction
// or exponent that fit become unsigned (or, when negative, signed) 64-bit
// integers; every other number, "-0" included, is a double. At most 127
// arrays and objects may be nested in one another.
[[nodiscard]] ParseResult<nlohmann::json> parse(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF), the check for documents that must be text.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Maximum nesting of arrays and objects; one more is a recursion-limit error.
inline constexpr std::size_t kMaxDepth = 127;

// A pull reader for documents with a schema: the caller asks for the value it
// expects next and gets the reader's exact error when something else is
// there: an invalid-type error naming the kind found (for a scalar with its
// value, for an array or object the kind alone) and the kind expected.
//
// Inside an object, next_key() yields the keys one by one; the value of each
// key must then be read (or skipped) before the next key is asked for. Inside
// an array, next_element() says whether another value follows.
class Reader {
 public:
  enum class Container { Object, Array };

  explicit Reader(std::string_view text);

  // Scalars; `expected` names the wanted kind in the invalid-type error.
  [[nodiscard]] ParseResult<std::string> read_string(std::string_view expected = "a string");
  [[nodiscard]] ParseResult<bool> read_bool(std::string_view expected = "a boolean");
  // Any value, built as parse() builds it (nesting counts from here on).
  [[nodiscard]] ParseResult<nlohmann::json> read_value();
  // Any value, checked as read_value() checks it and then dropped.
  [[nodiscard]] ParseResult<void> skip_value();

  // Opens the object (or, with begin_object_or_array, either container).
  [[nodiscard]] ParseResult<void> begin_object(std::string_view expected);
  [[nodiscard]] ParseResult<Container> begin_object_or_array(std::string_view expected);

  // The next key of the open object, or nullopt once its "}" was consumed.
  // An unread value of the previous key is skipped first.
  [[nodiscard]] ParseResult<std::optional<std::string>> next_key();
  // True when another value of the open array follows; false once its "]"
  // was consumed.
  [[nodiscard]] ParseResult<bool> next_element();
  // Closes the open array when no value is wanted any more: more values are
  // a trailing-characters error.
  [[nodiscard]] ParseResult<void> end_array();

  // Only white space may remain: else a trailing-characters error.
  [[nodiscard]] ParseResult<void> finish();

  // An error with the given message at the current position (just after the
  // last byte consumed), for schema errors found by the caller.
  [[nodiscard]] ParseError error(std::string message) const;

 private:
  struct Frame {
    Container container;
    bool first = true;           // no member read yet
    bool value_pending = false;  // a key was read, its value not yet
  };

  struct Scalar;  // a scalar value as read, defined in the .cpp

  [[nodiscard]] bool at_end() const { return index_ == text_.size(); }
  [[nodiscard]] unsigned char peek_byte() const { return static_cast<unsigned char>(text_[index_]); }
  void consume();
  void skip_white_space();
  [[nodiscard]] Position position() const;
  [[nodiscard]] Position peek_position() const;
  [[nodiscard]] ParseError error_at_peek(std::string message) const;

  [[nodiscard]] ParseResult<unsigned char> start_value();
  [[nodiscard]] ParseResult<void> open(Container container);
  [[nodiscard]] ParseResult<Scalar> read_scalar(unsigned char first);
  [[nodiscard]] ParseResult<void> read_literal(std::string_view rest);
  [[nodiscard]] ParseResult<std::string> read_string_body();
  [[nodiscard]] ParseResult<void> read_escape(std::string& out);
  [[nodiscard]] ParseResult<unsigned> read_hex4();
  [[nodiscard]] ParseResult<void> read_utf8_sequence(std::string& out);
  [[nodiscard]] ParseResult<Scalar> read_number();
  [[nodiscard]] ParseError invalid_type(unsigned char first, std::string_view expected);

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::vector<Frame> frames_;
};

// Records: the usual shape of our documents, an object of named fields.
//
//   Manifest manifest;
//   const Field fields[] = {string_field("zipSha256", manifest.zip_sha256),
//                           string_field("version", manifest.version)};
//   Reader reader(body);
//   auto read = read_record(reader, {.expected = "struct Manifest", .fields = fields,
//                                    .array_form = ArrayForm::Accepted});
//   if (read) read = reader.finish();
//   if (!read) return fail_other(read.error().text());
//
// Rules: a field given twice is a duplicate-field error naming the key
// (reported just after the repeated key); a missing Required field is a
// missing-field error naming the key (reported after the closing "}");
// Defaulted fields keep the value their target already holds. Other keys go to
// `other_key`, or are skipped (checked, and repeats allowed) when it is empty.
// With ArrayForm::Accepted the record may be an array of the field values in
// field order: fewer values than the Required fields is an invalid-length error
// giving the count found, the record's name and its number of fields
// (after the "]"), more values than fields a trailing-characters error.
enum class Presence { Required, Defaulted };
enum class ArrayForm { Rejected, Accepted };

struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
  std::function<ParseResult<void>(Reader&)> read = {};  // reads the field's value into its target
};

[[nodiscard]] Field string_field(std::string_view key, std::string& target, Presence presence = Presence::Required);
[[nodiscard]] Field bool_field(std::string_view key, bool& target, Presence presence = Presence::Required);

struct Record {
  std::string_view expected;  // the record's name in errors, e.g. "struct Manifest"
  std::span<const Field> fields = {};
  ArrayForm array_form = ArrayForm::Rejected;
  // Reads the value of a key that is no field; empty: the value is skipped.
  std::function<ParseResult<void>(Reader&, const std::string& key)> other_key = {};
};

[[nodiscard]] ParseResult<void> read_record(Reader& reader, const Record& record);

}  // namespace orvel::json
