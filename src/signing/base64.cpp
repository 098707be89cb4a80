// Base64 with the standard alphabet and padding, decoded strictly: a text has
// one decoding and every byte string one text, so a signed value cannot be
// written down in two ways.

#include <algorithm>
#include <cstdint>

#include "signing/signing.h"

namespace orvel::signing {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits a character stands for, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> invalid_base64(std::string_view why) {
  return fail(ErrorKind::InvalidInput, "invalid base64: " + std::string(why));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < count; ++k) {
      group |= std::uint32_t{static_cast<unsigned char>(bytes[i + k])} << (16 - 8 * k);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      text.push_back(k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return text;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return invalid_base64("length is not a multiple of 4");
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t characters = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < characters; ++k) {
      const int bits = sextet(text[i + k]);
      if (bits < 0) return invalid_base64(text[i + k] == '=' ? "misplaced padding" : "character outside the alphabet");
      group |= static_cast<std::uint32_t>(bits) << (18 - 6 * k);
    }
    const std::size_t count = characters - 1;  // whole bytes in this group
    for (std::size_t k = 0; k < count; ++k) bytes.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xFF));
    // Bits past the last whole byte must be zero; else a second text would
    // decode to the same bytes.
    const std::uint32_t unused_bits = group & ((std::uint32_t{1} << (24 - 8 * count)) - 1);
    if (unused_bits != 0) return invalid_base64("non-canonical final bits");
  }
  return bytes;
}

}  // namespace orvel::signing
