#pragma once

// Where the entries of a ZIP archive lie in its file, read from the central
// directory by hand. The ZIP library tells neither where an entry's local
// header starts nor a name's bytes as stored (it turns a NUL into a blank),
// and the reader needs both to admit an archive: entries must not share data,
// and a name must not hide a NUL.

#include <cstdint>
#include <string>
#include <vector>

#include "archives/read_ahead_file.h"
#include "core/env.h"

namespace orvel {

struct ZipEntryLayout {
  std::string stored_name;  // the name's bytes as stored, not decoded
  std::uint64_t local_header_offset = 0;
  std::uint64_t compressed_size = 0;
};

struct ZipLayout {
  std::uint64_t central_directory_offset = 0;
  std::vector<ZipEntryLayout> entries;  // in central-directory order
};

// Reads the end record (and the ZIP64 one, which then wins) and every record
// of the central directory of the archive in `file`.
// Meant for an archive the ZIP library has opened with its consistency checks,
// which put the end record last in the file: an archive with two possible
// end records is refused, so both readers always see the same directory.
// Errors: the file-system error or an invalid-archive error.
[[nodiscard]] Result<ZipLayout> read_zip_layout(ReadAheadFile& file);

// Where the entry's bytes end: its local header, name, extra field and
// compressed data; the largest value when that lies beyond any file.
// Errors: the file-system error or an invalid-archive error.
[[nodiscard]] Result<std::uint64_t> local_entry_end(ReadAheadFile& file, const ZipEntryLayout& entry);

// The errors of an archive whose structure is wrong, or that uses what the
// reader does not support, each with a detail saying what.
[[nodiscard]] Error invalid_zip_archive(std::string detail);
[[nodiscard]] Error unsupported_zip_archive(std::string detail);
// The invalid-archive error of a central directory not read as the library
// read it.
[[nodiscard]] Error malformed_central_directory();

}  // namespace orvel
