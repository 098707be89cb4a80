#pragma once

// Builds ZIP archives for tests with the ZIP library's writer, and patches
// their bytes for what the writer refuses to produce (a wrong CRC-32, a NUL
// in a name, two entries of one name); archives whose entries share data are
// written byte by byte from a writer-made one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::testing {

// Bzip2 marks a stored entry as compressed by bzip2 (method 12): the readers
// refuse that method before they look at the data, and the library's writer
// is not built with bzip2 everywhere.
enum class ZipCompression { Store, Deflate, Bzip2 };
enum class ZipEncryption { None, Aes256 };

struct ZipTestAttributes {
  std::uint8_t made_by_system;
  std::uint32_t external_attributes;
};

struct ZipTestEntry {
  ZipTestEntry(std::string entry_name, std::string entry_contents = {},
               ZipCompression entry_compression = ZipCompression::Deflate)
      : name(std::move(entry_name)), contents(std::move(entry_contents)), compression(entry_compression) {}

  [[nodiscard]] ZipTestEntry made_by(std::uint8_t system, std::uint32_t external_attributes) const {
    ZipTestEntry copy = *this;
    copy.attributes = ZipTestAttributes{system, external_attributes};
    return copy;
  }
  [[nodiscard]] ZipTestEntry encrypted() const {
    ZipTestEntry copy = *this;
    copy.encryption = ZipEncryption::Aes256;
    return copy;
  }

  // A name ending in "/" is added as a directory entry.
  std::string name;
  std::string contents;
  ZipCompression compression;
  // Absent: the writer's default (made on Unix, an ordinary file mode).
  std::optional<ZipTestAttributes> attributes;
  ZipEncryption encryption = ZipEncryption::None;
};

// Writes an archive holding `entries` in order; throws on failure.
void build_zip(const std::filesystem::path& path, const std::vector<ZipTestEntry>& entries);

// Writes an archive of one deflated entry holding `contents` whose local
// header and data serve a central-directory record for each of `names`:
// every record points at the one local header, which carries names[0].
void build_zip_naming_one_entry_many_times(const std::filesystem::path& path, const std::vector<std::string>& names,
                                           std::string_view contents);

// Writes an archive of `count` deflated entries ("part-0000", ...) that each
// have their own, consistent local header but share their compressed data:
// an entry's data quotes the next entry's local header as an uncompressed
// block and goes on with that entry's data, the last entry's being `contents`
// deflated. So every entry inflates to the headers after it and `contents`:
// a few bytes per entry on the wire, `contents` on disk for each.
void build_zip_of_overlapping_entries(const std::filesystem::path& path, int count, std::string_view contents);

// Replaces every occurrence of `from` by `to` (same length) in the file and
// returns how many there were; throws when the lengths differ.
int patch_file_bytes(const std::filesystem::path& path, std::string_view from, std::string_view to);

// Unix mode bits as external attributes (mode in the upper 16 bits).
inline constexpr std::uint32_t unix_mode_attributes(std::uint32_t mode) { return mode << 16; }

}  // namespace orvel::testing
