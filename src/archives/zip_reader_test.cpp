/*
 * Tests the Zip reader from path admission through archive opening to entry reading. Small checks
 * call safe_entry_path, is_symlink_entry and is_directory_entry on bare ZipEntryInfo values, and
 * the fixture tests build real archives in a temporary directory with build_zip and then corrupt
 * bytes in place. Each reader test opens the archive with open_zip_archive, opens entries by index
 * with open_entry and drains them with read until it returns zero or an error. Failures are
 * compared by exact message text and ErrorKind, while file system failures injected through
 * FaultEnv must come back as the very same Error value.
 */
#include "archives/zip_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "archives/read_ahead_file.h"
#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

namespace orvel {
namespace {

using testing::build_zip;
using testing::build_zip_of_overlapping_entries;
using testing::EnvCall;
using testing::FaultEnv;
using testing::patch_file_bytes;
using testing::TempDir;
using testing::unix_mode_attributes;
using testing::write_test_file;
using testing::ZipCompression;
using testing::ZipTestEntry;

// Admission tests.

struct SafePathCase {
  std::string name;
  std::optional<std::string> expected;  // generic form; absent: refused
};

class SafeEntryPathTest : public ::testing::TestWithParam<SafePathCase> {};

// An accepted name must come back in generic form with separators normalised and must stay
// relative, so it cannot point outside the extraction root; a refused name must yield no path at
// all.
TEST_P(SafeEntryPathTest, AcceptsOrRefusesName) {
  const SafePathCase& c = GetParam();
  const auto path = safe_entry_path(ZipEntryInfo{c.name});
  if (c.expected) {
    ASSERT_TRUE(path.has_value()) << c.name;
    EXPECT_EQ(path->generic_string(), *c.expected);
    EXPECT_TRUE(path->is_relative());
  } else {
    // gtest builds the streamed message only when the expectation fails, which is when a path did
    // come back, so the dereference is only reached when it is valid.
    EXPECT_FALSE(path.has_value()) << c.name << " gave " << path->generic_string();
  }
}

// Backslashes count as separators, and "." and empty segments are dropped, so "./a/./b//c" becomes
// "a/b/c". A ".." is allowed only while it stays inside the root: "a/b/../../c" is "c", but
// "a/b/../../.." climbs one level too far. Drive prefixes, UNC and rooted names are refused, as is
// any embedded NUL byte. "..." and "1:x" are kept as ordinary names.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeEntryPathTest,
    ::testing::Values(SafePathCase{"a.txt", "a.txt"}, SafePathCase{"bin/app.exe", "bin/app.exe"},
                      SafePathCase{"bin/", "bin"}, SafePathCase{"a\\b.txt", "a/b.txt"},
                      SafePathCase{"./a/./b//c", "a/b/c"}, SafePathCase{"a/../b.txt", "b.txt"},
                      SafePathCase{"a/b/../../c", "c"}, SafePathCase{"...", "..."}, SafePathCase{"1:x", "1:x"},
                      SafePathCase{"../evil.txt", std::nullopt}, SafePathCase{"..\\evil.txt", std::nullopt},
                      SafePathCase{"a/../../x", std::nullopt}, SafePathCase{"./../x", std::nullopt},
                      SafePathCase{"a/b/../../..", std::nullopt}, SafePathCase{"D:/x.txt", std::nullopt},
                      SafePathCase{"d:x.txt", std::nullopt}, SafePathCase{"D:\\x", std::nullopt},
                      SafePathCase{"\\\\server\\share\\x", std::nullopt}, SafePathCase{"\\x", std::nullopt},
                      SafePathCase{"/x.txt", std::nullopt}, SafePathCase{std::string("a\0b.txt", 7), std::nullopt},
                      SafePathCase{std::string("ok/\0", 4), std::nullopt}));

// Link detection is a mask test on the Unix file type bits. 0120000 is 0xA000 and passes; 0160000
// is 0xE000, which holds both of those bits, and passes too. 0140000 is 0xC000, and 0xC000 &
// 0xA000 gives 0x8000, so it fails. Entries made on DOS or NTFS never count, whatever their
// attribute bits say, and zero attributes never count.
TEST(IsSymlinkEntryTest, NeedsUnixNonZeroAttributesAndLinkBits) {
  struct Case {
    std::uint8_t system;
    std::uint32_t attributes;
    bool link;
  };
  const Case cases[] = {
      {kZipMadeOnUnix, unix_mode_attributes(0120777), true},
      {kZipMadeOnUnix, unix_mode_attributes(0xA000), true},
      // A mask test: every type with both link bits counts, other types do not.
      {kZipMadeOnUnix, unix_mode_attributes(0160644), true},
      {kZipMadeOnUnix, unix_mode_attributes(0140755), false},
      {kZipMadeOnUnix, unix_mode_attributes(0100644), false},
      {kZipMadeOnUnix, unix_mode_attributes(040755), false},
      {kZipMadeOnUnix, 0, false},
      {kZipMadeOnDos, unix_mode_attributes(0120777), false},
      {kZipMadeOnWindowsNtfs, unix_mode_attributes(0120777) | 0x20, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_symlink_entry(ZipEntryInfo{"link", c.system, c.attributes}), c.link)
        << int(c.system) << " " << std::oct << c.attributes;
  }
}

// Either separator at the end marks a directory, and an empty name is not a directory.
TEST(IsDirectoryEntryTest, TrailingSlashOrBackslash) {
  EXPECT_TRUE(is_directory_entry(ZipEntryInfo{"bin/"}));
  EXPECT_TRUE(is_directory_entry(ZipEntryInfo{"bin\\"}));
  EXPECT_FALSE(is_directory_entry(ZipEntryInfo{"bin"}));
  EXPECT_FALSE(is_directory_entry(ZipEntryInfo{""}));
}

// Reader.

class ZipReaderTest : public ::testing::Test {
 protected:
  // Every test here writes its archive to this same path inside the per-test temporary directory.
  Path zip_path() const { return dir_ / "test.zip"; }

