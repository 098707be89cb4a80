#pragma once

// What this installation has accepted from signed releases, kept beside the
// configuration in "configs/Orvel_Updater_Trust.json": the highest package
// index counter, as {"indexCounter": n}. An index with a lower counter is an
// older release served again, and is refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/env.h"
#include "logging/logging.h"

namespace orvel {

inline constexpr std::string_view kTrustFileName = "Orvel_Updater_Trust.json";

// The highest index counter recorded at `path`: 0 when there is no file, and
// 0 with a warning when the file holds no such record, so that the next
// accepted index rewrites it. A file that is there but cannot be read is an
// error.
[[nodiscard]] Result<std::uint64_t> load_index_counter(const Path& path, Logger& logger);

// Replaces the whole file through write_file_durably; its directory (the
// configuration's) must exist.
[[nodiscard]] Status save_index_counter(const Path& path, std::uint64_t counter);

// The written form: {"indexCounter": n}, without a final line end.
[[nodiscard]] std::string trust_state_text(std::uint64_t counter);

}  // namespace orvel
