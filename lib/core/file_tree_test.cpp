/*
 * Tests the file-tree primitives against a real temporary directory, with an Env installed through
 * ScopedEnv for the length of each test. FaultEnv is installed when a test injects a failing call
 * or counts the calls that change the disk and the pauses requested. ScriptedRenameEnv and
 * CallLogEnv wrap an Env to script renames or to record the order of calls. Several tests create
 * FIFOs with mkfifo and compare against '/'-separated paths, so the suite only runs on POSIX
 * systems.
 */
#include "core/file_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using testing::EnvCall;
using testing::FaultEnv;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

// Sorted so that assertions do not depend on the order in which the file system lists entries.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// validate_path_component

struct ComponentCase {
  std::string text;
  bool valid;
};

class PathComponent : public ::testing::TestWithParam<ComponentCase> {};

// A refused component must fail with InvalidInput, and its message must repeat the exact text,
// embedded NUL and tab included.
TEST_P(PathComponent, AcceptsOnlyPlainNames) {
  const ComponentCase& c = GetParam();
  Status result = validate_path_component(c.text);
  if (c.valid) {
    EXPECT_TRUE(result) << result.error().text();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().text(), "Invalid path component: " + c.text);
  }
}

// "nul\0byte" is built with an explicit length of 8 so that the NUL stays in the string; built
// from a plain literal it would stop at "nul". "C:" fails only on the ':' byte, "caf\xC3\xA9" on
// its non-ASCII bytes, and "2.17.01" passes because its dots are neither first nor last.
INSTANTIATE_TEST_SUITE_P(Table, PathComponent,
                         ::testing::Values(ComponentCase{"Orvel_Server", true}, ComponentCase{"2.17.01", true},
                                           ComponentCase{"a-Z_0.9", true}, ComponentCase{"x", true},
                                           ComponentCase{"", false}, ComponentCase{".", false},
                                           ComponentCase{"..", false}, ComponentCase{".hidden", false},
                                           ComponentCase{"trailing.", false}, ComponentCase{"with space", false},
                                           ComponentCase{"a/b", false}, ComponentCase{"a\\b", false},
                                           ComponentCase{"C:", false}, ComponentCase{"caf\xC3\xA9", false},
                                           ComponentCase{std::string("nul\0byte", 8), false},
                                           ComponentCase{"tab\t", false}));

// ---------------------------------------------------------------------------
// inspect_directory

TEST(InspectDirectory, TellsAbsentFromPresent) {
  TempDir dir;
  fs::create_directory(dir / "real");
  EXPECT_EQ(inspect_directory(dir / "missing"), DirectoryState::Absent);
  // A path whose parent is missing also reports NotFound from status, so it too counts as Absent.
  EXPECT_EQ(inspect_directory(dir / "missing/deeper"), DirectoryState::Absent);
  EXPECT_EQ(inspect_directory(dir / "real"), DirectoryState::Present);
}

TEST(InspectDirectory, RefusesAnythingButARealDirectory) {
  TempDir dir;
  fs::create_directory(dir / "real");
  write_test_file(dir / "file", "x");
  // The link points at a real directory, yet it must be refused, because inspect_directory reads
  // the status with FollowLinks::No.
  fs::create_directory_symlink(dir / "real", dir / "link-to-dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  for (const char* name : {"file", "link-to-dir", "fifo"}) {
    const fs::path path = dir / name;
    auto result = inspect_directory(path);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    // This message carries the plain path_to_utf8 text, not the quoted form that at_path adds to
    // other errors.
    EXPECT_EQ(result.error().text(), "Expected a directory, refusing to replace " + path.string());
  }
}

TEST(InspectDirectory, ReturnsOtherSystemErrorsUnchanged) {
  TempDir dir;
  FaultEnv fault;
  ScopedEnv scoped(fault);
  // Only NotFound becomes Absent; every other status error, such as this EACCES, must come back
  // unchanged.
  fault.fail_call(EnvCall::Status, testing::os_error(EACCES));
  auto result = inspect_directory(dir / "any");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), testing::os_error(EACCES));
}

// ---------------------------------------------------------------------------
// rename_with_retry

