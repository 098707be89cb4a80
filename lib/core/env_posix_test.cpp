// The POSIX side of the platform layer: errno values as errors, and what the
// directory calls make of entries only POSIX has.
#include "core/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/error_posix.h"
#include "testing/power_loss_env.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::describe_tree;
using testing::PowerLossEnv;
using testing::TempDir;
using testing::write_test_file;

// One of each kind of entry, links included.
void lay_out_every_kind(const fs::path& dir) {
  write_test_file(dir / "file", "x");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "link-to-dir");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
}

template <class T>
std::string error_text_of(const Result<T>& result) {
  return result ? std::string("success") : result.error().text();
}

// posix_error keeps the code it was given as os_code and sorts it into a kind: ENOTDIR counts as
// NotFound, and codes with no kind of their own (ENOTEMPTY, EBUSY, EXDEV) fall into Other.
TEST(PosixError, SortsCodesIntoCategoriesAndShowsTheCode) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  // EAGAIN and EWOULDBLOCK may share one value on a system; listing both checks that either way
  // the result is WouldBlock.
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
    // Streaming the code into the failure message tells which row of the table failed.
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(error.os_code(), c.code);
  }
  // The text is the system's message for the code followed by the number in parentheses, so the
  // expected strings also fix ENOENT at 2 and EACCES at 13.
  EXPECT_EQ(posix_error(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(posix_error(EACCES).text(), "Permission denied (os error 13)");
}

TEST(PosixEnv, ListingsByPathAndByHandleReportEntryKindsWithoutFollowingLinks) {
  TempDir dir;
  lay_out_every_kind(dir.path());
  // The handle is opened once, before any listing, so the second listing by handle only passes if
  // listing restarts instead of carrying on from where the first one ended.
  auto handle = system_env().open_directory(dir.path());
  ASSERT_TRUE(handle) << handle.error().text();
  struct Case {
    const char* listing;
    std::function<Result<std::vector<DirEntry>>()> list;
  };
  // The handle is listed twice: each listing starts from the beginning.
  const Case cases[] = {
      {"by path", [&] { return system_env().list_directory(dir.path()); }},
      {"by handle", [&] { return system_env().list_directory_at(*handle); }},
      {"by handle again", [&] { return system_env().list_directory_at(*handle); }},
  };
  // A map compares names and kinds without regard to the system's listing order, and it must hold
  // exactly these five names, so "." and ".." must not appear in a listing.
  const std::map<std::string, EntryKind> expected = {
      {"file", EntryKind::File},        {"sub", EntryKind::Directory}, {"link-to-dir", EntryKind::Symlink},
      {"dangling", EntryKind::Symlink}, {"fifo", EntryKind::Special},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels every failure in this loop with the listing that produced it.
    SCOPED_TRACE(c.listing);
    auto entries = c.list();
    ASSERT_TRUE(entries) << entries.error().text();
    std::map<std::string, EntryKind> kinds;
    for (const DirEntry& entry : *entries) kinds[entry.name] = entry.kind;
    EXPECT_EQ(kinds, expected);
  }
}

TEST(PosixEnv, OpeningADirectoryRefusesLinksAndEverythingElseWithoutFollowingOrBlocking) {
  TempDir dir;
  lay_out_every_kind(dir.path());
  auto parent = system_env().open_directory(dir.path());
  ASSERT_TRUE(parent) << parent.error().text();
  // Computed once from ENOTDIR, so the expected text matches whatever wording the system gives
  // that code.
  const std::string not_directory = posix_error(ENOTDIR).text();
  struct Case {
    const char* name;
    std::string expected;
  };
  // A FIFO opened for reading would wait for a writer; refused, it cannot.
  const Case cases[] = {
      {"sub", "success"},      {"link-to-dir", not_directory}, {"dangling", not_directory},
      {"file", not_directory}, {"fifo", not_directory},        {"missing", posix_error(ENOENT).text()},
  };
  for (const Case& c : cases) {
    // Each name is tried by handle and by full path, and both must agree: a link to a directory is
    // refused as not a directory even as the last component, so neither call follows it.
    EXPECT_EQ(error_text_of(system_env().open_directory_at(*parent, c.name)), c.expected) << c.name;
    EXPECT_EQ(error_text_of(system_env().open_directory(dir / c.name)), c.expected) << c.name;
  }
}

TEST(RemoveDirectoryTree, RemovesFifosAndLinksWithoutOpeningThem) {
  TempDir dir;
  write_test_file(dir / "outside/keep.txt", "keep");
  fs::create_directory(dir / "tree");
  lay_out_every_kind(dir / "tree");
  // A link inside the tree points at a directory outside it; removing the tree must delete the
  // link itself, which the unchanged keep.txt afterwards confirms.
  fs::create_directory_symlink(dir / "outside", dir / "tree/sub/link-to-outside");

  ASSERT_TRUE(remove_directory_tree(dir / "tree"));
  // symlink_status does not follow links, so even a leftover dangling link named tree would count
  // as still existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(describe_tree(dir / "outside"), "keep.txt=keep\n");
}

// The power-loss model claims the system's answers; both are asked the same.
TEST(PosixEnv, HandleCallsRefuseAsThePowerLossModelSaysTheyDo) {
  TempDir dir;
  write_test_file(dir / "d/file", "x");
  write_test_file(dir / "d/full/inner", "");
  fs::create_directory(dir / "d/empty");
  PowerLossEnv model;
  // The model gets the same three entries as the real directory, under the absolute root "/d".
  model.put_durable_file("/d/file", "x");
  model.put_durable_file("/d/full/inner", "");
  model.put_durable_directory("/d/empty");
  const std::string missing = posix_error(ENOENT).text();
  const std::string not_directory = posix_error(ENOTDIR).text();
  struct Subject {
    const char* name;
    Env& env;
    Path root;
  };
  // Both subjects run the same table through the Env interface, so any difference between the
  // system and the model shows up as a failure under that subject's trace.
  for (const Subject& s : {Subject{"system", system_env(), dir / "d"}, Subject{"model", model, "/d"}}) {
    SCOPED_TRACE(s.name);
    auto d = s.env.open_directory(s.root);
    ASSERT_TRUE(d) << d.error().text();
    struct Case {
      const char* what;
      std::string result;
      std::string expected;
    };
    // Braced initialisers run in order, so every call here happens while the array is built, and
    // the two successful removals come last, after the failed attempts on the same names have left
    // them in place.
    const Case cases[] = {
        {"open a file as a directory", error_text_of(s.env.open_directory(s.root / "file")), not_directory},
        {"open a missing directory", error_text_of(s.env.open_directory(s.root / "none")), missing},
        {"open a file under the handle", error_text_of(s.env.open_directory_at(*d, "file")), not_directory},
        {"open a missing name under the handle", error_text_of(s.env.open_directory_at(*d, "none")), missing},
        {"remove a full directory", error_text_of(s.env.remove_at(*d, "full", RemoveAs::EmptyDirectory)),
         posix_error(ENOTEMPTY).text()},
        {"remove a file as a directory", error_text_of(s.env.remove_at(*d, "file", RemoveAs::EmptyDirectory)),
         not_directory},
        {"remove a directory as a file", error_text_of(s.env.remove_at(*d, "empty", RemoveAs::File)),
         posix_error(EISDIR).text()},
        {"remove a missing name", error_text_of(s.env.remove_at(*d, "none", RemoveAs::File)), missing},
        {"remove an empty directory", error_text_of(s.env.remove_at(*d, "empty", RemoveAs::EmptyDirectory)), "success"},
        {"remove a file", error_text_of(s.env.remove_at(*d, "file", RemoveAs::File)), "success"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

    auto listed = s.env.list_directory_at(*d);
    ASSERT_TRUE(listed) << listed.error().text();
    std::set<std::string> names;
    for (const DirEntry& entry : *listed) names.insert(entry.name);
    // Only "full" is left: "file" and "empty" went with the last two cases, and the refused
    // removal kept "full" and its contents.
    EXPECT_EQ(names, std::set<std::string>{"full"});
  }
}

TEST(PosixEnv, ListingAMissingDirectoryIsNotFound) {
  TempDir dir;
  auto entries = system_env().list_directory(dir / "missing");
  // ASSERT_FALSE stops the test here, so error() below is read only from a failed result.
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace orvel
