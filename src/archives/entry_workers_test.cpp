// The legacy check and the extraction share out an archive's entries among
// threads; whatever the threads' timing, the outcome must be the one a single
// pass in archive order gives.
#include "archives/entry_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "archives/extraction.h"
#include "archives/manifest.h"
#include "archives/zip_check.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::describe_tree;
using testing::patch_file_bytes;
using testing::TempDir;
using testing::ZipCompression;
using testing::ZipTestEntry;

// Scheduling differs from run to run; repeating each case gives the threads
// many chances to finish in another order.
constexpr int kRepetitions = 25;
// 60 / kEntriesPerWorker (8) = 7, which is more than kMaxEntryWorkers, so runs on a machine with
// several processors use the full number of threads.
constexpr int kEntryCount = 60;

std::string entry_name(int i) {
  char name[32];
  // For example, i = 7 gives "dir1/entry-07.txt". Entries are spread over three directories, and
  // every index has two digits.
  std::snprintf(name, sizeof name, "dir%d/entry-%02d.txt", i % 3, i);
  return name;
}

// Each payload opens with its own marker and grows by 97 bytes per entry. For example, i = 7 gives
// "payload 107" followed by 3679 x's.
std::string entry_payload(int i) { return "payload " + std::to_string(100 + i) + std::string(3000 + 97 * i, 'x'); }

// Stored entries, so that a changed payload byte fails the entry's CRC-32.
std::vector<ZipTestEntry> numbered_entries() {
  std::vector<ZipTestEntry> entries;
  for (int i = 0; i < kEntryCount; ++i) entries.emplace_back(entry_name(i), entry_payload(i), ZipCompression::Store);
  return entries;
}

void corrupt_entry(const Path& archive, int i) {
  // The content is stored, not compressed, so the marker appears once in the file. Changing 'p' to
  // 'P' keeps the length and offsets, so only the CRC-32 fails. The assertion requires exactly one
  // match.
  const std::string marker = "payload " + std::to_string(100 + i);
  std::string changed = marker;
  changed[0] = 'P';
  ASSERT_EQ(patch_file_bytes(archive, marker, changed), 1);
}

struct FirstFailureCase {
  const char* label;
  std::vector<int> corrupt;      // entries whose content fails its CRC-32
  std::optional<int> escape_at;  // an entry replaced by one climbing out
  std::string expected_error;
};

class FirstFailureTest : public ::testing::TestWithParam<FirstFailureCase> {
 protected:
  Path build() {
    std::vector<ZipTestEntry> entries = numbered_entries();
    // The escaping entry replaces the one at that index, so the count stays 60 and the escape sits
    // at that position in archive order.
    if (GetParam().escape_at) entries[*GetParam().escape_at] = ZipTestEntry("../outside.txt", "escaped");
    build_zip(archive(), entries);
    // Corruption comes after the archive is built, so the recorded CRC-32 still belongs to the
    // untouched payload.
    for (int i : GetParam().corrupt) corrupt_entry(archive(), i);
    return archive();
  }
  Path archive() const { return dir_ / "module.zip"; }

  TempDir dir_;
};

TEST_P(FirstFailureTest, LegacyCheckReportsTheFirstFailingEntryInOrder) {
  const Path zip = build();
  for (int run = 0; run < kRepetitions; ++run) {
    const Status checked = validate_archive_legacy(zip);
    ASSERT_FALSE(checked.has_value());
    ASSERT_EQ(checked.error().text(), GetParam().expected_error) << "run " << run;
  }
}

TEST_P(FirstFailureTest, ExtractionReportsTheFirstFailingEntryInOrder) {
  const Path zip = build();
  for (int run = 0; run < kRepetitions; ++run) {
    const Path destination = dir_ / ("new" + std::to_string(run));
    fs::create_directories(destination);
    const Status extracted = extract_archive(zip, destination);
    ASSERT_FALSE(extracted.has_value());
    ASSERT_EQ(extracted.error().text(), GetParam().expected_error) << "run " << run;
    // In every case and every run, the escaping file must not appear beside the destination.
    EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
  }
}