// Refuses the first renames with scripted errors, numbered so that the test
// can tell which attempt's error came back, then renames for real.
class ScriptedRenameEnv : public EnvWrapper {
 public:
  // The refusals are handed out one per attempt, in order. Once they run out, each rename goes to
  // the wrapped Env.
  ScriptedRenameEnv(Env& target, std::vector<Error> refusals) : EnvWrapper(target), refusals_(std::move(refusals)) {}

  Status rename(const Path& from, const Path& to) override {
    ++attempts_;
    // The counter is raised before the check, so attempt n (counting from 1) returns refusals_[n -
    // 1].
    if (attempts_ <= refusals_.size()) return fail(refusals_[attempts_ - 1]);
    return EnvWrapper::rename(from, to);
  }
  [[nodiscard]] std::size_t attempts() const { return attempts_; }

 private:
  std::vector<Error> refusals_;
  std::size_t attempts_ = 0;
};

// The errors are numbered from 1 so that the text "refusal N" tells which attempt produced the
// error that was returned.
std::vector<Error> refusals(ErrorKind kind, int count) {
  std::vector<Error> errors;
  for (int i = 1; i <= count; ++i) errors.emplace_back(kind, "refusal " + std::to_string(i));
  return errors;
}

struct RenameCase {
  const char* name;
  std::vector<Error> refusals;
  std::size_t attempts;
  std::size_t sleeps;
  std::optional<std::string> error;  // absent: the rename succeeds
};

class RenameWithRetry : public ::testing::TestWithParam<RenameCase> {};

TEST_P(RenameWithRetry, RetriesOnlyTransientRefusals) {
  const RenameCase& c = GetParam();
  TempDir dir;
  write_test_file(dir / "from/payload", "new");
  FaultEnv fault;
  // The scripted wrapper sits on top of FaultEnv, and the test expects the retry pauses to reach
  // FaultEnv's sleep record.
  ScriptedRenameEnv scripted(fault, c.refusals);
  ScopedEnv scoped(scripted);

  Status result = rename_with_retry(dir / "from", dir / "to");

  EXPECT_EQ(scripted.attempts(), c.attempts);
  // Each pause must be kRenameRetryPause (2 seconds). For DeniedTwiceThenDone, attempts 1 and 2
  // are refused and each is followed by a pause, and attempt 3 succeeds: 3 attempts and 2 sleeps.
  EXPECT_EQ(fault.sleeps(), std::vector<nanoseconds>(c.sleeps, std::chrono::seconds(2)));
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), *c.error);
    // A failed rename must leave the source where it was, contents intact.
    EXPECT_EQ(read_test_file(dir / "from/payload"), "new");
  } else {
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(read_test_file(dir / "to/payload"), "new");
    EXPECT_FALSE(fs::exists(dir / "from"));
  }
}

std::vector<Error> mixed_transient_refusals() {
  return {Error(ErrorKind::PermissionDenied, "denied"), Error(ErrorKind::WouldBlock, "would block"),
          Error(ErrorKind::Interrupted, "interrupted")};
}

// kRenameAttempts is 30, so AlwaysDenied stops at attempt 30 out of 40 refusals. It returns
// "refusal 30" without a pause after it, which makes 29 sleeps. A non-transient kind returns the
// first error with no sleep at all.
INSTANTIATE_TEST_SUITE_P(
    Table, RenameWithRetry,
    ::testing::Values(RenameCase{"DeniedTwiceThenDone", refusals(ErrorKind::PermissionDenied, 2), 3, 2, {}},
                      RenameCase{"EveryTransientCategory", mixed_transient_refusals(), 4, 3, {}},
                      RenameCase{"DeniedJustUnderTheLimit", refusals(ErrorKind::PermissionDenied, 29), 30, 29, {}},
                      RenameCase{"AlwaysDenied", refusals(ErrorKind::PermissionDenied, 40), 30, 29, "refusal 30"},
                      RenameCase{"OtherErrorAtOnce", refusals(ErrorKind::Other, 5), 1, 0, "refusal 1"},
                      RenameCase{"NotFoundAtOnce", refusals(ErrorKind::NotFound, 5), 1, 0, "refusal 1"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RenameWithRetryOnDisk, MissingSourceFailsAtOnceWithoutSleeping) {
  TempDir dir;
  FaultEnv fault;
  ScopedEnv scoped(fault);
  // A real rename of a missing source fails with ENOENT, which is NotFound and not transient. The
  // rename itself is the single changing call, and no pause is requested.
  Status result = rename_with_retry(dir / "missing", dir / "to");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), testing::os_error(ENOENT));
  EXPECT_EQ(fault.changing_calls(), 1);
  EXPECT_TRUE(fault.sleeps().empty());
}

