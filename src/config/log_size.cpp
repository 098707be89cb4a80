#include "config/log_size.h"

#include <limits>
#include <optional>
#include <string>

#include "json/strict_json.h"
#include "json/text.h"

namespace orvel {
namespace {

constexpr std::uint64_t kDefaultMaxLogSizeMb = 10;
constexpr std::string_view kMaxLogSizeName = "maxLogSizeMB";

// "  +25 " -> 25. Only decimal digits with an optional leading plus; anything
// else, an overflow or 0 yields nothing, so the caller moves to the next source.
std::optional<std::uint64_t> parse_size_text(std::string_view text) {
  const auto decoded = json::decode_utf8(text);
  if (!decoded) return std::nullopt;
  std::u32string_view rest = json::trim_white_space(*decoded);
  if (!rest.empty() && rest.front() == U'+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char32_t c : rest) {
    if (c < U'0' || c > U'9') return std::nullopt;
    const std::uint64_t digit = c - U'0';
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> size_from_config_file(const Path& path) {
  const auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  const auto document = json::parse(*text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto member = document->find(kMaxLogSizeName);
  if (member == document->end()) return std::nullopt;
  // Negative numbers are stored as signed integers and fractions or exponents
  // as floats; only a plain non-negative integer counts.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value == 0) return std::nullopt;
    return value;
  }
  if (member->is_string()) return parse_size_text(member->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::uint64_t resolve_max_log_size_mb(std::span<const Path> config_candidates) {
  if (const auto variable = env().get_environment(std::string(kMaxLogSizeName))) {
    if (const auto size = parse_size_text(*variable)) return *size;
  }
  for (const Path& candidate : config_candidates) {
    if (const auto size = size_from_config_file(candidate)) return *size;
  }
  return kDefaultMaxLogSizeMb;
}

}  // namespace orvel