// The expected error is always that of the lowest failing index, not the first one listed. {52, 7}
// reports entry 7; an escape at 20 comes before the corrupt entry at 50.
INSTANTIATE_TEST_SUITE_P(
    Archives, FirstFailureTest,
    ::testing::Values(
        FirstFailureCase{"one_corrupt_entry", {41}, {}, "Zip entry failed its CRC-32 check: " + entry_name(41)},
        FirstFailureCase{"two_corrupt_entries", {52, 7}, {}, "Zip entry failed its CRC-32 check: " + entry_name(7)},
        FirstFailureCase{"first_and_last", {0, 59}, {}, "Zip entry failed its CRC-32 check: " + entry_name(0)},
        FirstFailureCase{"corrupt_before_an_escape", {12}, 45, "Zip entry failed its CRC-32 check: " + entry_name(12)},
        FirstFailureCase{
            "escape_before_a_corrupt_entry", {50}, 20, "Zip entry escapes destination directory: ../outside.txt"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(EntryWorkersTest, EveryEntryOfAGoodArchiveIsExtractedWhateverTheOrder) {
  TempDir dir;
  build_zip(dir / "module.zip", numbered_entries());
  std::string expected;
  {
    TempDir reference;
    // The reference tree is written directly, so the extraction must match it file for file,
    // whichever thread wrote each file.
    for (int i = 0; i < kEntryCount; ++i) testing::write_test_file(reference / entry_name(i), entry_payload(i));
    expected = describe_tree(reference.path());
  }
  for (int run = 0; run < 5; ++run) {
    const Path destination = dir / ("new" + std::to_string(run));
    fs::create_directories(destination);
    const Status extracted = extract_archive(dir / "module.zip", destination);
    ASSERT_TRUE(extracted.has_value()) << extracted.error().text();
    EXPECT_EQ(describe_tree(destination), expected);
  }
}

// The system refuses every extra thread: the calling thread does all the work.
class NoThreadsEnv : public EnvWrapper {
 public:
  NoThreadsEnv() : EnvWrapper(system_env()) {}
  // Refuses every start and counts the attempts.
  Result<std::thread> start_thread(std::function<void()>) override {
    ++refused;
    return fail(ErrorKind::Other, "Resource temporarily unavailable (os error 11)");
  }
  std::atomic<int> refused{0};
};

TEST(EntryWorkersTest, RefusedThreadsLeaveTheWorkToTheCallingThread) {
  TempDir dir;
  build_zip(dir / "module.zip", numbered_entries());
  auto archive = open_zip_archive(dir / "module.zip");
  ASSERT_TRUE(archive.has_value());
  std::vector<std::uint64_t> indices(kEntryCount);
  for (int i = 0; i < kEntryCount; ++i) indices[i] = static_cast<std::uint64_t>(i);

  NoThreadsEnv no_threads;
  ScopedEnv scoped(no_threads);
  std::vector<std::uint64_t> seen;
  // With 4 workers and 60 entries, three helpers are wanted. Only the calling thread runs the
  // task, so seen is filled without a lock.
  const Status ran = run_entry_tasks(*archive, dir / "module.zip", indices, 4, 1024,
                                     [&seen](ZipArchive&, std::uint64_t index, std::span<std::byte>) -> Status {
                                       seen.push_back(index);
                                       return {};
                                     });
  ASSERT_TRUE(ran.has_value());
  // At least one, not three: run_entry_tasks stops trying after the first refusal.
  EXPECT_GE(no_threads.refused.load(), 1);
  // One thread takes positions from the counter in increasing order, so it sees the indices 0 to
  // 59 in order.
  EXPECT_EQ(seen, indices);
}

}  // namespace
}  // namespace orvel