// ---------------------------------------------------------------------------
// validate_staged_tree

constexpr const char* kSpecialEntry = "Staged installation contains a special file or link";

TEST(ValidateStagedTree, PassesPlainTreesAndFlushesEveryFileAndDirectoryOnce) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  write_test_file(dir / "tree/top.exe", "1");
  write_test_file(dir / "tree/lib/a.dll", "2");
  write_test_file(dir / "tree/lib/deep/b.dat", "3");
  fs::create_directory(dir / "tree/lib/empty-dir");
  FaultEnv fault;
  ScopedEnv scoped(fault);

  EXPECT_TRUE(validate_staged_tree(dir / "empty"));
  // An empty directory holds no entries, so flushing the directory itself is its one changing
  // call. The counter carries on into the next call of validate_staged_tree.
  EXPECT_EQ(fault.changing_calls(), 1);
  Status result = validate_staged_tree(dir / "tree");
  EXPECT_TRUE(result) << result.error().text();
  // Opening an existing file for writing changes nothing; each flush does:
  // three files, and the directories tree, lib, deep and empty-dir.
  EXPECT_EQ(fault.changing_calls(), 1 + 3 + 4);
  EXPECT_EQ(read_test_file(dir / "tree/lib/deep/b.dat"), "3");
}

// Files in the order a depth-first walk of the listing meets them.
void collect_in_listing_order(const fs::path& directory, std::vector<fs::path>& files) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_directory()) {
      collect_in_listing_order(entry.path(), files);
    } else {
      files.push_back(entry.path());
    }
  }
}

// Trees large enough that the flushes run on several threads.
class LargeStagedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Because 7 and 3 share no factor, the 300 files fill all 21 d/s pairs. That gives 300 files
    // and 29 directories: 329 entries, and 329 / 16 = 20, so min(8, 20) = 8 helper threads flush
    // alongside the caller.
    for (int i = 0; i < 300; ++i) {
      write_test_file(
          tree_ / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".bin"),
          std::to_string(i));
    }
    // Only files are collected here, in the same depth-first listing order that
    // collect_staged_files follows. Picking by index therefore follows the staged entries'
    // relative order.
    collect_in_listing_order(tree_, in_order_);
  }

  TempDir dir_;
  // This initialiser reads dir_, so dir_ must stay declared above tree_.
  fs::path tree_ = dir_ / "tree";
  std::vector<fs::path> in_order_;
};

TEST_F(LargeStagedTree, FlushesEveryFileAndDirectoryOnce) {
  FaultEnv fault;
  ScopedEnv scoped(fault);
  Status result = validate_staged_tree(tree_);
  EXPECT_TRUE(result) << result.error().text();
  // The top directory, seven below it and three in each of those.
  const int directories = 1 + 7 + 7 * 3;
  // One changing call per flushed entry: every file plus the 29 directories.
  EXPECT_EQ(fault.changing_calls(), static_cast<int>(in_order_.size()) + directories);
}

TEST_F(LargeStagedTree, ReportsTheFirstFailureInWalkOrder) {
  // The later file fails with another error; whichever thread meets its file
  // first, the walk's first failure is the one reported.
  const fs::path& first = in_order_[in_order_.size() / 2];
  const fs::path& later = in_order_[in_order_.size() - 3];
  FaultEnv fault;
  ScopedEnv scoped(fault);
  // The path argument ties each injected failure to the open of one file, so only those two
  // flushes fail.
  fault.fail_call(EnvCall::OpenFile, testing::os_error(EACCES), first.string());
  fault.fail_call(EnvCall::OpenFile, testing::os_error(EIO), later.string());
  Status result = validate_staged_tree(tree_);
  ASSERT_FALSE(result);
  // flush_entries scans the results in entry order, and a failure only stops entries later than
  // it. The earlier EACCES is therefore always run and always reported, even when a worker meets
  // the EIO file first.
  EXPECT_EQ(result.error(), testing::os_error(EACCES));
}

