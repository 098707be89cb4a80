// The POSIX side of the platform layer: errno values as errors, and what the
// directory listing makes of entries only POSIX has.
#include "core/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "core/error_posix.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_test_file;

TEST(PosixError, SortsCodesIntoCategoriesAndShowsTheCode) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::NotFound},
      {ENOTDIR, ErrorKind::NotFound},
      {EACCES, ErrorKind::PermissionDenied},
      {EPERM, ErrorKind::PermissionDenied},
      {EEXIST, ErrorKind::AlreadyExists},
      {EAGAIN, ErrorKind::WouldBlock},
      {EWOULDBLOCK, ErrorKind::WouldBlock},
      {EINTR, ErrorKind::Interrupted},
      {ENOTEMPTY, ErrorKind::Other},
      {EBUSY, ErrorKind::Other},
      {EXDEV, ErrorKind::Other},
  };
  for (const Case& c : cases) {
    const Error error = posix_error(c.code);
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(error.os_code(), c.code);
  }
  EXPECT_EQ(posix_error(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(posix_error(EACCES).text(), "Permission denied (os error 13)");
}

TEST(PosixEnv, ListingReportsEntryKindsWithoutFollowingLinks) {
  TempDir dir;
  write_test_file(dir / "file", "x");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "link-to-dir");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto entries = system_env().list_directory(dir.path());
  ASSERT_TRUE(entries) << entries.error().text();
  std::map<std::string, EntryKind> kinds;
  for (const DirEntry& entry : *entries) kinds[entry.name] = entry.kind;
  const std::map<std::string, EntryKind> expected = {
      {"file", EntryKind::File},        {"sub", EntryKind::Directory}, {"link-to-dir", EntryKind::Symlink},
      {"dangling", EntryKind::Symlink}, {"fifo", EntryKind::Special},
  };
  EXPECT_EQ(kinds, expected);
}

TEST(PosixEnv, ListingAMissingDirectoryIsNotFound) {
  TempDir dir;
  auto entries = system_env().list_directory(dir / "missing");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace orvel
