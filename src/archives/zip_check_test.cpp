/*
 * Tests validate_archive_legacy on archives built in a temporary directory. Each test checks the
 * exact error text, so the order of the checks matters. Most cases also compare the directory tree
 * before and after the check, to show that checking writes nothing.
 */
#include "archives/zip_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "archives/zip_reader.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

namespace orvel {
namespace {

using testing::build_zip;
using testing::describe_tree;
using testing::patch_file_bytes;
using testing::TempDir;
using testing::unix_mode_attributes;
using testing::write_test_file;
using testing::ZipCompression;
using testing::ZipTestEntry;

TEST(ValidateArchiveLegacyTest, ChecksEveryEntryAndWritesNothing) {
  // 0120777 is the Unix mode of a symbolic link with all permissions, recorded as made on Unix.
  const std::uint32_t link = unix_mode_attributes(0120777);
  struct Case {
    ZipTestEntry entry;
    std::optional<std::string> error;  // absent: valid
  };
  // "a/../b.txt" passes because ".." only goes back inside. The 30,000-byte entry is larger than
  // the 8,192-byte read buffer, so reading it to the end takes several reads.
  const Case cases[] = {
      {{"a/../b.txt", "inside"}, std::nullopt},
      {{"bin/app.exe", std::string(30'000, 'x'), ZipCompression::Deflate}, std::nullopt},
      {{"../evil.txt", "x"}, "Zip entry escapes destination directory: ../evil.txt"},
      {{"D:/x.txt", "x"}, "Zip entry escapes destination directory: D:/x.txt"},
      {{"/x.txt", "x"}, "Zip entry escapes destination directory: /x.txt"},
      {{"\\x", "x"}, "Zip entry escapes destination directory: \\x"},
      {ZipTestEntry{"link", "target"}.made_by(kZipMadeOnUnix, link), "Zip contains an unsupported symlink: link"},
      // Here the path test comes first.
      {ZipTestEntry{"../link", "target"}.made_by(kZipMadeOnUnix, link),
       "Zip entry escapes destination directory: ../link"},
      {{"packed.bin", "x", ZipCompression::Bzip2},
       "unsupported Zip archive: entry packed.bin uses compression method 12"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Path archive = dir / "m.zip";
    // The valid "first.txt" comes first, so the archive is never empty and each failure belongs to
    // the case's entry.
    build_zip(archive, {{"first.txt", "fine"}, c.entry});
    const std::string before = describe_tree(dir.path());

    const Status validated = validate_archive_legacy(archive);
    if (!c.error) {
      EXPECT_TRUE(validated.has_value()) << c.entry.name << ": " << validated.error().text();
    } else {
      ASSERT_FALSE(validated.has_value()) << c.entry.name;
      EXPECT_EQ(validated.error().text(), *c.error);
    }
    EXPECT_EQ(describe_tree(dir.path()), before);
  }
}

TEST(ValidateArchiveLegacyTest, ReadsEveryByteSoCorruptContentIsFound) {
  TempDir dir;
  const Path archive = dir / "m.zip";
  build_zip(archive, {{"first.txt", "fine"}, {"last.txt", "original content", ZipCompression::Store}});
  // Store keeps the text unpacked in the file, so changing one byte leaves the headers intact.
  // Only reading the content to its end and checking the CRC-32 finds the change. The count of 1
  // proves that exactly one match was patched.
  ASSERT_EQ(patch_file_bytes(archive, "original", "0riginal"), 1);

  const Status validated = validate_archive_legacy(archive);
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error().text(), "Zip entry failed its CRC-32 check: last.txt");
}

TEST(ValidateArchiveLegacyTest, RefusesEmptyAndUnreadableArchives) {
  TempDir dir;
  const Path archive = dir / "m.zip";
  // The 4-byte end-record signature plus 18 zero bytes makes a 22-byte end record with no entries
  // and no comment.
  write_test_file(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const Status empty = validate_archive_legacy(archive);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "Zip archive is empty");

  write_test_file(archive, "<html>not found</html>");
  const Status not_zip = validate_archive_legacy(archive);
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_EQ(not_zip.error().text(), "invalid Zip archive: not a Zip archive");

  const Status missing = validate_archive_legacy(dir / "missing.zip");
  ASSERT_FALSE(missing.has_value());
  // A missing file gives the operating-system error unchanged, not an invalid-archive error.
  EXPECT_EQ(missing.error(), testing::os_error(ENOENT));
}

// Names come from the archive and may be 64 KiB long: a message quotes at
// most 512 bytes of one.
TEST(ValidateArchiveLegacyTest, QuotesAtMost512BytesOfAnEntryName) {
  TempDir dir;
  const Path archive = dir / "m.zip";
  const std::string name = "../" + std::string(3'000, 'n');
  build_zip(archive, {{name, "x"}});

  const Status validated = validate_archive_legacy(archive);
  ASSERT_FALSE(validated.has_value());
  // The 3,003-byte name is quoted as its first 512 bytes, "../" included, followed by three marker
  // bytes.
  EXPECT_EQ(validated.error().text(),
            "Zip entry escapes destination directory: " + name.substr(0, 512) + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace orvel
