#include "archives/extraction.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "archives/entry_workers.h"
#include "archives/zip_reader.h"

namespace orvel {
namespace {

// The content goes through one buffer; neither the archive nor an entry is
// ever held in memory. Interrupted reads are already retried below us (env()
// retries EINTR), and a failed read leaves the entry unusable, so any read
// error ends the copy.
Status copy_entry_to_file(ZipEntry& entry, FileHandle& file, std::span<std::byte> buffer) {
  for (;;) {
    auto count = entry.read(buffer);
    if (!count) return fail(count.error());
    if (*count == 0) return {};
    if (auto written = env().write(file, buffer.first(*count)); !written) return written;
  }
}

// A program packed on Unix keeps the one permission it needs to be started:
// it is created as any new executable is. Nothing else of the archive's
// modes (read-only, setuid, setgid, sticky) is applied.
OpenMode creation_mode(const ZipEntryInfo& info) {
  constexpr std::uint32_t kAnyExecuteBit = 0111;
  const bool executable = info.made_by_system == kZipMadeOnUnix && ((info.external_attributes >> 16) & kAnyExecuteBit);
  return executable ? OpenMode::CreateTruncateExecutable : OpenMode::CreateTruncate;
}

// Writes the entry's content as a new file whose parent exists. Its writeback
// is started as it closes, so that the flush of the staged tree finds the data
// already on its way to the disk.
Status write_file(ZipEntry& entry, const Path& output, std::span<std::byte> buffer) {
  auto file = env().open_file(output, creation_mode(entry.info()));
  if (!file) return fail(file.error());
  if (auto copied = copy_entry_to_file(entry, *file, buffer); !copied) return copied;
  // Only a hint: the flush that follows reports any failure.
  (void)env().start_writeback(*file, 0, 0);
  return {};
}

Status extract_file(ZipEntry& entry, const Path& output, std::span<std::byte> buffer) {
  if (output.has_parent_path()) {
    if (auto created = create_directory_with_parents(output.parent_path()); !created) return created;
  }
  return write_file(entry, output, buffer);
}

// The one-thread extraction: every entry in archive order, stopping at the
// first error.
Status extract_entries(ZipArchive& archive, const Path& destination, EntryNameRules rules) {
  std::vector<std::byte> buffer(kExtractCopyBufferBytes);
  for (std::uint64_t index = 0; index < archive.entry_count(); ++index) {
    auto entry = archive.open_entry(index);
    if (!entry) return fail(entry.error());
    const ZipEntryInfo& info = entry->info();
    if (is_symlink_entry(info)) return fail(entry_is_symlink_error(info));
    const auto relative = admit_entry_path(info, rules);
    if (!relative) return fail(relative.error());
    const Path output = destination / *relative;
    const Status written =
        is_directory_entry(info) ? create_directory_with_parents(output) : extract_file(*entry, output, buffer);
    if (!written) return written;
  }
  return {};
}

// An archive whose names are all plain: every entry admitted, every output
// path named once, no file where another entry needs a directory. Its
// directories can be made first and its files written in any order with the
// result of the one-thread extraction.
struct PlainArchiveLayout {
  std::set<std::string> directories;  // relative, generic form; parents sort before children
  std::vector<std::uint64_t> files;   // entry indices, in archive order
};

// The directory paths a parallel plan may hold: each deep name of a hostile
// archive adds every level of its path, so their sum is bounded here, and an
// archive beyond it is extracted by the one-thread pass.
constexpr std::size_t kMaxPlannedDirectoryBytes = std::size_t{64} << 20;

// The bytes of the paths added.
std::size_t add_with_parents(std::set<std::string>& directories, const Path& relative) {
  std::size_t added = 0;
  for (Path directory = relative; !directory.empty(); directory = directory.parent_path()) {
    auto [position, inserted] = directories.insert(directory.generic_string());
    if (!inserted) break;
    added += position->size();
  }
  return added;
}

// Under Windows rules, a name beyond ASCII may be folded by Windows onto
// another that check_case_collisions tells apart: both would be one file,
// which two threads must not write at once.
bool may_fold_beyond_ascii(const ZipEntryInfo& info, EntryNameRules rules) {
  return rules == EntryNameRules::Windows &&
         std::ranges::any_of(info.name, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Nothing when any entry cannot be read, is a link, is not admitted, may fold
// onto another, or names a path that another entry also uses: such an archive
// is extracted by the one-thread pass, which reports the exact entry and error.
std::optional<PlainArchiveLayout> plain_layout(ZipArchive& archive, EntryNameRules rules) {
  PlainArchiveLayout layout;
  std::set<std::string> file_paths;
  std::size_t planned_bytes = 0;
  for (std::uint64_t index = 0; index < archive.entry_count(); ++index) {
    auto info = archive.entry_info(index);
    if (!info || is_symlink_entry(*info) || may_fold_beyond_ascii(*info, rules)) return std::nullopt;
    const auto relative = admit_entry_path(*info, rules);
    if (!relative) return std::nullopt;
    if (is_directory_entry(*info)) {
      planned_bytes += add_with_parents(layout.directories, *relative);
    } else {
      if (relative->empty() || !file_paths.insert(relative->generic_string()).second) return std::nullopt;
      planned_bytes += add_with_parents(layout.directories, relative->parent_path());
      layout.files.push_back(index);
    }
    if (planned_bytes > kMaxPlannedDirectoryBytes) return std::nullopt;
  }
  for (const std::string& file : file_paths) {
    if (layout.directories.contains(file)) return std::nullopt;
  }
  return layout;
}

Status create_directories(const std::set<std::string>& directories, const Path& destination) {
  for (const std::string& directory : directories) {
    if (auto created = create_directory_with_parents(destination / Path(directory)); !created) return created;
  }
  return {};
}

// The directories first, then the files on several threads. Nothing when the
// directories cannot all be made: the one-thread pass then meets the same
// problem at the entry that causes it.
std::optional<Status> extract_plain_archive(ZipArchive& archive, const Path& archive_path,
                                            const PlainArchiveLayout& layout, const Path& destination,
                                            EntryNameRules rules) {
  if (!create_directories(layout.directories, destination)) return std::nullopt;
  auto extract_one = [&destination, rules](ZipArchive& reader, std::uint64_t index,
                                           std::span<std::byte> buffer) -> Status {
    auto entry = reader.open_entry(index);
    if (!entry) return fail(entry.error());
    const auto relative = admit_entry_path(entry->info(), rules);
    if (!relative) return fail(relative.error());
    return write_file(*entry, destination / *relative, buffer);
  };
  return run_entry_tasks(archive, archive_path, layout.files, entry_worker_count(), kExtractCopyBufferBytes,
                         extract_one);
}

// The check before extraction has refused colliding entries already; refusing
// them here again keeps a lone extraction from writing anything for them.
Status extract_all(ZipArchive& archive, const Path& archive_path, const Path& destination) {
  const EntryNameRules rules = installation_name_rules();
  if (auto distinct = check_case_collisions(archive, rules); !distinct) return distinct;
  if (entry_worker_count() > 1) {
    if (auto layout = plain_layout(archive, rules); layout && layout->files.size() > 1) {
      if (auto extracted = extract_plain_archive(archive, archive_path, *layout, destination, rules)) {
        return *extracted;
      }
    }
  }
  return extract_entries(archive, destination, rules);
}

}  // namespace

Status extract_archive(const Path& archive_path, const Path& destination) {
  {
    auto archive = open_zip_archive(archive_path);
    if (!archive) return fail(archive.error());
    if (auto extracted = extract_all(*archive, archive_path, destination); !extracted) return extracted;
  }  // the archive is closed before the result is judged
  auto found = contains_regular_file(destination);
  if (!found) return fail(found.error());
  if (!*found) return fail(ErrorKind::InvalidInput, "Zip extraction produced an empty directory");
  return {};
}

Result<std::uint64_t> recorded_content_bytes(const Path& archive_path) {
  auto archive = open_zip_archive(archive_path);
  if (!archive) return fail(archive.error());
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < archive->entry_count(); ++index) {
    auto info = archive->entry_info(index);
    if (!info) return fail(info.error());
    total = info->recorded_size > kMost - total ? kMost : total + info->recorded_size;
  }
  return total;
}

Result<bool> contains_regular_file(const Path& directory) {
  auto entries = env().list_directory(directory);
  if (!entries) return fail(entries.error());
  for (const DirEntry& entry : *entries) {
    if (entry.kind == EntryKind::File) return true;
    if (entry.kind != EntryKind::Directory) continue;  // links and special files are never followed
    auto found = contains_regular_file(directory / entry.name);
    if (!found || *found) return found;
  }
  return false;
}

}  // namespace orvel
