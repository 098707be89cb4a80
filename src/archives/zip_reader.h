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

// Which file system's naming rules entry paths must also meet. Windows file
// systems refuse names that POSIX ones take, and compare names ignoring case.
enum class EntryNameRules { Posix, Windows };

// The rules of the file system the installation lives on: Windows rules when
// env() is the Windows one (its system name is "win32"), else POSIX rules.
// Entries are the server's choice; these rules protect Windows installations
// and leave what POSIX installations accept as it was.
[[nodiscard]] EntryNameRules installation_name_rules();

// Entry names longer than this are refused: no system opens a path that long
// (Linux stops at 4096 bytes), and every directory of a deeper name costs
// the extraction a system call.
inline constexpr std::size_t kMaxEntryNameBytes = 4096;

// A name of at most kMaxEntryNameBytes that passes safe_entry_path, and under
// Windows rules also every component of the name must be a valid Windows name
// (core/file_tree.h). Errors: entry_name_too_long_error, entry_escapes_error,
// else entry_not_valid_on_windows_error.
[[nodiscard]] Result<Path> admit_entry_path(const ZipEntryInfo& entry, EntryNameRules rules);

// Under Windows rules, refuses a file whose path (as safe_entry_path resolves
// it) equals another entry's path, or a path above another entry, ignoring
// case but written differently ("a.txt" and "A.TXT", "lib" and "LIB/x"):
// Windows takes both for one name, so the file would overwrite the other or
// stand where the other needs a directory. Two directories written
// differently are merged into one, which is harmless; a path written the
// same way twice fares as on every system. Entries without a safe path are
// left to the per-entry tests. Only ASCII letters are compared ignoring case;
// other letters that Windows also folds ("é" and "É") count as different.
// Errors: entries_collide_error naming the first such file in archive order.
// Memory: two copies of each entry's path.
[[nodiscard]] Status check_case_collisions(std::span<const ZipEntryInfo> entries, EntryNameRules rules);
// The same for every entry of `archive`, from its central directory alone
// (nothing is inflated). Errors: also those of reading an entry's record.
[[nodiscard]] Status check_case_collisions(ZipArchive& archive, EntryNameRules rules);

// Made on Unix, attributes not 0, and the mode (upper 16 bits) has all of the
// link-type bits 0xA000 set. Being a mask test, it also matches the unused
// file type 0xE000 (a "whiteout" on some systems), which no archive needs.
[[nodiscard]] bool is_symlink_entry(const ZipEntryInfo& entry);

// The name ends with "/" or "\".
[[nodiscard]] bool is_directory_entry(const ZipEntryInfo& entry);

// The errors for an entry that fails safe_entry_path, admit_entry_path,
// is_symlink_entry or check_case_collisions, each naming the entry.
[[nodiscard]] Error entry_name_too_long_error(const ZipEntryInfo& entry);
[[nodiscard]] Error entry_escapes_error(const ZipEntryInfo& entry);
[[nodiscard]] Error entry_not_valid_on_windows_error(const ZipEntryInfo& entry);
[[nodiscard]] Error entry_is_symlink_error(const ZipEntryInfo& entry);
[[nodiscard]] Error entries_collide_error(const ZipEntryInfo& entry);

}  // namespace orvel
