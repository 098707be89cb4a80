/*
 * Tests extract_archive, recorded_content_bytes and contains_regular_file against archives built
 * on the fly inside a fresh temporary directory. Fixture tests write module.zip with build_zip and
 * extract it into the directory "new", then compare the result through describe_tree, which prints
 * one line per directory ("name/") and per file ("name=contents"). Errors are matched either by
 * their exact text or against testing::os_error for an errno value. One test installs a FaultEnv
 * through ScopedEnv so that writes fail on demand.
 */
#include "archives/extraction.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "archives/zip_reader.h"
#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::describe_tree;
using testing::EnvCall;
using testing::FaultEnv;
using testing::patch_file_bytes;
using testing::read_test_file;
using testing::TempDir;
using testing::unix_mode_attributes;
using testing::ZipCompression;
using testing::ZipTestEntry;

// External attributes that carry the Unix mode 0120777: the file type bits of a symbolic link plus
// all permission bits.
const std::uint32_t kUnixLink = unix_mode_attributes(0120777);

// Every test gets its own TempDir, and the destination directory already exists before any
// extraction runs.
class ExtractArchiveTest : public ::testing::Test {
 protected:
  ExtractArchiveTest() { fs::create_directories(destination()); }

  Path archive() const { return dir_ / "module.zip"; }
  Path destination() const { return dir_ / "new"; }

  // The archive path never changes, so a second call in the same test overwrites module.zip but
  // extracts into the same destination.
  Status extract(const std::vector<ZipTestEntry>& entries) {
    build_zip(archive(), entries);
    return extract_archive(archive(), destination());
  }

  TempDir dir_;
};

