#pragma once

// Extraction of a verified module archive into a fresh staging directory.
//
// Nothing is written outside the destination: link entries are refused before
// anything else is looked at, every name must pass the path test under the
// installation's name rules (archives/zip_reader.h), and the destination is a
// directory the installation transaction has just created, so no link inside
// it can redirect a write.

#include <cstddef>

#include "core/env.h"

namespace orvel {

// Large enough that a file is written in a few large writes rather than
// thousands of small ones (a third of the extraction's processor time at 8
// KiB), small enough that memory stays flat whatever the archive holds.
inline constexpr std::size_t kExtractCopyBufferBytes = 65'536;

// Refuses, before writing anything, an archive whose entries collide ignoring
// case under the installation's name rules. Then writes every entry of
// `archive` below `destination`, in archive order:
// directories with their parents, files (parents created on demand; when a
// path repeats under POSIX rules the content is replaced, so the later entry
// wins) with ordinary
// permissions; the archive's attributes and times are not applied. Stops at
// the first error, leaving what was written for the caller to discard.
// Afterwards at least one regular file must exist below the destination, else
// an error says the extraction left the directory empty.
[[nodiscard]] Status extract_archive(const Path& archive, const Path& destination);

// What the entries of `archive` will take on disk at most, before any of it
// is extracted: the sum of the uncompressed sizes the central directory
// records (the largest value when the sum does not fit), read without
// inflating anything. The extraction never writes more content than this,
// because reading an entry fails rather than yield more than its recorded
// size. Errors: those of opening the archive.
[[nodiscard]] Result<std::uint64_t> recorded_content_bytes(const Path& archive);

// True when a regular file exists anywhere below `directory`; links and other
// special entries are skipped, never followed. A missing directory is an error.
[[nodiscard]] Result<bool> contains_regular_file(const Path& directory);

}  // namespace orvel