TEST_F(LargeStagedTree, FlushFailureBeforeALinkWinsAndALinkAloneIsRefused) {
  // The link's target does not exist, so the link lands in with_link as a non-directory entry.
  fs::create_symlink(dir_ / "elsewhere", tree_ / "zz-link");
  std::vector<fs::path> with_link;
  collect_in_listing_order(tree_, with_link);
  const auto link = std::find(with_link.begin(), with_link.end(), tree_ / "zz-link");
  ASSERT_NE(link, with_link.end());
  {
    FaultEnv fault;
    ScopedEnv scoped(fault);
    Status result = validate_staged_tree(tree_);
    ASSERT_FALSE(result);
    // With no injected fault, the link stops the walk, and its refusal is the result.
    EXPECT_EQ(result.error().text(), kSpecialEntry);
  }
  // Listing order depends on the file system. When the link is listed first, no file is flushed
  // before it, and this half of the test has nothing to check.
  if (link != with_link.begin()) {
    FaultEnv fault;
    ScopedEnv scoped(fault);
    fault.fail_call(EnvCall::OpenFile, testing::os_error(EACCES), with_link.front().string());
    Status result = validate_staged_tree(tree_);
    ASSERT_FALSE(result);
    // The walk stops at the link, but the file listed before it is still flushed, and that flush
    // error outranks the link's refusal.
    EXPECT_EQ(result.error(), testing::os_error(EACCES));
  }
}

struct StagedRefusalCase {
  const char* name;
  // Creates the offending entry, always named "planted", somewhere inside the tree.
  std::function<void(const fs::path& tree)> plant;
};

class StagedTreeRefusal : public ::testing::TestWithParam<StagedRefusalCase> {};