TEST_F(ExtractArchiveTest, WritesEveryEntryBelowTheDestinationAsItIs) {
  // Every 13th byte becomes a digit so the content is not a single repeated byte. For example,
  // index 13 becomes '3' and index 26 becomes '6'.
  std::string large(50'000, 'L');
  for (std::size_t i = 0; i < large.size(); i += 13) large[i] = static_cast<char>('0' + i % 10);
  // This covers a directory entry, a deflated entry and a stored entry, a file whose parent
  // directories have no entries, a ".." that stays inside, and an empty directory.
  const Status extracted = extract({{"bin/"},
                                    {"bin/app.exe", large, ZipCompression::Deflate},
                                    {"README.txt", "read me", ZipCompression::Store},
                                    {"lib/plugins/x.dll", "no directory entries for lib"},
                                    {"a/../b.txt", "resolved inside"},
                                    {"empty/dir/"}});
  ASSERT_TRUE(extracted.has_value()) << extracted.error().text();
  // The expected tree holds b.txt but no "a/", so the name is resolved before anything is written.
  // "lib/" and "lib/plugins/" appear even though the archive never lists them.
  EXPECT_EQ(describe_tree(destination()),
            "README.txt=read me\n"
            "b.txt=resolved inside\n"
            "bin/\n"
            "bin/app.exe=" +
                large +
                "\n"
                "empty/\n"
                "empty/dir/\n"
                "lib/\n"
                "lib/plugins/\n"
                "lib/plugins/x.dll=no directory entries for lib\n");
}

// The bad entry sits between two good ones. The check expects first.txt to be written and
// later.txt to be missing, so extraction stops at the bad entry.
TEST_F(ExtractArchiveTest, RefusesLinksAndEscapingNamesAndKeepsEarlierFiles) {
  struct Case {
    ZipTestEntry entry;
    std::string error;
  };
  const Case cases[] = {
      {{"../x", "out"}, "Zip entry escapes destination directory: ../x"},
      {{"D:\\x", "out"}, "Zip entry escapes destination directory: D:\\x"},
      {{"\\x", "out"}, "Zip entry escapes destination directory: \\x"},
      {{"/x.txt", "out"}, "Zip entry escapes destination directory: /x.txt"},
      {{"a/../../x", "out"}, "Zip entry escapes destination directory: a/../../x"},
      {ZipTestEntry{"link", "target"}.made_by(kZipMadeOnUnix, kUnixLink), "Zip contains an unsupported symlink: link"},
      // The link test comes first here, even for a name that is also unsafe.
      {ZipTestEntry{"../link", "target"}.made_by(kZipMadeOnUnix, kUnixLink),
       "Zip contains an unsupported symlink: ../link"},
  };
  // Each case gets a separate TempDir, so files left behind by one refusal never show up in
  // another case's tree.
  for (const Case& c : cases) {
    TempDir dir;
    const Path destination = dir / "new";
    fs::create_directories(destination);
    build_zip(dir / "m.zip", {{"first.txt", "written"}, c.entry, {"later.txt", "never written"}});

    const Status extracted = extract_archive(dir / "m.zip", destination);
    ASSERT_FALSE(extracted.has_value()) << c.entry.name;
    EXPECT_EQ(extracted.error().text(), c.error);
    // The whole temp directory is listed, and the archive is compared with its own bytes. This
    // shows that nothing was written beside new/ or outside it.
    EXPECT_EQ(describe_tree(dir.path()), "m.zip=" + read_test_file(dir / "m.zip") + "\nnew/\nnew/first.txt=written\n")
        << c.entry.name;
  }
}

TEST_F(ExtractArchiveTest, WindowsReadOnlyEntryBecomesAnOrdinaryWritableFile) {
  // These are DOS attribute bits: 0x01 marks read-only and 0x20 marks archive. The Unix entry is
  // likewise read-only (0100444); both files must still come out owner-writable.
  constexpr std::uint32_t kReadOnlyArchive = 0x21;
  const Status extracted =
      extract({ZipTestEntry{"app.exe", "binary"}.made_by(kZipMadeOnWindowsNtfs, kReadOnlyArchive),
               ZipTestEntry{"tool.exe", "x"}.made_by(kZipMadeOnUnix, unix_mode_attributes(0100444))});
  ASSERT_TRUE(extracted.has_value()) << extracted.error().text();
  for (const char* name : {"app.exe", "tool.exe"}) {
    const auto permissions = fs::status(destination() / name).permissions();
    EXPECT_NE(permissions & fs::perms::owner_write, fs::perms::none) << name;
  }
  EXPECT_EQ(read_test_file(destination() / "app.exe"), "binary");
}

// The modes themselves are checked where the system has them
// (extraction_posix_test.cpp).
TEST_F(ExtractArchiveTest, EntriesWithModesOfEitherSystemAreWrittenAsTheyAre) {
  // These are the same entries as in the POSIX test, but here only the contents are compared.
  // Orvel_Node shows "\n\n" because its content ends in a newline before the line break.
  const Status extracted =
      extract({ZipTestEntry{"Orvel_Node", "#!/bin/sh\n"}.made_by(kZipMadeOnUnix, unix_mode_attributes(0104755)),
               ZipTestEntry{"data.txt", "x"}.made_by(kZipMadeOnUnix, unix_mode_attributes(0100644)),
               ZipTestEntry{"app.exe", "x"}.made_by(kZipMadeOnWindowsNtfs, 0x20)});
  ASSERT_TRUE(extracted.has_value()) << extracted.error().text();
  EXPECT_EQ(describe_tree(destination()), "Orvel_Node=#!/bin/sh\n\napp.exe=x\ndata.txt=x\n");
}

TEST_F(ExtractArchiveTest, LaterEntryOfTheSamePathWins) {
  // Two entries of one name are refused when the archive is opened; two
  // names of one path are not.
  const Status extracted = extract({{"dup.txt", "first"}, {"./dup.txt", "second"}});
  ASSERT_TRUE(extracted.has_value()) << extracted.error().text();
  // "./dup.txt" resolves to dup.txt, and the second write replaces the first file's content.
  EXPECT_EQ(describe_tree(destination()), "dup.txt=second\n");
}

TEST_F(ExtractArchiveTest, ArchiveWithoutFilesLeavesAnEmptyDirectoryError) {
  // An archive with only directory entries fails, yet the directories it made are still left in
  // place.
  const Status directories_only = extract({{"bin/"}, {"data/cache/"}});
  ASSERT_FALSE(directories_only.has_value());
  EXPECT_EQ(directories_only.error().text(), "Zip extraction produced an empty directory");
  EXPECT_EQ(describe_tree(destination()), "bin/\ndata/\ndata/cache/\n");

  // The writer leaves no file for an archive without entries: the bare end
  // record is one.
  testing::write_test_file(archive(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // A separate, empty destination keeps the directories from the first half out of this check.
  fs::create_directories(dir_ / "other");
  const Status no_entries = extract_archive(archive(), dir_ / "other");
  ASSERT_FALSE(no_entries.has_value());
  EXPECT_EQ(no_entries.error().text(), "Zip extraction produced an empty directory");
}

TEST_F(ExtractArchiveTest, CorruptContentFailsAndLeavesThePartialFileToTheCaller) {
  // The entry is stored, so the text "original" appears verbatim in the file and one byte of it
  // can be changed. The assertion expects exactly one match.
  build_zip(archive(), {{"a.txt", "original content", ZipCompression::Store}, {"b.txt", "never"}});
  ASSERT_EQ(patch_file_bytes(archive(), "original", "0riginal"), 1);

  const Status extracted = extract_archive(archive(), destination());
  ASSERT_FALSE(extracted.has_value());
  // The file is written before the CRC-32 is compared, so the corrupted bytes remain on disk.
  EXPECT_EQ(extracted.error().text(), "Zip entry failed its CRC-32 check: a.txt");
  // Later entries may have been written by other threads meanwhile; the
  // caller discards the whole destination either way.
  EXPECT_EQ(read_test_file(destination() / "a.txt"), "0riginal content");
}

TEST_F(ExtractArchiveTest, FileSystemErrorsAreReturnedUnchanged) {
  // A file entry whose name an earlier directory entry took.
  const Status clash = extract({{"x/"}, {"x", "file"}});
  ASSERT_FALSE(clash.has_value());
  // The file entry "x" cannot replace the directory "x", and the system's EISDIR is passed
  // through.
  EXPECT_EQ(clash.error(), testing::os_error(EISDIR));

  const Status missing_archive = extract_archive(dir_ / "missing.zip", destination());
  ASSERT_FALSE(missing_archive.has_value());
  EXPECT_EQ(missing_archive.error(), testing::os_error(ENOENT));

  build_zip(archive(), {{"a.txt", "content"}});
  // From here on, every Write call goes to the fault environment, which returns ENOSPC. The
  // returned error must be that same Error value, unchanged.
  FaultEnv fault_env;
  ScopedEnv scoped(fault_env);
  const Error disk_full = testing::os_error(ENOSPC);
  fault_env.fail_call(EnvCall::Write, disk_full);
  const Status unwritable = extract_archive(archive(), destination());
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error(), disk_full);
}

TEST_F(ExtractArchiveTest, RecordedContentBytesAddsTheRecordedSizesWithoutInflating) {
  build_zip(archive(), {{"bin/"},
                        {"bin/app.exe", std::string(70'000, 'a'), ZipCompression::Deflate},
                        {"README.txt", "read me", ZipCompression::Store},
                        {"empty.txt", ""}});
  // 70,000 + 7 + 0 = 70,007. The directory entry and the empty file add nothing.
  EXPECT_EQ(recorded_content_bytes(archive()), 70'007u);

  // What the central directory claims counts, not what the content would
  // inflate to: the claim bounds what the extraction writes.
  build_zip(archive(), {{"bomb.bin", std::string(1'000'000, '\0'), ZipCompression::Deflate}});
  // The bytes 40 42 0F 00 are 1,000,000 in little-endian order. They appear once in the local
  // header and once in the central header, so there are two matches. Both are replaced with 16.
  ASSERT_EQ(patch_file_bytes(archive(), std::string("\x40\x42\x0F\x00", 4), std::string("\x10\x00\x00\x00", 4)), 2);
  EXPECT_EQ(recorded_content_bytes(archive()), 16u);

  build_zip(archive(), {{"dup_1.txt", "first"}, {"dup_2.txt", "second"}});
  // After the rename, the local and central names both read dup_1, so two entries share a name.
  // The archive is refused before any sizes are summed.
  ASSERT_EQ(patch_file_bytes(archive(), "dup_2", "dup_1"), 2);
  auto refused = recorded_content_bytes(archive());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "invalid Zip archive: two entries have the same name");

  auto missing = recorded_content_bytes(dir_ / "missing.zip");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), testing::os_error(ENOENT));
}

TEST(ContainsRegularFileTest, FindsFilesAtAnyDepthButNeverThroughLinks) {
  TempDir dir;
  const Path root = dir / "root";
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(root / "empty");
  // Nested and empty directories alone count as no regular file.
  EXPECT_EQ(contains_regular_file(root), false);

  auto missing = contains_regular_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), testing::os_error(ENOENT));

  testing::write_test_file(root / "a" / "b" / "c" / "deep.txt", "x");
  EXPECT_EQ(contains_regular_file(root), true);
  // The deep file is removed again, so the last check sees only the links.
  fs::remove(root / "a" / "b" / "c" / "deep.txt");

  testing::write_test_file(dir / "outside.txt", "x");
  // One link points to a file outside root and one to a directory that contains that file. A
  // result of false shows neither link is followed. Without symlink support, the test is skipped.
  if (!testing::try_create_symlink(dir / "outside.txt", root / "a" / "file_link") ||
      !testing::try_create_symlink(dir.path(), root / "a" / "dir_link", testing::LinkTo::Directory)) {
    GTEST_SKIP() << testing::kNoSymlinks;
  }
  EXPECT_EQ(contains_regular_file(root), false);
}

}  // namespace
}  // namespace orvel
