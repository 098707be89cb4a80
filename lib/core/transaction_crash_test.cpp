// Crash consistency of the install transaction: whatever stops an update (a
// crash at any changing call, a failing call, a killed process), the live
// directory is wholly the old tree or wholly the new one, and the next run's
// recovery settles the rest without a person.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/transaction.h"
#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::describe_tree;
using testing::FaultEnv;
using testing::TempDir;
using testing::write_test_file;

constexpr std::string_view kModule = "Orvel_Node";
constexpr std::string_view kNewVersion = "2.0.0";

enum class LiveBefore { Absent, Present };

// One module with an old live tree (or none) and a complete staged tree.
class UpdateScene {
 public:
  explicit UpdateScene(LiveBefore live_before) {
    if (live_before == LiveBefore::Present) {
      write_test_file(live() / "Orvel_Node.exe", "old executable");
      write_test_file(live() / "conf" / "node.ini", "old settings");
      write_test_file(live() / "only-in-old.txt", "removed by the update");
    }
    old_root_ = describe_tree(root_.path());

    auto installation = Installation::open(root_.path(), kModule);
    auto staging = installation ? installation->prepare_staging() : Result<Path>(fail(installation.error()));
    if (!staging) throw std::runtime_error(staging.error().text());
    write_test_file(*staging / "Orvel_Node.exe", "new executable");
    write_test_file(*staging / "conf" / "node.ini", "new settings");
    write_test_file(*staging / "lib" / "deep" / "a.dll", "new library");

    TempDir reference;
    fs::copy(*staging, reference / kModule, fs::copy_options::recursive);
    new_root_ = describe_tree(reference.path());
  }

  [[nodiscard]] const Path& root() const { return root_.path(); }
  [[nodiscard]] Path live() const { return root_ / kModule; }
  [[nodiscard]] Path journal() const { return root_ / ".orvel-update-Orvel_Node" / "transaction.json"; }
  [[nodiscard]] std::string tree() const { return describe_tree(root_.path()); }
  [[nodiscard]] const std::string& old_root() const { return old_root_; }
  [[nodiscard]] const std::string& new_root() const { return new_root_; }

 private:
  TempDir root_;
  std::string old_root_;
  std::string new_root_;
};

struct UpdateRun {
  Status install;
  std::optional<Status> finish;  // run only after a successful install

  [[nodiscard]] bool succeeded() const { return install && finish && *finish; }
};

// install, then finish, as the pipeline calls them, under the given Env.
UpdateRun run_update(const UpdateScene& scene, Env& run_env) {
  ScopedEnv scoped(run_env);
  auto installation = Installation::open(scene.root(), kModule);
  if (!installation) return {fail(installation.error()), std::nullopt};
  UpdateRun run{installation->install(kNewVersion), std::nullopt};
  if (run.install) run.finish = installation->finish();
  return run;
}

bool has_stray_temporary_file(const UpdateScene& scene) {
  for (const auto& entry : fs::directory_iterator(scene.journal().parent_path())) {
    if (entry.path().filename().string().starts_with(".tmp")) return true;
  }
  return false;
}

// The next run: recovery with the real file system, then finish when it
// reports a completed installation. Checks the promise after any stop.
void recover_and_check(const UpdateScene& scene, const UpdateRun& run) {
  const bool journal_was_there = fs::exists(scene.journal());
  auto installation = Installation::open(scene.root(), kModule);
  ASSERT_TRUE(installation) << installation.error().text();
  auto recovered = installation->recover();
  ASSERT_TRUE(recovered) << recovered.error().text();
  const bool completed = recovered->has_value();
  if (completed) {
    EXPECT_EQ((*recovered)->version, kNewVersion);
    if (auto finished = installation->finish(); !finished) {
      // A crash inside a journal write can leave its ".tmp" sibling in the
      // transaction directory; finish then defers the cleanup, and the run
      // after it, finding no journal, removes the directory.
      EXPECT_EQ(finished.error().os_code(), ENOTEMPTY) << finished.error().text();
      EXPECT_TRUE(has_stray_temporary_file(scene)) << scene.tree();
      auto again = installation->recover();
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_FALSE(again->has_value());
    }
  }

  // Wholly old or wholly new, and no transaction directory left over.
  const std::string after = scene.tree();
  const bool now_new = after == scene.new_root();
  EXPECT_TRUE(now_new || after == scene.old_root()) << after;
  // Completion is reported exactly when the new tree is live, unless the
  // interrupted finish had already removed the journal.
  if (journal_was_there) {
    EXPECT_EQ(completed, now_new);
  }
  if (completed) {
    EXPECT_TRUE(now_new);
  }
  // An install that reported success has made the new tree live for good; one
  // that reported failure is only completed by recovery.
  if (run.install) {
    EXPECT_TRUE(now_new);
  }
  if (!run.install) {
    EXPECT_EQ(now_new, completed);
  }
}

int changing_calls_of_a_full_update(LiveBefore live_before) {
  UpdateScene scene(live_before);
  FaultEnv counter;
  const UpdateRun run = run_update(scene, counter);
  EXPECT_TRUE(run.succeeded());
  EXPECT_EQ(scene.tree(), scene.new_root());
  return counter.changing_calls();
}

const char* describe(LiveBefore live_before) {
  return live_before == LiveBefore::Present ? "update over a live directory" : "first installation";
}

class CrashSweep : public ::testing::TestWithParam<LiveBefore> {};

