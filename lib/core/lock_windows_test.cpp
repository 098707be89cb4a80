// The installation lock against another process. The test program starts
// itself again to be that process (testing/child_process_windows.h).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/lock.h"
#include "testing/child_process_windows.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

constexpr const char* kWouldBlockMessage =
    "Cannot lock installation (another updater may be running): lock acquisition failed because the operation would "
    "block";
// Far more than a process needs to start, even under Wine on a busy machine.
constexpr std::chrono::seconds kChildStartLimit{60};

std::string current_test_name() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test->test_suite_name()) + "." + test->name();
}

// The child's part: takes the lock, says how that went and holds the lock
// until it is ended.
void hold_the_lock(const fs::path& directory) {
  auto lock = lock_installation(directory / "install");
  testing::report_to_parent(lock ? "locked" : lock.error().text());
  if (lock) system_env().sleep_for(std::chrono::minutes(2));
}

TEST(LockInstallationAcrossProcesses, ExcludesAnotherProcessUntilItIsKilled) {
  if (const auto directory = testing::child_directory()) {
    hold_the_lock(*directory);
    return;
  }

  TempDir dir;
  const fs::path lock_file = dir / "install" / ".orvel-updater.lock";
  write_test_file(lock_file, "left by an earlier run");
  testing::ChildProcess child(current_test_name(), dir.path());
  ASSERT_EQ(child.wait_for_report(kChildStartLimit), "locked");

  auto blocked = lock_installation(dir / "install");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Other);
  EXPECT_EQ(blocked.error().text(), kWouldBlockMessage);

  // Nothing of the child's runs after this: the system alone lets go.
  child.kill();
  auto after = lock_installation(dir / "install");
  EXPECT_TRUE(after) << after.error().text();
  EXPECT_EQ(read_test_file(lock_file), "left by an earlier run");
}

}  // namespace
}  // namespace orvel
