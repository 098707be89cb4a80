// What only Windows does to the file-tree primitives: another process holding
// a directory refuses its move until it lets go, and files carry a temporary
// mark. The other process is this test program started again
// (testing/child_process_windows.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error_windows.h"
#include "core/file_tree.h"
#include "testing/child_process_windows.h"
#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

// Far more than a process needs to start or to answer, even under Wine on a
// busy machine.
constexpr std::chrono::seconds kChildLimit{60};

std::string current_test_name() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test->test_suite_name()) + "." + test->name();
}

// ---------------------------------------------------------------------------
// rename_with_retry against another process

enum class Holder {
  // A program whose working directory is the directory, as a module's own
  // program often is: its handle does not share deletion.
  WorkingDirectory,
  // A program with a file inside the directory open.
  OpenFileInside,
};

struct HolderCase {
  const char* name;
  Holder holder;
  WindowsErrorCode refusal;  // what the first move meets
};

// The child's part: holds `held`, says so, and lets go when the parent says.
void hold_directory(const fs::path& held, Holder holder) {
  const fs::path previous_directory = fs::current_path();
  bool holding = false;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (holder == Holder::WorkingDirectory) {
    holding = ::SetCurrentDirectoryW(held.c_str()) != 0;
  } else {
    file = ::CreateFileW((held / "data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    holding = file != INVALID_HANDLE_VALUE;
  }
  testing::report_to_parent(holding ? "holding" : last_windows_error().text());
  EXPECT_TRUE(testing::wait_for_parent(kChildLimit));
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  fs::current_path(previous_directory);
}

// Notes the refused renames, and lets the child go once the first attempt
// has met its hold: the next attempt, a retry pause later, finds the
// directory free. Sleeps are real.
class RenameAttempts : public EnvWrapper {
 public:
  RenameAttempts(Env& target, testing::ChildProcess& holder) : EnvWrapper(target), holder_(holder) {}
  Status rename(const Path& from, const Path& to) override {
    Status renamed = EnvWrapper::rename(from, to);
    if (!renamed) refusals.push_back(renamed.error());
    if (!released_) holder_.signal();
    released_ = true;
    return renamed;
  }
  std::vector<Error> refusals;

 private:
  testing::ChildProcess& holder_;
  bool released_ = false;
};

class RenameAgainstAnotherProcess : public ::testing::TestWithParam<HolderCase> {};

TEST_P(RenameAgainstAnotherProcess, IsRetriedUntilTheHolderLetsGo) {
  const HolderCase& c = GetParam();
  if (const auto directory = testing::child_directory()) {
    hold_directory(*directory / "held", c.holder);
    return;
  }
  TempDir dir;
  write_test_file(dir / "held" / "data.bin", "module data");
  testing::ChildProcess child(current_test_name(), dir.path());
  ASSERT_EQ(child.wait_for_report(kChildLimit), "holding");

  RenameAttempts renames(system_env(), child);
  Status moved;
  {
    ScopedEnv scoped(renames);
    moved = rename_with_retry(dir / "held", dir / "moved");
  }
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(read_test_file(dir / "moved" / "data.bin"), "module data");
  EXPECT_EQ(child.wait_for_exit(kChildLimit), 0u);
  if (renames.refusals.empty() && c.holder == Holder::OpenFileInside) {
    GTEST_SKIP() << "this system moves a directory with a file inside open (Wine does; Windows refuses)";
  }
  ASSERT_FALSE(renames.refusals.empty()) << "the first move went through while the child held the directory";
  EXPECT_EQ(renames.refusals.front(), windows_error(c.refusal));
}

INSTANTIATE_TEST_SUITE_P(Holders, RenameAgainstAnotherProcess,
                         ::testing::Values(HolderCase{"WorkingDirectory", Holder::WorkingDirectory,
                                                      ERROR_SHARING_VIOLATION},
                                           HolderCase{"OpenFileInside", Holder::OpenFileInside, ERROR_ACCESS_DENIED}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The temporary mark of durable writes

bool marked_temporary(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_TEMPORARY) != 0;
}

// Wine takes the mark and forgets it.
bool file_system_keeps_the_mark(const fs::path& directory) {
  const fs::path probe = directory / "probe";
  const HANDLE file =
      ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  const bool kept = marked_temporary(probe);
  fs::remove(probe);
  return kept;
}

// Notes, just before each call on the temporary file, whether the system has
// it marked.
class MarkWatch : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  Status set_temporary(const Path& p, bool t) override {
    note(t ? "mark" : "clear mark", p);
    return EnvWrapper::set_temporary(p, t);
  }
  Status rename(const Path& a, const Path& b) override {
    note("rename", a);
    return EnvWrapper::rename(a, b);
  }
  Status remove_file(const Path& p) override {
    note("remove", p);
    return EnvWrapper::remove_file(p);
  }
  std::vector<std::pair<std::string, bool>> seen;  // the call, and whether the file was marked

 private:
  void note(const char* call, const Path& path) { seen.emplace_back(call, marked_temporary(path)); }
};

TEST(DurableWriteOnWindows, TheReplacedFileCarriesNoAttribute) {
  TempDir dir;
  write_test_file(dir / "config.json", "old");
  ASSERT_TRUE(write_file_durably(dir / "config.json", "new"));
  EXPECT_EQ(read_test_file(dir / "config.json"), "new");
  const DWORD attributes = ::GetFileAttributesW((dir / "config.json").c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  // The file system may add the archive bit on the rename (Wine shows it on
  // every file); nothing else may be set.
  EXPECT_EQ(attributes & ~FILE_ATTRIBUTE_ARCHIVE & ~FILE_ATTRIBUTE_NORMAL, 0u) << std::hex << attributes;
}

TEST(DurableWriteOnWindows, TheTemporaryFileIsMarkedExceptUnderTheDestinationsName) {
  TempDir dir;
  if (!file_system_keeps_the_mark(dir.path())) GTEST_SKIP() << "this file system does not keep the temporary mark";
  {
    MarkWatch watch(system_env());
    ScopedEnv scoped(watch);
    ASSERT_TRUE(write_file_durably(dir / "config.json", "new"));
    using Seen = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(watch.seen, (Seen{{"clear mark", true}, {"rename", false}}));
  }
  {
    testing::FaultEnv faults;
    faults.fail_call(testing::EnvCall::Rename, testing::os_error(EACCES));
    MarkWatch watch(faults);
    ScopedEnv scoped(watch);
    ASSERT_FALSE(write_file_durably(dir / "config.json", "newer"));
    using Seen = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(watch.seen, (Seen{{"clear mark", true}, {"rename", false}, {"mark", false}, {"remove", true}}));
  }
  EXPECT_FALSE(marked_temporary(dir / "config.json"));
}

}  // namespace
}  // namespace orvel
