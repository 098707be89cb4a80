#pragma once

// Text helpers shared by every reader and writer of the updater's documents
// and settings: strict UTF-8 decoding, Unicode white space, the one JSON
// string writer, and the making safe of outside texts for the log and console.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::json {

// The code points of strict UTF-8 (no overlong forms, no surrogates, nothing
// past U+10FFFF); nullopt when the bytes are not valid text.
[[nodiscard]] std::optional<std::u32string> decode_utf8(std::string_view bytes);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// `text` without white space at either end.
[[nodiscard]] std::u32string_view trim_white_space(std::u32string_view text);

// True when `bytes` are valid UTF-8 made only of white space (or nothing).
[[nodiscard]] bool is_blank(std::string_view bytes);

// Appends `text` as a JSON string: quotation mark, backslash and control
// characters escaped (\b \f \n \r \t, else \u00xx in lower case); "/" and
// non-ASCII text as they are; bytes that are not UTF-8 become U+FFFD, so the
// strict reader always reads back what was written.
void append_string(std::string& out, std::string_view text);

// `text` with every control character (below 0x20, and 0x7F) written out as
// \n, \r, \t or \u{1b} style (lower-case hexadecimal), so that a text from
// outside can neither start a line of its own nor drive the terminal; every
// other byte, backslash included, stays as it is.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

// At most the first `max_bytes` bytes of `text`, cut before a UTF-8 character
// that would not fit whole and then marked with "…"; a text that fits is
// returned unchanged.
[[nodiscard]] std::string shorten_text(std::string_view text, std::size_t max_bytes);

// The most of a text from outside the program (a server's, an archive's)
// that a message quotes.
inline constexpr std::size_t kMaxQuotedBytes = 512;

// True when `a` and `b` differ at most in the case of ASCII letters (hex
// digests, and names as Windows file systems compare them).
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace orvel::json
