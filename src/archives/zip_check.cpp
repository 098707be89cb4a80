#include "archives/zip_check.h"

#include <numeric>
#include <vector>

#include "archives/entry_workers.h"
#include "archives/zip_reader.h"

namespace orvel {
namespace {

// Reads the entry to its end so that the reader checks its CRC-32.
Status read_to_end(ZipEntry& entry, std::span<std::byte> buffer) {
  for (;;) {
    auto count = entry.read(buffer);
    if (!count) return fail(count.error());
    if (*count == 0) return {};
  }
}

// One entry of the legacy check: admitted by name and kind, then read to the
// end, which checks its CRC-32.
Status check_entry(ZipArchive& archive, std::uint64_t index, std::span<std::byte> buffer, EntryNameRules rules) {
  auto entry = archive.open_entry(index);
  if (!entry) return fail(entry.error());
  if (auto path = admit_entry_path(entry->info(), rules); !path) return fail(path.error());
  if (is_symlink_entry(entry->info())) return fail(entry_is_symlink_error(entry->info()));
  return read_to_end(*entry, buffer);
}

}  // namespace

Status validate_archive_legacy(const Path& archive_path) {
  auto archive = open_zip_archive(archive_path);
  if (!archive) return fail(archive.error());
  if (archive->entry_count() == 0) return fail(ErrorKind::InvalidInput, "Zip archive is empty");
  const EntryNameRules rules = installation_name_rules();
  // From the central directory alone, so before any content is inflated.
  if (auto distinct = check_case_collisions(*archive, rules); !distinct) return distinct;
  std::vector<std::uint64_t> indices(archive->entry_count());
  std::iota(indices.begin(), indices.end(), std::uint64_t{0});
  return run_entry_tasks(*archive, archive_path, indices, entry_worker_count(), kLegacyReadChunkBytes,
                         [rules](ZipArchive& reader, std::uint64_t index, std::span<std::byte> buffer) {
                           return check_entry(reader, index, buffer, rules);
                         });
}

}  // namespace orvel
