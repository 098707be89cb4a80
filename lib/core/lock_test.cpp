/*
 * Checks lock_installation on POSIX: it creates an empty lock file, leaves existing contents
 * alone, and excludes a second lock while the first is held, whether in this process or in a
 * forked child. The child reports one byte over a pipe, 'L' or 'F', then pauses while holding the
 * lock until the parent kills it. Open and lock failures are injected through a FaultEnv installed
 * by ScopedEnv.
 */
#include "core/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::EnvCall;
using testing::FaultEnv;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

// Expected when the lock call fails with EAGAIN, which lock_installation reports as would-block.
constexpr const char* kWouldBlockMessage =
    "Cannot lock installation (another updater may be running): lock acquisition failed because the operation would "
    "block";
// Expected for any other lock failure, such as ENOLCK or EACCES.
constexpr const char* kIoErrorMessage =
    "Cannot lock installation (another updater may be running): lock acquisition failed due to I/O error";

TEST(LockInstallation, CreatesAnEmptyLockFile) {
  TempDir root;
  auto lock = lock_installation(root.path());
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(read_test_file(root / ".orvel-updater.lock"), "");
}

TEST(LockInstallation, LeavesExistingContentsUnchanged) {
  TempDir root;
  // The explicit length of 18 keeps the embedded NUL and the 0xff byte, which a C-string
  // constructor would cut off at the NUL.
  const std::string contents("pid 1234\n\0\xff binary", 18);
  write_test_file(root / ".orvel-updater.lock", contents);
  {
    auto lock = lock_installation(root.path());
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(read_test_file(root / ".orvel-updater.lock"), contents);
  }
  // Checked again after the lock is destroyed, so releasing it does not write to the file either.
  EXPECT_EQ(read_test_file(root / ".orvel-updater.lock"), contents);
}

TEST(LockInstallation, IsExclusiveWhileHeldAndFreeOnceReleased) {
  TempDir root;
  std::optional<InstallationLock> first;
  {
    auto taken = lock_installation(root.path());
    ASSERT_TRUE(taken) << taken.error().text();
    // The optional lets the lock outlive this block and be released at a chosen point by reset().
    first.emplace(std::move(*taken));
  }
  auto second = lock_installation(root.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Other);
  EXPECT_EQ(second.error().text(), kWouldBlockMessage);

  // Closing the handle frees the lock, so the next attempt succeeds.
  first.reset();
  EXPECT_TRUE(lock_installation(root.path()));
}

// Reads one byte from `fd`; false on end of file or error.
bool read_byte(int fd, char& byte) {
  // A read interrupted by a signal is retried; a count of zero means the child closed its end
  // without writing.
  for (;;) {
    const ssize_t count = ::read(fd, &byte, 1);
    if (count == 1) return true;
    if (count < 0 && errno == EINTR) continue;
    return false;
  }
}

TEST(LockInstallation, ExcludesAnotherProcessUntilItIsKilled) {
  TempDir root;
  const fs::path lock_file = root / ".orvel-updater.lock";
  write_test_file(lock_file, "left by an earlier run");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    auto lock = lock_installation(root.path());
    const char outcome = lock ? 'L' : 'F';
    (void)!::write(report[1], &outcome, 1);
    for (;;) ::pause();  // hold the lock until killed
  }
  ::close(report[1]);
  char outcome = 0;
  const bool reported = read_byte(report[0], outcome);
  ::close(report[0]);
  // The child is killed and reaped before failing, so no process is left holding the lock.
  if (!reported || outcome != 'L') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the child did not take the lock";
  }

  auto blocked = lock_installation(root.path());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), kWouldBlockMessage);

  // SIGKILL runs none of the child's code, so only the kernel releases the lock.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto after = lock_installation(root.path());
  EXPECT_TRUE(after) << after.error().text();
  // Neither process truncated or rewrote the file.
  EXPECT_EQ(read_test_file(lock_file), "left by an earlier run");
}

TEST(LockInstallation, ReturnsAnOpenErrorWithoutThePrefix) {
  TempDir root;
  {
    FaultEnv fault;
    ScopedEnv scoped(fault);
    // The fault is tied to the lock file's name, so only that open fails.
    fault.fail_call(EnvCall::OpenFile, testing::os_error(EACCES), ".orvel-updater.lock");
    auto lock = lock_installation(root.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), testing::os_error(EACCES));
  }
  // Without faults, opening inside a missing root fails with ENOENT, which is returned without the
  // prefix.
  auto missing_root = lock_installation(root / "missing");
  ASSERT_FALSE(missing_root);
  EXPECT_EQ(missing_root.error(), testing::os_error(ENOENT));
}

TEST(LockInstallation, NamesTheReasonALockCallFailed) {
  struct Case {
    Error injected;
    const char* message;
  };
  const Case cases[] = {
      {testing::os_error(EAGAIN), kWouldBlockMessage},
      {testing::os_error(ENOLCK), kIoErrorMessage},
      {testing::os_error(EACCES), kIoErrorMessage},
  };
  // Each case gets a fresh directory and FaultEnv, so no lock or fault carries over between cases.
  for (const Case& c : cases) {
    TempDir root;
    FaultEnv fault;
    ScopedEnv scoped(fault);
    fault.fail_call(EnvCall::Lock, c.injected);
    auto lock = lock_installation(root.path());
    ASSERT_FALSE(lock) << c.injected.text();
    EXPECT_EQ(lock.error().kind(), ErrorKind::Other);
    EXPECT_EQ(lock.error().text(), c.message);
    // The system error code is not kept; only the reason text is.
    EXPECT_EQ(lock.error().os_code(), 0);
    // The file is opened, and so created, before the lock is tried, and it stays after the lock
    // fails.
    EXPECT_TRUE(fs::exists(root / ".orvel-updater.lock"));
  }
}

}  // namespace
}  // namespace orvel