TEST_P(StagedTreeRefusal, RefusesLinksAndSpecialFilesWithoutOpeningThem) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  write_test_file(tree / "a/b/file", "x");
  // A target outside the staged tree, so that the file-link case links to a real file.
  write_test_file(dir / "outside", "secret");
  GetParam().plant(tree);
  FaultEnv fault;
  ScopedEnv scoped(fault);
  // Opening the planted entry would block (FIFO) or follow it (link): make
  // any such attempt visible as a different error instead.
  fault.fail_call(EnvCall::OpenFile, Error::other("opened the planted entry"), "planted");

  Status result = validate_staged_tree(tree);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Other);
  EXPECT_EQ(result.error().text(), kSpecialEntry);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StagedTreeRefusal,
    ::testing::Values(StagedRefusalCase{"FileLinkAtTop",
                                        [](const fs::path& staged) {
                                          fs::create_symlink(staged.parent_path() / "outside", staged / "planted");
                                        }},
                      StagedRefusalCase{"DirectoryLinkNested",
                                        [](const fs::path& staged) {
                                          // This link leads to the tree's parent, so following it
                                          // would take the walk out of the staged tree.
                                          fs::create_directory_symlink(staged.parent_path(), staged / "a/b/planted");
                                        }},
                      StagedRefusalCase{
                          "DanglingLinkNested",
                          [](const fs::path& staged) { fs::create_symlink(staged / "nowhere", staged / "a/planted"); }},
                      StagedRefusalCase{"FifoNested",
                                        [](const fs::path& staged) {
                                          ASSERT_EQ(::mkfifo((staged / "a/b/planted").c_str(), 0600), 0);
                                        }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ValidateStagedTree, ReturnsSystemErrorsOfListingOpeningAndFlushing) {
  struct Case {
    EnvCall call;
    int code;
  };
  // One kind of call fails per case. In every case the injected system error must come back
  // unchanged, not wrapped with a path.
  for (const Case c : {Case{EnvCall::ListDirectory, EIO}, Case{EnvCall::OpenFile, EACCES}, Case{EnvCall::Sync, EIO},
                       Case{EnvCall::SyncDirectory, EIO}}) {
    TempDir dir;
    write_test_file(dir / "tree/sub/file", "x");
    FaultEnv fault;
    ScopedEnv scoped(fault);
    fault.fail_call(c.call, testing::os_error(c.code));
    Status result = validate_staged_tree(dir / "tree");
    ASSERT_FALSE(result) << static_cast<int>(c.call);
    EXPECT_EQ(result.error(), testing::os_error(c.code));
  }
  TempDir dir;
  // Listing the missing top directory fails, so the top directory is not added for flushing, and
  // the NotFound error is returned as the walk's stop.
  auto missing = validate_staged_tree(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// ---------------------------------------------------------------------------
// write_file_durably

// Records the order of the calls that change the disk.
class CallLogEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  Result<FileHandle> open_file(const Path& p, OpenMode m) override {
    // Paths are logged by their parent directory, so the random ".tmp" names never appear in the
    // expected log.
    if (m == OpenMode::CreateNew) log.push_back("create " + p.parent_path().string());
    if (m == OpenMode::CreateNewTemporary) log.push_back("create temporary " + p.parent_path().string());
    return EnvWrapper::open_file(p, m);
  }
  Status set_temporary(const Path& p, bool t) override {
    log.push_back(t ? "mark temporary" : "clear temporary mark");
    return EnvWrapper::set_temporary(p, t);
  }
  Status remove_file(const Path& p) override {
    log.push_back("remove " + p.parent_path().string());
    return EnvWrapper::remove_file(p);
  }
  Status write(FileHandle& f, std::span<const std::byte> d) override {
    log.push_back("write");
    return EnvWrapper::write(f, d);
  }
  Status sync(FileHandle& f) override {
    log.push_back("sync");
    return EnvWrapper::sync(f);
  }
  Status rename(const Path& a, const Path& b) override {
    log.push_back("rename to " + b.string());
    return EnvWrapper::rename(a, b);
  }
  Status sync_directory(const Path& p) override {
    log.push_back("sync directory " + p.string());
    return EnvWrapper::sync_directory(p);
  }
  std::vector<std::string> log;
};

// The text and the 6 random characters of ".tmp??????" inside a quoted path.
void expect_names_temp_file(const std::string& text, const std::string& prefix, const fs::path& directory) {
  // This only matches paths that quoted_path leaves unescaped. The rest must be six letters or
  // digits and the closing quote: 7 characters.
  const std::string head = prefix + " at path \"" + (directory / ".tmp").string();
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  const std::string rest = text.substr(head.size());
  ASSERT_EQ(rest.size(), 7u) << text;
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end() - 1, [](unsigned char c) { return std::isalnum(c); })) << text;
  EXPECT_EQ(rest.back(), '"');
}

TEST(WriteFileDurably, ReplacesTheFileFlushesThenRenamesThenFlushesTheDirectory) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  // The old contents are longer than the new ones, so any bytes of the old file left in the
  // destination would show in the read below.
  write_test_file(target, "old contents that are longer than the new ones");
  CallLogEnv logged(system_env());
  ScopedEnv scoped(logged);

  Status result = write_file_durably(target, "new");
  ASSERT_TRUE(result) << result.error().text();

  EXPECT_EQ(read_test_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
  // The order is the guarantee: the data is synced before the rename, and the temporary mark is
  // cleared just before it. The directory is flushed last, so the rename is durable when success
  // is reported.
  const std::vector<std::string> expected = {"create temporary " + dir.path().string(),
                                             "write",
                                             "sync",
                                             "clear temporary mark",
                                             "rename to " + target.string(),
                                             "sync directory " + dir.path().string()};
  EXPECT_EQ(logged.log, expected);
}

