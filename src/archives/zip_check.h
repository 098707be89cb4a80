#pragma once

// The ZIP check run before extraction when no manifest vouches for an archive:
// the archive must read back as ZIP and every entry must be safe to extract.

#include <cstddef>

#include "core/env.h"

namespace orvel {

inline constexpr std::size_t kLegacyReadChunkBytes = 8'192;

// Opens the archive as ZIP, refuses one without entries (an empty-archive
// error) and, under the installation's name rules, one whose entries collide
// ignoring case; then for every entry in order applies the path test
// (admit_entry_path under the same rules), then the symbolic-link test, then
// reads its whole content so that decompression and the CRC-32 check cover
// every byte. Writes nothing. The entries are read on a few threads at once
// (archives/entry_workers.h); the error returned is still that of the first
// failing entry in order. The update pipeline runs this check before every
// extraction, so an archive it refuses never reaches the disk.
[[nodiscard]] Status validate_archive_legacy(const Path& archive);

}  // namespace orvel
