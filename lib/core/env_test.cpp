#include "core/env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::EnvCall;
using testing::FaultEnv;
using testing::TempDir;
using testing::write_test_file;

TEST(CreateDirectoryWithParents, CreatesMissingLevelsAndAcceptsExistingOnes) {
  TempDir dir;
  const fs::path deep = dir / "a/b/c";
  ASSERT_TRUE(create_directory_with_parents(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(create_directory_with_parents(deep));
  EXPECT_TRUE(create_directory_with_parents(dir / "a/b/c/"));

  write_test_file(dir / "blocker", "");
  auto blocked = create_directory_with_parents(dir / "blocker/inner");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::AlreadyExists);
}

TEST(RemoveDirectoryTree, RemovesLinksAsLinksWithoutEnteringTheirTargets) {
  TempDir dir;
  write_test_file(dir / "outside/keep.txt", "keep");
  write_test_file(dir / "tree/a/b/file", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/link-to-outside");
  fs::create_symlink(dir / "outside/keep.txt", dir / "tree/file-link");

  ASSERT_TRUE(remove_directory_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(testing::read_test_file(dir / "outside/keep.txt"), "keep");
}

TEST(FaultEnv, StopsEveryChangeAfterTheKthChangingCall) {
  TempDir dir;
  FaultEnv fault;
  ScopedEnv scoped(fault);
  fault.stop_after_changing_calls(2);

  EXPECT_TRUE(env().create_directory(dir / "one"));
  EXPECT_TRUE(env().create_directory(dir / "two"));
  auto third = env().create_directory(dir / "three");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "simulated crash");
  EXPECT_TRUE(fault.stopped());
  EXPECT_FALSE(fs::exists(dir / "three"));
  EXPECT_FALSE(env().rename(dir / "one", dir / "renamed"));
  EXPECT_TRUE(fs::exists(dir / "one"));
  // Reads still see the disk as the crash left it.
  EXPECT_TRUE(path_exists(dir / "two"));
}

TEST(FaultEnv, FailsOnlyTheKthChangingCall) {
  TempDir dir;
  FaultEnv fault;
  ScopedEnv scoped(fault);
  fault.fail_changing_call(2, testing::os_error(EACCES));

  EXPECT_TRUE(env().create_directory(dir / "one"));
  auto second = env().create_directory(dir / "two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), testing::os_error(EACCES));
  EXPECT_FALSE(fs::exists(dir / "two"));
  EXPECT_TRUE(env().create_directory(dir / "three"));
  EXPECT_EQ(fault.changing_calls(), 3);
  EXPECT_FALSE(fault.stopped());
}

TEST(FaultEnv, FailsMatchingCallsTheGivenNumberOfTimesAndRecordsSleeps) {
  TempDir dir;
  FaultEnv fault;
  ScopedEnv scoped(fault);
  fault.fail_call(EnvCall::CreateDirectory, testing::os_error(EACCES), "target", 1);

  EXPECT_TRUE(env().create_directory(dir / "other"));
  EXPECT_FALSE(env().create_directory(dir / "target"));
  EXPECT_TRUE(env().create_directory(dir / "target"));

  env().sleep_for(std::chrono::hours(1));
  EXPECT_EQ(fault.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::hours(1)});
}

}  // namespace
}  // namespace orvel
