// The entry-name test of the archive reader against a resolver written
// separately: std::filesystem's lexical normalisation after turning "\" into
// "/", and a final check that the joined path stays below the destination.
// Both must agree on every name, and an accepted name must never reach
// outside.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archives/zip_reader.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;
using orvel::fuzz::check;

bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// What a careful reader of the rules would compute: nothing for a refused
// name, otherwise the relative path with "." and inner ".." resolved.
std::optional<fs::path> reference_resolve(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || has_drive_prefix(name)) return std::nullopt;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return std::nullopt;
  std::string slashes(name);
  std::ranges::replace(slashes, '\\', '/');
  // Lexical normalisation keeps a ".." only where it climbs above the start,
  // and once there nothing can remove it again: a leading ".." means the name
  // climbed out at some point.
  const fs::path normal = fs::path(slashes).lexically_normal();
  fs::path resolved;
  for (const fs::path& component : normal) {
    if (component == "..") return std::nullopt;
    if (component.empty() || component == ".") continue;  // a trailing separator, or the name "." alone
    resolved /= component;
  }
  return resolved;
}

bool stays_below(const fs::path& destination, const fs::path& relative) {
  const fs::path joined = (destination / relative).lexically_normal();
  const fs::path back = joined.lexically_relative(destination);
  return !back.empty() && *back.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvel::ZipEntryInfo entry{.name = std::string(reinterpret_cast<const char*>(data), size)};
  const auto actual = orvel::safe_entry_path(entry);
  const auto expected = reference_resolve(entry.name);
  check(actual.has_value() == expected.has_value(), "accepted and refused names agree", entry.name);
  if (!actual) return 0;
  check(*actual == *expected, "the resolved paths agree", actual->string() + " vs " + expected->string());
  check(actual->is_relative(), "an accepted name is relative", actual->string());
  const fs::path destination = "/destination/staging";
  check(stays_below(destination, *actual), "an accepted name stays below the destination", actual->string());
  return 0;
}