TEST_P(CrashSweep, StoppingAtEveryChangingCallLeavesARecoverableState) {
  const int total = changing_calls_of_a_full_update(GetParam());
  ASSERT_GT(total, 0);
  for (int k = 0; k <= total; ++k) {
    SCOPED_TRACE("stopped after " + std::to_string(k) + " of " + std::to_string(total) + " changing calls");
    UpdateScene scene(GetParam());
    FaultEnv crash;
    crash.stop_after_changing_calls(k);
    const UpdateRun run = run_update(scene, crash);
    EXPECT_EQ(crash.stopped(), k < total);
    recover_and_check(scene, run);
  }
  std::cout << "[ crash sweep ] " << describe(GetParam()) << ": " << total + 1 << " stop points\n";
}

TEST_P(CrashSweep, FailingEachChangingCallLeavesARecoverableState) {
  const int total = changing_calls_of_a_full_update(GetParam());
  // I/O errors are never retried; access denied is retried by renames (and
  // then tolerated) but fails every other call.
  const Error errors[] = {testing::os_error(EIO), testing::os_error(EACCES)};
  int points = 0;
  int tolerated = 0;
  for (const Error& error : errors) {
    for (int k = 1; k <= total; ++k) {
      SCOPED_TRACE("changing call " + std::to_string(k) + " fails with " + error.text());
      UpdateScene scene(GetParam());
      FaultEnv faults;
      faults.fail_changing_call(k, error);
      const UpdateRun run = run_update(scene, faults);
      ++points;
      if (run.succeeded()) {
        ++tolerated;
        EXPECT_EQ(scene.tree(), scene.new_root());  // success means nothing is left to recover
      }
      recover_and_check(scene, run);
    }
  }
  std::cout << "[ failure sweep ] " << describe(GetParam()) << ": " << points << " failure points, " << tolerated
            << " tolerated\n";
}

INSTANTIATE_TEST_SUITE_P(Transaction, CrashSweep, ::testing::Values(LiveBefore::Present, LiveBefore::Absent),
                         [](const auto& param_info) {
                           return std::string(param_info.param == LiveBefore::Present ? "UpdateOverLive"
                                                                                      : "FirstInstall");
                         });

// ---------------------------------------------------------------------------
// A real process killed with SIGKILL in the middle of install.

enum class KillPoint { FlushingStagedTree, JournalWritten, BackupMoved, Promoted };

// In the child: lets every call through to the real file system, and at the
// chosen point tells the parent over a pipe and waits to be killed.
class SignallingEnv : public EnvWrapper {
 public:
  SignallingEnv(KillPoint point, const Path& root, int signal_fd)
      : EnvWrapper(system_env()), point_(point), root_(root), signal_fd_(signal_fd) {}

  Result<FileHandle> open_file(const Path& path, OpenMode mode) override {
    const bool staged_file = path.native().starts_with((root_ / ".orvel-update-Orvel_Node" / "new").native());
    if (point_ == KillPoint::FlushingStagedTree && mode == OpenMode::WriteExisting && staged_file) wait_for_kill();
    return EnvWrapper::open_file(path, mode);
  }

  Status rename(const Path& from, const Path& to) override {
    Status renamed = EnvWrapper::rename(from, to);
    if (renamed && reached_by(to)) wait_for_kill();
    return renamed;
  }

 private:
  bool reached_by(const Path& rename_target) const {
    switch (point_) {
      case KillPoint::JournalWritten:
        return rename_target.filename() == "transaction.json";
      case KillPoint::BackupMoved:
        return rename_target == root_ / ".orvel-update-Orvel_Node" / "old";
      case KillPoint::Promoted:
        return rename_target == root_ / kModule;
      case KillPoint::FlushingStagedTree:
        break;
    }
    return false;
  }

  [[noreturn]] void wait_for_kill() const {
    const char reached = 'k';
    (void)::write(signal_fd_, &reached, 1);
    for (;;) ::pause();
  }

  KillPoint point_;
  Path root_;
  int signal_fd_;
};

TEST(KilledInstall, TheNextRunSettlesWhatAKilledProcessLeft) {
  struct Case {
    const char* what;
    KillPoint point;
    bool completes;  // the new tree is live; otherwise the old one is back
  };
  const Case cases[] = {
      {"while the staged tree is flushed", KillPoint::FlushingStagedTree, false},
      {"right after the journal is written", KillPoint::JournalWritten, false},
      {"right after the backup move", KillPoint::BackupMoved, false},
      {"right after the promotion", KillPoint::Promoted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateScene scene(LiveBefore::Present);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      SignallingEnv signalling(c.point, scene.root(), pipe_fds[1]);
      ScopedEnv scoped(signalling);
      auto installation = Installation::open(scene.root(), kModule);
      if (installation) (void)installation->install(kNewVersion);
      ::_exit(3);  // never reached the kill point
    }
    ::close(pipe_fds[1]);
    char reached = 0;
    const ssize_t got = ::read(pipe_fds[0], &reached, 1);
    ::close(pipe_fds[0]);
    ::kill(child, SIGKILL);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_EQ(got, 1) << "the child ended before reaching the kill point";
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL);

    auto installation = Installation::open(scene.root(), kModule);
    ASSERT_TRUE(installation) << installation.error().text();
    auto recovered = installation->recover();
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(recovered->has_value(), c.completes);
    if (c.completes) {
      EXPECT_EQ((*recovered)->version, kNewVersion);
      ASSERT_TRUE(installation->finish());
    }
    EXPECT_EQ(scene.tree(), c.completes ? scene.new_root() : scene.old_root());
  }
}

}  // namespace
}  // namespace orvel