// A file left behind when its removal fails too still reads as temporary.
TEST(WriteFileDurably, AFailedRenameMarksTheFileTemporaryAgainBeforeRemovingIt) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  FaultEnv fault;
  // The rename fails, so fill_and_move_into_place marks the file temporary again, and
  // write_file_durably then removes it.
  fault.fail_call(EnvCall::Rename, testing::os_error(EACCES));
  CallLogEnv logged(fault);
  ScopedEnv scoped(logged);

  Status result = write_file_durably(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), testing::os_error(EACCES));
  const std::vector<std::string> expected = {"create temporary " + dir.path().string(),
                                             "write",
                                             "sync",
                                             "clear temporary mark",
                                             "rename to " + target.string(),
                                             "mark temporary",
                                             "remove " + dir.path().string()};
  EXPECT_EQ(logged.log, expected);
  // The target never existed and the temporary file was removed, so the directory ends empty.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteFileDurably, CreatesAMissingFileWithOrdinaryPermissions) {
  TempDir dir;
  write_test_file(dir / "reference", "");
  // The explicit length of 10 keeps the embedded NUL, showing that the contents are written as
  // bytes rather than as a C string.
  ASSERT_TRUE(write_file_durably(dir / "fresh", std::string("bytes\0kept", 10)));
  EXPECT_EQ(read_test_file(dir / "fresh"), std::string("bytes\0kept", 10));
  // A file replaced this way must end with the same permissions as a file created in the ordinary
  // way.
  EXPECT_EQ(fs::status(dir / "fresh").permissions(), fs::status(dir / "reference").permissions());
}

TEST(WriteFileDurably, ABareFileNameLivesInTheCurrentDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  // "bare.txt" has no parent path, so the temporary file goes in ".". The working directory is
  // restored before any assertion, so a failure cannot leave it changed.
  fs::current_path(dir.path());
  Status result = write_file_durably("bare.txt", "here");
  fs::current_path(previous);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(read_test_file(dir / "bare.txt"), "here");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"bare.txt"});
}

TEST(WriteFileDurably, RefusesADestinationWithoutADirectory) {
  // "" and "/" both lack a relative path, so both are refused before any temporary file is
  // created.
  for (const char* destination : {"", "/"}) {
    Status result = write_file_durably(destination, "x");
    ASSERT_FALSE(result) << destination;
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    EXPECT_EQ(result.error().text(), "Missing parent directory");
  }
}

