#pragma once

// Hexadecimal text of key ids and digests, for this folder's own files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel::signing {

[[nodiscard]] std::string lower_hex(std::span<const std::uint8_t> bytes);

// `text` in lower case when it is exactly `digits` hexadecimal digits (either
// case), else nullopt.
[[nodiscard]] std::optional<std::string> lower_hex_digits(std::string_view text, std::size_t digits);

}  // namespace orvel::signing
