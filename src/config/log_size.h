#pragma once

// The log's rotation size, which the environment or a configuration file may
// set before the configuration itself is read.

#include <cstdint>
#include <span>

#include "core/env.h"

namespace orvel {

// The rotation size in MB: the environment variable maxLogSizeMB, then the
// "maxLogSizeMB" member of each candidate file, then 10. Never 0.
[[nodiscard]] std::uint64_t resolve_max_log_size_mb(std::span<const Path> config_candidates);

}  // namespace orvel