  // Reads an entry to its end in small chunks, as the callers do.
  static Result<std::string> read_all(ZipEntry& entry) {
    std::string contents;
    std::byte buffer[1000];
    for (;;) {
      auto count = entry.read(buffer);
      if (!count) return fail(count.error());
      if (*count == 0) return contents;
      contents.append(reinterpret_cast<const char*>(buffer), *count);
    }
  }

  // Opens the archive and reads every entry; the first error is returned.
  Result<std::vector<std::string>> read_archive() const {
    auto archive = open_zip_archive(zip_path());
    if (!archive) return fail(archive.error());
    std::vector<std::string> contents;
    for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
      auto entry = archive->open_entry(i);
      if (!entry) return fail(entry.error());
      auto text = read_all(*entry);
      if (!text) return fail(text.error());
      contents.push_back(*text);
    }
    return contents;
  }

  TempDir dir_;
};

// Covers a directory entry, a deflated entry of 200,000 bytes (all 'x' except a letter at every
// seventh position), a stored entry with DOS attributes, and an empty stored entry.
TEST_F(ZipReaderTest, ReadsNamesAttributesAndContentOfStoredAndDeflatedEntries) {
  std::string large(200'000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  build_zip(zip_path(), {{"bin/"},
                         {"bin/app.exe", large, ZipCompression::Deflate},
                         ZipTestEntry{"README.txt", "read me", ZipCompression::Store}.made_by(kZipMadeOnDos, 0x21),
                         {"empty.txt", "", ZipCompression::Store}});

  auto archive = open_zip_archive(zip_path());
  ASSERT_TRUE(archive.has_value()) << archive.error().text();
  ASSERT_EQ(archive->entry_count(), 4u);

  auto dir = archive->open_entry(0);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->name(), "bin/");

  auto app = archive->open_entry(1);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->name(), "bin/app.exe");
  // Entries without made_by come out as made on Unix, and recorded_size is the uncompressed
  // length.
  EXPECT_EQ(app->info().made_by_system, kZipMadeOnUnix);
  EXPECT_EQ(app->info().recorded_size, large.size());
  EXPECT_EQ(read_all(*app).value(), large);

  auto readme = archive->open_entry(2);
  ASSERT_TRUE(readme.has_value());
  EXPECT_EQ(readme->info().made_by_system, kZipMadeOnDos);
  EXPECT_EQ(readme->info().external_attributes, 0x21u);
  EXPECT_EQ(read_all(*readme).value(), "read me");

  auto empty = archive->open_entry(3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(read_all(*empty).value(), "");
}

TEST_F(ZipReaderTest, DecodesNamesByTheirUtf8Flag) {
  // "\xC3\xBC" is u-umlaut in UTF-8; the writer flags that name as UTF-8. The
  // second name gets non-ASCII bytes patched in afterwards, without the flag,
  // so they are code page 437 (0x81 u-umlaut, 0x82 e-acute, 0xE1 sharp s).
  build_zip(zip_path(), {{"\xC3\xBC.txt", "1"}, {"cpQQQ.txt", "2"}});
  // The placeholder appears twice, once in the local header and once in the central directory, and
  // both copies must change so that the headers still agree.
  ASSERT_EQ(patch_file_bytes(zip_path(), "QQQ", "\x81\x82\xE1"), 2);

  auto archive = open_zip_archive(zip_path());
  ASSERT_TRUE(archive.has_value()) << archive.error().text();
  EXPECT_EQ(archive->open_entry(0)->name(), "\xC3\xBC.txt");
  // The unflagged name is converted to UTF-8, while the flagged name passes through byte for byte.
  EXPECT_EQ(archive->open_entry(1)->name(), "cp\xC3\xBC\xC3\xA9\xC3\x9F.txt");
}

