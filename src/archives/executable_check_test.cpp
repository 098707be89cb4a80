/*
 * Tests the ".exe" suffix rule and runs check_module_executable over a table of staged layouts on
 * "linux_x64". Each case checks pass or fail and, on failure, the error naming the expected path.
 */
#include "archives/executable_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace orvel {
namespace {

using testing::TempDir;
using testing::write_test_file;

TEST(ExecutableName, WindowsPlatformsAddExe) {
  EXPECT_EQ(executable_name("Orvel_Node", "win32_x64"), "Orvel_Node.exe");
  EXPECT_EQ(executable_name("Orvel_Node", "linux_x64"), "Orvel_Node");
  // The match is on the whole prefix "win32_", so "win32" alone gets no suffix.
  EXPECT_EQ(executable_name("Orvel_Node", "win32_"), "Orvel_Node.exe");
  EXPECT_EQ(executable_name("Orvel_Node", "win32"), "Orvel_Node");
}

struct ExecutableCase {
  const char* name;
  const char* module;
  void (*arrange)(const std::filesystem::path& staging);
  bool passes;
};

// Each case builds its layout in a fresh directory. A nested copy, an empty file or a directory of
// the right name does not pass, and an unchecked module passes with nothing staged.
const ExecutableCase kCases[] = {
    {"present", "Orvel_Server", [](const auto& s) { write_test_file(s / "Orvel_Server", "#!"); }, true},
    {"missing", "Orvel_Server", [](const auto& s) { write_test_file(s / "other", "x"); }, false},
    {"empty", "Orvel_Node", [](const auto& s) { write_test_file(s / "Orvel_Node", ""); }, false},
    {"directory", "Orvel_Node", [](const auto& s) { std::filesystem::create_directories(s / "Orvel_Node"); }, false},
    {"nested only", "Orvel_Node", [](const auto& s) { write_test_file(s / "bin" / "Orvel_Node", "x"); }, false},
    {"other module unchecked", "Orvel_Tools", [](const auto&) {}, true},
};

TEST(CheckModuleExecutable, Cases) {
  for (const auto& c : kCases) {
    TempDir dir;
    c.arrange(dir.path());
    auto result = check_module_executable(c.module, "linux_x64", dir.path());
    EXPECT_EQ(result.has_value(), c.passes) << c.name;
    if (!c.passes) {
      // The expected path is the bare module name, because the platform is not Windows.
      EXPECT_EQ(result.error().text(), "Archive is missing its executable: " + (dir.path() / c.module).string())
          << c.name;
    }
  }
}

}  // namespace
}  // namespace orvel
