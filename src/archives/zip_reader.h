#pragma once

// Reading ZIP archives, and the admission tests every entry must pass before
// it is trusted or written to disk.
//
// The archive file is opened once through env(); the ZIP library reads it only
// through env().read_at (small reads a block ahead, archives/read_ahead_file.h),
// so file-system faults reach the caller as the file-system's own errors.
// Only stored and deflated entries without encryption are read: anything else
// is reported as unsupported, so that what we accept does not depend on which
// optional codecs the library was built with.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/env.h"

struct zip;
struct zip_file;

namespace orvel {

// The host systems of the "version made by" field that the admission tests
// tell apart.
inline constexpr std::uint8_t kZipMadeOnDos = 0;
inline constexpr std::uint8_t kZipMadeOnUnix = 3;
inline constexpr std::uint8_t kZipMadeOnWindowsNtfs = 10;

// What the central directory says about one entry.
struct ZipEntryInfo {
  // UTF-8: taken as is when the entry's UTF-8 flag is set, otherwise
  // converted from code page 437.
  std::string name;
  std::uint8_t made_by_system = kZipMadeOnDos;
  std::uint32_t external_attributes = 0;
  // The uncompressed size the central directory records; reading the entry
  // yields exactly this many bytes or fails.
  std::uint64_t recorded_size = 0;
};

struct ZipFileSource;

// One entry opened for reading. Must not outlive its archive.
class ZipEntry {
 public:
  ZipEntry(ZipEntry&& other) noexcept;
  ZipEntry& operator=(ZipEntry&& other) noexcept;
  ZipEntry(const ZipEntry&) = delete;
  ZipEntry& operator=(const ZipEntry&) = delete;
  ~ZipEntry();

  [[nodiscard]] const ZipEntryInfo& info() const { return info_; }
  [[nodiscard]] const std::string& name() const { return info_.name; }

  // Reads uncompressed content; 0 means the end. Never yields more than the
  // recorded size: content that goes on beyond it, or ends before it, fails.
  // Reaching the end checks the content's CRC-32 against the recorded one,
  // so only a caller that reads to the end has verified the entry.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer);

 private:
  friend class ZipArchive;
  ZipEntry(ZipEntryInfo info, zip_file* file, ZipFileSource* source);
  [[nodiscard]] Result<std::size_t> confirm_end();
  [[nodiscard]] Error read_error() const;

  ZipEntryInfo info_;
  zip_file* file_ = nullptr;
  ZipFileSource* source_ = nullptr;
  std::uint64_t unread_ = 0;  // of the recorded size
};

class ZipArchive {
 public:
  // Takes over a file opened for reading, reads its central directory and
  // admits the archive before any entry is read: every local header must
  // agree with the central directory, no name may be used twice, be empty or
  // hold a NUL, and no two entries' bytes (local header to the end of the
  // compressed data) may overlap or reach into the central directory.
  // Errors: the file-system error, or an invalid-archive or unsupported-archive
  // error with a detail saying what is wrong.
  [[nodiscard]] static Result<ZipArchive> open(FileHandle file);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  [[nodiscard]] std::uint64_t entry_count() const { return entry_count_; }

  // Opens the entry at `index` (no password). Encrypted entries and
  // compression methods other than stored and deflate are refused with the
  // unsupported-archive error.
  [[nodiscard]] Result<ZipEntry> open_entry(std::uint64_t index);

  // What the central directory says about the entry at `index`, without
  // opening it (no support check, nothing read from the entry's data).
  [[nodiscard]] Result<ZipEntryInfo> entry_info(std::uint64_t index);

 private:
  ZipArchive(std::unique_ptr<ZipFileSource> source, zip* archive, std::uint64_t entry_count);
  void close();

  std::unique_ptr<ZipFileSource> source_;
  zip* archive_ = nullptr;
  std::uint64_t entry_count_ = 0;
};

// Opens `path` for reading through env() and reads it as a ZIP archive.
[[nodiscard]] Result<ZipArchive> open_zip_archive(const Path& path);

// Entry admission tests.

// The entry's name as a relative path below a destination, or nothing when
// the name holds a NUL, starts with a drive ("X:"), a network prefix or a
// root, or climbs above its start with ".." at any point. "/" and "\"
// both separate components and "." is ignored. A ".." that stays inside is
// resolved here ("a/../b.txt" gives "b.txt"), so that the result never
// depends on intermediate directories existing.
[[nodiscard]] std::optional<Path> safe_entry_path(const ZipEntryInfo& entry);

// Made on Unix, attributes not 0, and the mode (upper 16 bits) has all of the
// link-type bits 0xA000 set. Being a mask test, it also matches the unused
// file type 0xE000 (a "whiteout" on some systems), which no archive needs.
[[nodiscard]] bool is_symlink_entry(const ZipEntryInfo& entry);

// The name ends with "/" or "\".
[[nodiscard]] bool is_directory_entry(const ZipEntryInfo& entry);

// The errors for an entry that fails safe_entry_path or is_symlink_entry, each naming the entry.
[[nodiscard]] Error entry_escapes_error(const ZipEntryInfo& entry);
[[nodiscard]] Error entry_is_symlink_error(const ZipEntryInfo& entry);

}  // namespace orvel