// Archives whose structure lies are refused when opened, before any entry is
// read.
TEST_F(ZipReaderTest, RefusesArchivesWhoseStructureLies) {
  struct Case {
    std::string label;
    std::function<void()> build;
    std::string error;
  };
  // Each builder leaves a file that only open_zip_archive can reject; every case must fail with
  // InvalidInput and the exact message.
  const Case cases[] = {
      // The library reads a NUL in a stored name as a blank.
      {"nul_in_a_stored_name",
       [&] {
         build_zip(zip_path(), {{"fine.txt", "x"}, {"evil_.txt", "x"}});
         // Only the central directory is checked against the expected message, but both copies are
         // patched so that the refusal comes from the NUL byte and not from a header mismatch.
         ASSERT_EQ(patch_file_bytes(zip_path(), "evil_", std::string("evil\0", 5)), 2);
       },
       "invalid Zip archive: entry 1 has a NUL byte in its name"},
      {"two_entries_of_one_name",
       [&] {
         build_zip(zip_path(), {{"dup_1.txt", "first"}, {"dup_2.txt", "second"}});
         // Making both copies of the second name equal to the first leaves the headers consistent,
         // so the only fault left is the duplicate name.
         ASSERT_EQ(patch_file_bytes(zip_path(), "dup_2", "dup_1"), 2);
       },
       "invalid Zip archive: two entries have the same name"},
      {"local_header_disagreeing_with_the_central_directory",
       [&] {
         build_zip(zip_path(), {{"a.txt", "content"}});
         std::string bytes = testing::read_test_file(zip_path());
         bytes.replace(30, 5, "b.txt");  // the local header's copy of the name
         write_test_file(zip_path(), bytes);
       },
       "invalid Zip archive: inconsistent headers or sizes"},
      {"entries_sharing_their_data", [&] { build_zip_of_overlapping_entries(zip_path(), 3, "kernel"); },
       "invalid Zip archive: entries part-0000 and part-0001 overlap"},
  };
  for (const Case& c : cases) {
    c.build();
    auto archive = open_zip_archive(zip_path());
    ASSERT_FALSE(archive.has_value()) << c.label;
    EXPECT_EQ(archive.error().text(), c.error) << c.label;
    EXPECT_EQ(archive.error().kind(), ErrorKind::InvalidInput) << c.label;
  }
}

// Overwrites the uncompressed size recorded in the local header and in the
// central directory of a one-entry archive.
void record_size(const Path& archive, std::uint32_t size) {
  std::string bytes = testing::read_test_file(archive);
  std::string encoded;
  for (int i = 0; i < 4; ++i) encoded += static_cast<char>((size >> (8 * i)) & 0xFF);
  bytes.replace(22, 4, encoded);
  bytes.replace(bytes.find("PK\x01\x02") + 24, 4, encoded);
  write_test_file(archive, bytes);
}

// The entry opens and reports the false size, but reading never yields more than that size. A
// larger real content fails once the limit is passed, and a smaller one fails when the data ends
// early. Either way the error comes from read, not from open.
TEST_F(ZipReaderTest, YieldsNoMoreThanTheRecordedSizeAndFailsWhenTheContentDiffers) {
  struct Case {
    std::size_t actual;
    std::uint32_t recorded;
    std::string error;
  };
  const Case cases[] = {
      {100'000, 2'500, "invalid Zip archive: entry data.bin is larger than its recorded size"},
      {2'500, 100'000, "invalid Zip archive: entry data.bin is smaller than its recorded size"},
  };
  for (const Case& c : cases) {
    build_zip(zip_path(), {{"data.bin", std::string(c.actual, 'd'), ZipCompression::Deflate}});
    record_size(zip_path(), c.recorded);
    auto archive = open_zip_archive(zip_path());
    ASSERT_TRUE(archive.has_value()) << archive.error().text();
    auto entry = archive->open_entry(0);
    ASSERT_TRUE(entry.has_value()) << entry.error().text();
    EXPECT_EQ(entry->info().recorded_size, c.recorded);

    std::size_t yielded = 0;
    std::byte buffer[1000];
    Result<std::size_t> count;
    while ((count = entry->read(buffer)) && *count > 0) yielded += *count;
    ASSERT_FALSE(count.has_value()) << c.recorded;
    EXPECT_EQ(count.error().text(), c.error);
    // With 100,000 real bytes and 2,500 recorded, exactly 2,500 bytes come out; with 2,500 real
    // bytes and 100,000 recorded, all 2,500 come out before the failure.
    EXPECT_EQ(yielded, std::min<std::size_t>(c.actual, c.recorded));
  }
}

