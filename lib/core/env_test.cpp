/*
 * Tests of the portable directory helpers and of the test environments that stand in for the
 * system. A FaultEnv installed with ScopedEnv sees every call that remove_directory_tree and env()
 * make, so a test can fail one call picked by kind and path, fail or stop at the k-th changing
 * call, or change the disk between two calls. It then clears the faults and reruns the helper to
 * show that it finishes from whatever state was left. PowerLossEnv keeps a log of changing calls,
 * and its power_loss drops the changes that were never flushed.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/power_loss_env.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::describe_tree;
using testing::EnvCall;
using testing::FaultEnv;
using testing::PowerLossEnv;
using testing::TempDir;
using testing::write_test_file;

TEST(CreateDirectoryWithParents, CreatesMissingLevelsAndAcceptsExistingOnes) {
  TempDir dir;
  const fs::path deep = dir / "a/b/c";
  ASSERT_TRUE(create_directory_with_parents(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // Asking again for a directory that exists already succeeds, with or without a trailing
  // separator.
  EXPECT_TRUE(create_directory_with_parents(deep));
  EXPECT_TRUE(create_directory_with_parents(dir / "a/b/c/"));

  // A plain file where a parent directory should go makes the deeper level impossible, and the
  // failure is reported as AlreadyExists.
  write_test_file(dir / "blocker", "");
  auto blocked = create_directory_with_parents(dir / "blocker/inner");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::AlreadyExists);
}

TEST(RemoveDirectoryTree, RemovesLinksAsLinksWithoutEnteringTheirTargets) {
  TempDir dir;
  write_test_file(dir / "outside/keep.txt", "keep");
  write_test_file(dir / "tree/a/b/file", "x");
  // try_create_symlink returns false where no link can be made, and then the test is skipped
  // instead of failing.
  if (!testing::try_create_symlink(dir / "outside", dir / "tree/a/link-to-outside", testing::LinkTo::Directory) ||
      !testing::try_create_symlink(dir / "outside/keep.txt", dir / "tree/file-link")) {
    GTEST_SKIP() << testing::kNoSymlinks;
  }

  ASSERT_TRUE(remove_directory_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  // The link to keep.txt was removed as a link: the file it pointed to keeps its contents.
  EXPECT_EQ(testing::read_test_file(dir / "outside/keep.txt"), "keep");
}

// Another process swaps tree/a/sub between the listing of tree/a and the
// descent into sub: whatever now stands there goes, and the walk never
// leaves the tree.
TEST(RemoveDirectoryTree, ASubdirectorySwappedAfterTheListingIsRemovedWithoutBeingEntered) {
  struct Case {
    const char* swapped_in;
    // Makes what is swapped in at `replacement`, beside the tree; false
    // when it cannot be made here.
    bool (*make)(const fs::path& replacement, const fs::path& outside);
  };
  // The link last: where none can be made, the file has been checked.
  const Case cases[] = {
      {"a file",
       [](const fs::path& replacement, const fs::path&) {
         write_test_file(replacement, "swapped");
         return true;
       }},
      {"a link to a directory outside",
       [](const fs::path& replacement, const fs::path& outside) {
         return testing::try_create_symlink(outside, replacement, testing::LinkTo::Directory);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped_in);
    TempDir dir;
    write_test_file(dir / "outside/keep.txt", "keep");
    write_test_file(dir / "tree/a/sub/file", "x");
    // The replacement is made before the FaultEnv is installed and beside the tree, so making it
    // is neither intercepted nor counted, and the hook only has to rename it into place.
    if (!c.make(dir / "replacement", dir / "outside")) GTEST_SKIP() << testing::kNoSymlinks;
    FaultEnv fault;
    bool swapped = false;
    // The hook runs after every listing; the guard makes the swap happen once, and only after
    // tree/a has been listed, so the removal already holds "sub" as a directory entry.
    fault.after_listing([&](const Path& listed) {
      if (swapped || listed != dir / "tree/a") return;
      // The old sub is removed before the rename, because the name must be free for the
      // replacement to move in.
      fs::remove_all(dir / "tree/a/sub");
      fs::rename(dir / "replacement", dir / "tree/a/sub");
      swapped = true;
    });
    ScopedEnv scoped(fault);

    const Status removed = remove_directory_tree(dir / "tree");
    EXPECT_TRUE(removed) << removed.error().text();
    // Without this check the test would also pass if the hook never fired and no swap took place.
    EXPECT_TRUE(swapped);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(describe_tree(dir / "outside"), "keep.txt=keep\n");
  }
}

TEST(RemoveDirectoryTree, RefusesALinkInPlaceOfTheTreeAndLeavesItsTargetAlone) {
  TempDir dir;
  write_test_file(dir / "outside/keep.txt", "keep");
  if (!testing::try_create_symlink(dir / "outside", dir / "tree", testing::LinkTo::Directory)) {
    GTEST_SKIP() << testing::kNoSymlinks;
  }

  const Status removed = remove_directory_tree(dir / "tree");
  ASSERT_FALSE(removed);
  // os_error builds the Error the platform gives ENOTDIR, so the comparison covers both the kind
  // and the code.
  EXPECT_EQ(removed.error(), testing::os_error(ENOTDIR));
  EXPECT_TRUE(fs::is_symlink(dir / "tree"));
  EXPECT_EQ(describe_tree(dir / "outside"), "keep.txt=keep\n");
}

TEST(RemoveDirectoryTree, ReturnsAFaultOfAnyCallItMakesUnchangedAndARerunFinishes) {
  struct Case {
    EnvCall call;
    const char* path_part;
  };
  // Each row names one call kind and the path part that picks which of its calls fails, from
  // opening the tree to removing the tree itself last.
  const Case cases[] = {
      {EnvCall::OpenDirectory, "tree"},     {EnvCall::ListDirectoryAt, "tree"}, {EnvCall::OpenDirectoryAt, "tree/a"},
      {EnvCall::ListDirectoryAt, "tree/a"}, {EnvCall::RemoveAt, "tree/a/file"}, {EnvCall::RemoveAt, "tree/empty"},
      {EnvCall::RemoveDirectory, "tree"},
  };
  const Error io = testing::os_error(EIO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_part);
    TempDir dir;
    write_test_file(dir / "tree/a/file", "x");
    fs::create_directory(dir / "tree/empty");
    FaultEnv fault;
    ScopedEnv scoped(fault);
    // The fault is armed after ScopedEnv installs the FaultEnv but before the removal starts, so
    // the first matching call fails.
    fault.fail_call(c.call, io, c.path_part);

    const Status removed = remove_directory_tree(dir / "tree");
    ASSERT_FALSE(removed);
    // The helper returns the injected Error unchanged, not a wrapped one of its own.
    EXPECT_EQ(removed.error(), io);

    fault.clear_faults();
    // The rerun starts from whatever the failed run left behind, whether partly removed or not
    // touched at all, and must remove the rest.
    ASSERT_TRUE(remove_directory_tree(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
  }
}

TEST(RemoveDirectoryTree, FaultsOnOtherPathsDoNotReachIt) {
  TempDir dir;
  write_test_file(dir / "tree/a/file", "x");
  FaultEnv fault;
  ScopedEnv scoped(fault);
  for (EnvCall call : {EnvCall::OpenDirectory, EnvCall::OpenDirectoryAt, EnvCall::ListDirectoryAt, EnvCall::RemoveAt}) {
    // "elsewhere" matches none of the tree's paths, so none of these four faults fires during the
    // removal.
    fault.fail_call(call, testing::os_error(EIO), "elsewhere");
  }

  ASSERT_TRUE(remove_directory_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

// Each removal is one changing call, so a crash sweep can cut between any two.
TEST(RemoveDirectoryTree, ACrashStopsItBetweenTwoRemovalsAndARerunFinishes) {
  const auto lay_out = [](const TempDir& dir) {
    write_test_file(dir / "tree/a/file", "x");
    fs::create_directory(dir / "tree/a/empty");
    write_test_file(dir / "tree/top.txt", "y");
  };
  // Counts the tree itself plus every entry below it, and 0 once the tree is gone: the full layout
  // has a, a/file, a/empty and top.txt, plus the tree, which gives 5.
  const auto entries_left = [](const fs::path& tree) {
    if (!fs::exists(tree)) return std::ptrdiff_t{0};
    return 1 + std::distance(fs::recursive_directory_iterator(tree), fs::recursive_directory_iterator());
  };
  constexpr int kRemovals = 5;  // a/file, a/empty, a, top.txt and the tree itself
  for (int cut = 0; cut < kRemovals; ++cut) {
    SCOPED_TRACE(cut);
    TempDir dir;
    lay_out(dir);
    FaultEnv fault;
    ScopedEnv scoped(fault);
    // The first `cut` changing calls go through and the next one is refused. With cut 2, for
    // example, two entries are gone and 5 - 2 = 3 remain, whatever order the listing gave.
    fault.stop_after_changing_calls(cut);

    const Status removed = remove_directory_tree(dir / "tree");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), "simulated crash");
    EXPECT_EQ(entries_left(dir / "tree"), kRemovals - cut);

    fault.clear_faults();
    ASSERT_TRUE(remove_directory_tree(dir / "tree"));
    EXPECT_EQ(entries_left(dir / "tree"), 0);
  }
}

TEST(FreeSpace, IsTheVolumesFigureUnlessAFaultEnvReplacesOrBreaksIt) {
  TempDir dir;
  auto real = system_env().free_space(dir.path());
  ASSERT_TRUE(real) << real.error().text();
  // Assumes the volume that holds the temporary directory is not completely full.
  EXPECT_GT(*real, 0u);
  EXPECT_EQ(system_env().free_space(dir / "missing").error(), testing::os_error(ENOENT));

  FaultEnv fault;
  fault.set_free_space(std::uint64_t{4096});
  EXPECT_EQ(fault.free_space(dir.path()).value_or(0), 4096u);
  // The path part "broken" limits the fault to that path; the set figure still answers for every
  // other path.
  fault.fail_call(EnvCall::FreeSpace, testing::os_error(EIO), "broken");
  EXPECT_EQ(fault.free_space(dir / "broken").error(), testing::os_error(EIO));
  // nullopt drops the override, so the real figure of the volume comes back.
  fault.set_free_space(std::nullopt);
  EXPECT_GT(fault.free_space(dir.path()).value_or(0), 0u);
}

// Removals through handles follow the model's rule: durable once the
// directory that held the entry is flushed, not before.
TEST(PowerLossEnv, RemovalsThroughDirectoryHandlesLastOnlyOnceTheirDirectoryIsFlushed) {
  PowerLossEnv disk;
  disk.put_durable_file("/d/tree/a/file", "x");
  disk.put_durable_directory("/d/tree/empty");
  const std::string before = disk.describe_tree("/d");
  // The model reports more than 1 GiB free for an existing path and ENOENT for a missing one, just
  // as the system does.
  EXPECT_GT(disk.free_space("/d").value_or(0), std::uint64_t{1} << 30);
  EXPECT_EQ(disk.free_space("/none").error(), testing::os_error(ENOENT));

  {
    ScopedEnv scoped(disk);
    ASSERT_TRUE(remove_directory_tree("/d/tree"));
  }
  // Reads show the removal at once, before anything is flushed.
  EXPECT_EQ(disk.describe_tree("/d"), "");
  // Each directory's contents are removed before the directory itself, and one removal is one
  // logged changing call.
  EXPECT_EQ(disk.changing_call_log(),
            (std::vector<std::string>{"remove file /d/tree/a/file", "remove directory /d/tree/a",
                                      "remove directory /d/tree/empty", "remove directory /d/tree"}));
  // Nothing was flushed, so power loss brings back the whole tree as it was recorded in `before`.
  disk.power_loss();
  EXPECT_EQ(disk.describe_tree("/d"), before);

  // Only the flushed directory loses its entry.
  {
    auto a = disk.open_directory("/d/tree/a");
    ASSERT_TRUE(a);
    ASSERT_TRUE(disk.remove_at(*a, "file", RemoveAs::File));
    auto tree = disk.open_directory("/d/tree");
    ASSERT_TRUE(tree);
    ASSERT_TRUE(disk.remove_at(*tree, "empty", RemoveAs::EmptyDirectory));
    // Only a is flushed, so after power loss a/file stays removed while tree/empty, removed
    // through the unflushed tree, comes back.
    ASSERT_TRUE(disk.sync(*a));
  }
  disk.power_loss();
  EXPECT_EQ(disk.describe_tree("/d"), "tree/\ntree/a/\ntree/empty/\n");

  {
    ScopedEnv scoped(disk);
    ASSERT_TRUE(remove_directory_tree("/d/tree"));
    // Flushing /d makes the removal of tree from /d durable, so after power loss nothing under /d
    // is left.
    ASSERT_TRUE(env().sync_directory("/d"));
  }
  disk.power_loss();
  EXPECT_EQ(disk.describe_tree("/d"), "");
}

TEST(FaultEnv, StopsEveryChangeAfterTheKthChangingCall) {
  TempDir dir;
  FaultEnv fault;
  ScopedEnv scoped(fault);
  // After two changing calls, every later change is refused with "simulated crash" and touches
  // nothing on disk.
  fault.stop_after_changing_calls(2);

  EXPECT_TRUE(env().create_directory(dir / "one"));
  EXPECT_TRUE(env().create_directory(dir / "two"));
  auto third = env().create_directory(dir / "three");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "simulated crash");
  EXPECT_TRUE(fault.stopped());
  EXPECT_FALSE(fs::exists(dir / "three"));
  // The rename is refused as well: once stopped, the FaultEnv stays stopped.
  EXPECT_FALSE(env().rename(dir / "one", dir / "renamed"));
  EXPECT_TRUE(fs::exists(dir / "one"));
  // Reads still see the disk as the crash left it.
  EXPECT_TRUE(path_exists(dir / "two"));
}

TEST(FaultEnv, FailsOnlyTheKthChangingCall) {
  TempDir dir;
  FaultEnv fault;
  ScopedEnv scoped(fault);
  // Only the second changing call fails, with the given error; the calls before and after it go
  // through.
  fault.fail_changing_call(2, testing::os_error(EACCES));

  EXPECT_TRUE(env().create_directory(dir / "one"));
  auto second = env().create_directory(dir / "two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), testing::os_error(EACCES));
  EXPECT_FALSE(fs::exists(dir / "two"));
  EXPECT_TRUE(env().create_directory(dir / "three"));
  // The failed call counts too: 3 changing calls were made, and none of them stopped the
  // environment.
  EXPECT_EQ(fault.changing_calls(), 3);
  EXPECT_FALSE(fault.stopped());
}

TEST(FaultEnv, FailsMatchingCallsTheGivenNumberOfTimesAndRecordsSleeps) {
  TempDir dir;
  FaultEnv fault;
  ScopedEnv scoped(fault);
  // The last argument limits the fault to one matching call, and the path part "target" leaves
  // "other" untouched.
  fault.fail_call(EnvCall::CreateDirectory, testing::os_error(EACCES), "target", 1);

  EXPECT_TRUE(env().create_directory(dir / "other"));
  EXPECT_FALSE(env().create_directory(dir / "target"));
  EXPECT_TRUE(env().create_directory(dir / "target"));

  env().sleep_for(std::chrono::hours(1));
  // sleeps() holds every duration that was asked for, in nanoseconds.
  EXPECT_EQ(fault.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::hours(1)});
}

}  // namespace
}  // namespace orvel
