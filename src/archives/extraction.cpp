#include "archives/extraction.h"

#include <vector>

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

Status extract_file(ZipEntry& entry, const Path& output, std::span<std::byte> buffer) {
  if (output.has_parent_path()) {
    if (auto created = create_directory_with_parents(output.parent_path()); !created) return created;
  }
  auto file = env().open_file(output, creation_mode(entry.info()));
  if (!file) return fail(file.error());
  return copy_entry_to_file(entry, *file, buffer);
}

Status extract_entries(ZipArchive& archive, const Path& destination) {
  std::vector<std::byte> buffer(kExtractCopyBufferBytes);
  for (std::uint64_t index = 0; index < archive.entry_count(); ++index) {
    auto entry = archive.open_entry(index);
    if (!entry) return fail(entry.error());
    const ZipEntryInfo& info = entry->info();
    if (is_symlink_entry(info)) return fail(entry_is_symlink_error(info));
    const auto relative = safe_entry_path(info);
    if (!relative) return fail(entry_escapes_error(info));
    const Path output = destination / *relative;
    const Status written =
        is_directory_entry(info) ? create_directory_with_parents(output) : extract_file(*entry, output, buffer);
    if (!written) return written;
  }
  return {};
}

}  // namespace

Status extract_archive(const Path& archive_path, const Path& destination) {
  {
    auto archive = open_zip_archive(archive_path);
    if (!archive) return fail(archive.error());
    if (auto extracted = extract_entries(*archive, destination); !extracted) return extracted;
  }  // the archive is closed before the result is judged
  auto found = contains_regular_file(destination);
  if (!found) return fail(found.error());
  if (!*found) return fail(ErrorKind::InvalidInput, "Zip extraction produced an empty directory");
  return {};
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