// An empty file, plain text and a truncated archive all give the same "not a Zip archive" message,
// because none of them has an end record the reader can find.
TEST_F(ZipReaderTest, RefusesFilesThatAreNoZipArchive) {
  const std::string complete = [&] {
    build_zip(zip_path(), {{"a.txt", "content"}});
    return testing::read_test_file(zip_path());
  }();
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid Zip archive: not a Zip archive"},
      {"just some text, no archive at all", "invalid Zip archive: not a Zip archive"},
      // Cut inside the central directory: the end record is gone.
      {complete.substr(0, complete.size() - 30), "invalid Zip archive: not a Zip archive"},
  };
  for (const Case& c : cases) {
    write_test_file(zip_path(), c.bytes);
    auto archive = open_zip_archive(zip_path());
    ASSERT_FALSE(archive.has_value()) << c.bytes.size();
    EXPECT_EQ(archive.error().text(), c.error);
    EXPECT_EQ(archive.error().kind(), ErrorKind::InvalidInput);
  }
}

// A missing file is not turned into an invalid-archive error: the OS error comes back unchanged.
TEST_F(ZipReaderTest, MissingFileGivesTheFileSystemError) {
  auto archive = open_zip_archive(dir_ / "missing.zip");
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error(), testing::os_error(ENOENT));
}

// The entry is stored, so the single patched byte changes its content directly. The mismatch can
// only be found once all the content is read, which is why read_archive is used.
TEST_F(ZipReaderTest, ContentNotMatchingItsCrcFailsAtTheEnd) {
  build_zip(zip_path(), {{"a.txt", "original content", ZipCompression::Store}});
  ASSERT_EQ(patch_file_bytes(zip_path(), "original", "0riginal"), 1);

  auto contents = read_archive();
  ASSERT_FALSE(contents.has_value());
  EXPECT_EQ(contents.error().text(), "Zip entry failed its CRC-32 check: a.txt");
}

// Opening the archive and the first entry still succeeds; only open_entry on the unsupported entry
// fails, with a message that names the entry and the reason.
TEST_F(ZipReaderTest, RefusesEntriesItDoesNotSupport) {
  struct Case {
    ZipTestEntry entry;
    std::string error;
  };
  const Case cases[] = {
      {ZipTestEntry{"packed.bin", "bzip2 could read this", ZipCompression::Bzip2},
       "unsupported Zip archive: entry packed.bin uses compression method 12"},
      {ZipTestEntry{"secret.txt", "hidden"}.encrypted(), "unsupported Zip archive: entry secret.txt is encrypted"},
  };
  for (const Case& c : cases) {
    build_zip(zip_path(), {{"fine.txt", "fine"}, c.entry});
    auto archive = open_zip_archive(zip_path());
    ASSERT_TRUE(archive.has_value()) << archive.error().text();
    ASSERT_TRUE(archive->open_entry(0).has_value());
    auto entry = archive->open_entry(1);
    ASSERT_FALSE(entry.has_value()) << c.entry.name;
    EXPECT_EQ(entry.error().text(), c.error);
  }
}

TEST_F(ZipReaderTest, ReadFailuresKeepTheFileSystemError) {
  // Stored and larger than what the reader reads ahead while opening, so that
  // reading the content needs the file again.
  std::string content(4 * kReadAheadBytes, 'a');
  // Fills the content with a pattern that changes from byte to byte, so a short or shifted read
  // would not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  build_zip(zip_path(), {{"a.txt", content, ZipCompression::Store}});
  const Error io_error = testing::os_error(EIO);

  FaultEnv fault_env;
  ScopedEnv scoped(fault_env);
  // The first read of the archive fails, which shows that open_zip_archive passes the injected
  // Error through unchanged.
  fault_env.fail_call(EnvCall::Read, io_error);
  auto refused = open_zip_archive(zip_path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), io_error);

  fault_env.clear_faults();
  auto archive = open_zip_archive(zip_path());
  ASSERT_TRUE(archive.has_value()) << archive.error().text();
  auto entry = archive->open_entry(0);
  ASSERT_TRUE(entry.has_value()) << entry.error().text();
  // The fault is armed only after the entry is open, so the failure must come from reading content
  // beyond the read-ahead buffer.
  fault_env.fail_call(EnvCall::Read, io_error);
  std::byte buffer[8192];
  Result<std::size_t> count;
  while ((count = entry->read(buffer)) && *count > 0) {
  }
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error(), io_error) << count.error().text();
}

}  // namespace
}  // namespace orvel