TEST(WriteFileDurably, MissingDirectoryNamesTheTemporaryFile) {
  TempDir dir;
  Status result = write_file_durably(dir / "absent/file.json", "x");
  ASSERT_FALSE(result);
  // Creating the temporary file in the missing directory fails with ENOENT rather than
  // AlreadyExists. create_temp_file therefore gives up at once and names the candidate file.
  EXPECT_EQ(result.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(result.error().os_code(), ENOENT);
  expect_names_temp_file(result.error().text(), testing::os_error(ENOENT).text(), dir / "absent");
}

TEST(WriteFileDurably, QuotesAndEscapesThePathInErrors) {
  TempDir dir;
  const fs::path directory = dir / "a \"quoted\" \\ name\n";
  fs::create_directory(directory);
  FaultEnv fault;
  ScopedEnv scoped(fault);
  // Every create reports AlreadyExists, so all the names are tried. The final error names the
  // directory, with its quote, backslash and newline escaped.
  fault.fail_call(EnvCall::OpenFile, Error(ErrorKind::AlreadyExists, "taken"));

  Status result = write_file_durably(directory / "file", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(result.error().text(),
            "too many temporary files exist at path \"" + dir.path().string() + "/a \\\"quoted\\\" \\\\ name\\n\"");
  // One changing call per attempted create: kTempNameAttempts of them.
  EXPECT_EQ(fault.changing_calls(), 65536);
}

struct WriteFailureCase {
  const char* name;
  EnvCall call;
  // Create, write and clearing the mark wrap the error with the temporary path. A failed sync or
  // rename is returned unchanged.
  bool names_temp_path;
};

class WriteFileDurablyFailure : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFileDurablyFailure, LeavesTheOldContentsAndNoTemporaryFile) {
  const WriteFailureCase& c = GetParam();
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_test_file(target, "old");
  FaultEnv fault;
  ScopedEnv scoped(fault);
  fault.fail_call(c.call, testing::os_error(EIO));

  Status result = write_file_durably(target, "new");
  ASSERT_FALSE(result);
  // EIO is expected to come back as ErrorKind::Other, with its code kept as os_code.
  EXPECT_EQ(result.error().kind(), ErrorKind::Other);
  EXPECT_EQ(result.error().os_code(), EIO);
  if (c.names_temp_path) {
    expect_names_temp_file(result.error().text(), testing::os_error(EIO).text(), dir.path());
  } else {
    EXPECT_EQ(result.error(), testing::os_error(EIO));
  }
  EXPECT_EQ(read_test_file(target), "old");
  // After any of these failures the old contents must remain, and the temporary file must be gone.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

INSTANTIATE_TEST_SUITE_P(Table, WriteFileDurablyFailure,
                         ::testing::Values(WriteFailureCase{"Create", EnvCall::OpenFile, true},
                                           WriteFailureCase{"Write", EnvCall::Write, true},
                                           WriteFailureCase{"Flush", EnvCall::Sync, false},
                                           WriteFailureCase{"ClearTemporaryMark", EnvCall::SetTemporary, true},
                                           WriteFailureCase{"Rename", EnvCall::Rename, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WriteFileDurably, RetriesATakenTemporaryName) {
  TempDir dir;
  FaultEnv fault;
  ScopedEnv scoped(fault);
  // EEXIST is AlreadyExists, the one error to which create_temp_file answers with a fresh random
  // name instead of failing.
  fault.fail_call(EnvCall::OpenFile, testing::os_error(EEXIST), "", 3);
  ASSERT_TRUE(write_file_durably(dir / "file", "content"));
  EXPECT_EQ(read_test_file(dir / "file"), "content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
}

TEST(WriteFileDurably, ReportsAFailedDirectoryFlushAfterTheRename) {
  TempDir dir;
  const fs::path target = dir / "journal";
  write_test_file(target, "old");
  FaultEnv fault;
  ScopedEnv scoped(fault);
  fault.fail_call(EnvCall::SyncDirectory, testing::os_error(EIO));

  Status result = write_file_durably(target, "new");
  ASSERT_FALSE(result);
  // The rename has already happened when the directory flush fails, so the error is reported even
  // though the new contents are in place.
  EXPECT_EQ(result.error(), testing::os_error(EIO));
  // The new contents are in place but not known to be durable.
  EXPECT_EQ(read_test_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"journal"});
}

// Only names write_file_durably could have made go: ".tmp" and six letters
// or digits, as files. A directory of that name, longer or shorter names and
// other punctuation stay.
TEST(RemoveAbandonedTempFiles, RemovesOnlyWhatAnInterruptedDurableWriteLeaves) {
  TempDir dir;
  for (const char* name : {".tmpAbC123", ".tmpzzzzzz", "config.json", ".tmpAbC12", ".tmpAbC1234", ".tmpAb-123",
                           "tmpAbC123", ".TMPAbC123"}) {
    write_test_file(dir / name, "x");
  }
  // A directory is skipped by remove_chosen_files whatever its name.
  fs::create_directory(dir / ".tmpDir123");

  ASSERT_TRUE(remove_abandoned_temp_files(dir.path()));
  // ".TMPAbC123" stays because the prefix is matched with its case, and ".tmpAb-123" because '-'
  // is outside the name alphabet.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".TMPAbC123", ".tmpAb-123", ".tmpAbC12", ".tmpAbC1234",
                                                            ".tmpDir123", "config.json", "tmpAbC123"}));
}

TEST(RemoveAbandonedTempFiles, AMissingDirectoryHasNoneAndOtherErrorsAreReturned) {
  TempDir dir;
  // A missing directory lists as NotFound, which remove_chosen_files treats as nothing to remove.
  EXPECT_TRUE(remove_abandoned_temp_files(dir / "missing"));

  write_test_file(dir / ".tmpAbC123", "x");
  FaultEnv fault;
  ScopedEnv scoped(fault);
  fault.fail_call(EnvCall::RemoveFile, testing::os_error(EIO));
  // The removal error of the matching file is returned as it is.
  EXPECT_EQ(remove_abandoned_temp_files(dir.path()).error(), testing::os_error(EIO));
  fault.fail_call(EnvCall::ListDirectory, testing::os_error(EACCES));
  // Only NotFound counts as an empty directory, so this listing error is returned.
  EXPECT_EQ(remove_abandoned_temp_files(dir.path()).error(), testing::os_error(EACCES));
}

}  // namespace
}  // namespace orvel
