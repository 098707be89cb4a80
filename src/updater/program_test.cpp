/*
 * Tests the updater's start-up pieces one by one, then the whole program in-process. Platform
 * resolution and naming, root detection, README creation, the banner, the identity messages and
 * the shipped run options are each checked on their own. The fault env is installed through
 * ScopedEnv and supplies the current directory, executable path, environment variables, console
 * and injected call failures that the code under test reads. The run_program tests combine these:
 * they place the executable in a temp directory, break one step at a time, and check the exit
 * code, console text and the files left behind.
 */
#include "updater/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"
#include "updater/update_cycle.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::EnvCall;
using testing::FaultEnv;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

// Only the exact lowercase word "default" and values made solely of whitespace are replaced by the
// detected platform; anything else is kept byte for byte, so "Default", "default " and "
// linux_x64" come back unchanged.
TEST(ResolvePlatform, ReplacesOnlyExactDefaultAndBlank) {
  struct Case {
    std::string_view configured;
    std::string_view expected;
  };
  const Case cases[] = {
      {"default", "linux_x64"},   {"", "linux_x64"},        {" \t\r\n", "linux_x64"},
      {"Default", "Default"},     {"DEFAULT", "DEFAULT"},   {" linux_x64", " linux_x64"},
      {"win32_x64", "win32_x64"}, {"default ", "default "},
  };
  for (const Case& c : cases) {
    // The quotes around the configured value make whitespace-only cases readable in a failure
    // message.
    EXPECT_EQ(resolve_platform(c.configured, "linux_x64"), c.expected) << "'" << c.configured << "'";
  }
}

// The table shows x86_64, AMD64 and amd64 all becoming x64, aarch64 becoming arm64, i686 becoming
// x86, Windows becoming win32, and empty strings becoming unknown on both sides of the underscore.
TEST(DetectPlatform, NamesTheSystemAndItsArchitecture) {
  struct Case {
    std::string_view os;
    std::string_view machine;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Linux", "x86_64", "linux_x64"}, {"Windows", "AMD64", "win32_x64"},   {"Linux", "aarch64", "linux_arm64"},
      {"Linux", "i686", "linux_x86"},   {"FreeBSD", "amd64", "freebsd_x64"}, {"", "", "unknown_unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform_name(c.os, c.machine), c.expected) << c.os << " " << c.machine;
#if defined(__linux__) && defined(__x86_64__)
  // Checked only when the compiler targets Linux on x86-64; on other hosts only the pure mapping
  // above is tested.
  EXPECT_EQ(detect_platform(), "linux_x64");
#endif
}

// A project directory and an installation directory side by side; the fault
// env decides where the program "runs" from.
class DetectRootsTest : public ::testing::Test {
 protected:
  // The variable is set to absent so that every root falls back to detection, whatever the real
  // environment holds.
  void SetUp() override {
    fs::create_directories(project_);
    fault_env_.set_environment("rootDataPath", std::nullopt);
  }
  // Both values come from the fault env, so root detection never looks at the real process.
  void run_from(const Path& current, const Path& executable) {
    fault_env_.set_current_directory(current);
    fault_env_.set_executable_path(executable);
  }

  TempDir dir_;
  // Declared after dir_ because members are initialized in declaration order, and this path is
  // built from dir_.
  Path project_ = dir_ / "project";
  FaultEnv fault_env_;
  // Must follow fault_env_, which it refers to; it is destroyed first, so the fault env outlives
  // its installation.
  ScopedEnv scoped_{fault_env_};
};

// With a CMakeLists.txt in the project, an executable in build or build/bin maps to the project.
// Without it, or under a differently named directory such as builder, the root is the executable's
// own directory. A bare executable name with no parent falls back to the current directory,
// project_.
TEST_F(DetectRootsTest, ChoosesTheInstallationRoot) {
  struct Case {
    const char* name;
    bool manifest;
    Path executable;
    Path expected;
  };
  const Case cases[] = {
      {"development tree", true, project_ / "build" / "bin" / "Orvel_Updater", project_},
      {"directly in build", true, project_ / "build" / "Orvel_Updater", project_},
      {"no manifest", false, project_ / "build" / "Orvel_Updater", project_ / "build"},
      {"other build name", true, project_ / "builder" / "Orvel_Updater", project_ / "builder"},
      {"started from elsewhere", true, dir_ / "installed" / "Orvel_Updater", dir_ / "installed"},
      {"no parent", true, "Orvel_Updater", project_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on every pass so the manifest of an earlier case cannot leak into the next one;
    // fs::remove on a missing file simply returns false.
    fs::remove(project_ / "CMakeLists.txt");
    if (c.manifest) write_test_file(project_ / "CMakeLists.txt", "project(x)\n");
    run_from(project_, c.executable);
    auto roots = detect_roots();
    ASSERT_TRUE(roots) << roots.error().text();
    // Without rootDataPath, all three roots are the same directory.
    EXPECT_EQ(roots->install_root, c.expected);
    EXPECT_EQ(roots->data_root, c.expected);
    EXPECT_EQ(roots->config_root, c.expected);
  }
}

// Setting rootDataPath moves only data_root; the install and config roots stay at the executable's
// directory.
TEST_F(DetectRootsTest, DataRootMovesOnlyWithTheVariable) {
  run_from(project_, dir_ / "installed" / "Orvel_Updater");
  // Used as given: not trimmed, not required to exist, relative stays relative.
  for (const std::string& data : {std::string("relative/data "), (dir_ / "data").string()}) {
    // The first value is relative with a trailing space; the second is absolute and never created.
    fault_env_.set_environment("rootDataPath", data);
    auto roots = detect_roots();
    ASSERT_TRUE(roots) << roots.error().text();
    EXPECT_EQ(roots->install_root, dir_ / "installed");
    EXPECT_EQ(roots->config_root, dir_ / "installed");
    EXPECT_EQ(roots->data_root, Path(data));
  }
}

TEST_F(DetectRootsTest, ReturnsTheSystemErrorForCurrentDirectoryOrExecutable) {
  const Error missing(ErrorKind::NotFound, "No such file or directory (os error 2)", 2);
  // The current-directory lookup itself fails; equality on the error covers its kind, text and
  // code, so it must come through unwrapped.
  fault_env_.set_current_directory(fail(missing));
  fault_env_.set_executable_path(project_ / "Orvel_Updater");
  auto roots = detect_roots();
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error(), missing);

  fault_env_.set_current_directory(project_);
  // Same check for the executable lookup, with the current directory restored.
  fault_env_.set_executable_path(fail(missing));
  roots = detect_roots();
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error(), missing);
}

// The first call creates the file with the fixed text and no trailing newline; a second call must
// not overwrite what the user changed.
TEST(EnsureReadme, WritesTheExactTextOnce) {
  TempDir dir;
  ASSERT_TRUE(ensure_readme(dir.path()));
  EXPECT_EQ(read_test_file(dir / "README.txt"), "Visit: https://docs.orvel.example/updater");

  write_test_file(dir / "README.txt", "edited by the user\n");
  ASSERT_TRUE(ensure_readme(dir.path()));
  EXPECT_EQ(read_test_file(dir / "README.txt"), "edited by the user\n");
}

// An existing directory with the file's name counts as present: the call succeeds and leaves the
// directory and its contents in place.
TEST(EnsureReadme, LeavesADirectoryOfThatNameAlone) {
  TempDir dir;
  fs::create_directories(dir / "README.txt" / "inside");
  ASSERT_TRUE(ensure_readme(dir.path()));
  EXPECT_TRUE(fs::is_directory(dir / "README.txt" / "inside"));
}

TEST(EnsureReadme, ReturnsTheWriteError) {
  TempDir dir;
  FaultEnv fault_env;
  ScopedEnv scoped(fault_env);
  const Error denied(ErrorKind::PermissionDenied, "Permission denied (os error 13)", 13);
  // Only the open of README.txt fails, so the error seen must be that open's error, unchanged.
  fault_env.fail_call(EnvCall::OpenFile, denied, "README.txt");
  auto written = ensure_readme(dir.path());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), denied);
}

// The banner goes only to standard output: one empty line, then each logo line prefixed with 23
// spaces, and nothing on standard error.
TEST(PrintBanner, PrintsAnEmptyLineThenTheIndentedLogo) {
  FaultEnv fault_env;
  ScopedEnv scoped(fault_env);
  print_banner();
  const std::string out = fault_env.console_out();

  std::string expected = "\n";
  for (std::string_view line : banner_logo()) expected += std::string(23, ' ') + std::string(line) + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(fault_env.console_err(), "");

  // The logo's shape is pinned: 31 lines, each 54 to 80 characters long, made only of spaces and
  // punctuation, with at least one '@'.
  ASSERT_EQ(banner_logo().size(), 31u);
  for (std::string_view line : banner_logo()) {
    EXPECT_GE(line.size(), 54u) << line;
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_TRUE(std::ranges::all_of(line, [](char c) {
      // The cast to unsigned char is needed because std::ispunct is undefined for negative char
      // values.
      return c == ' ' || std::ispunct(static_cast<unsigned char>(c));
    })) << line;
  }
  EXPECT_TRUE(std::ranges::any_of(banner_logo(), [](std::string_view line) { return line.contains('@'); }));
}

TEST(Identity, MessagesCarryVersionAndPlatform) {
  EXPECT_EQ(version_message(), "Orvel_Updater | v3.11.00");
  // The platform message keeps the "name | " prefix that run_program also puts in front of its
  // errors.
  EXPECT_EQ(platform_message("win32_x64"), "Orvel_Updater | Required platform_arch:win32_x64");
}

TEST(RunOptions, DefaultsOfTheShippedSettings) {
  // An empty second argument yields an empty extra_ca_file.
  const RunOptions options = make_run_options("https://host.example/api/v2/updater-config", "");
  EXPECT_EQ(options.config_url, "https://host.example/api/v2/updater-config");
  // Defaults: up to 5 index attempts with a 5-second pause between them, a minimum archive size of
  // 1'048'576 bytes, and exactly the built-in signing keys.
  EXPECT_EQ(options.index_attempts, 5u);
  EXPECT_EQ(options.index_retry_pause, std::chrono::seconds(5));
  EXPECT_EQ(options.min_archive_bytes, 1'048'576u);
  EXPECT_TRUE(options.extra_ca_file.empty());
  EXPECT_TRUE(std::ranges::equal(options.trusted_keys, signing::built_in_keys()));
}

TEST(RunPaths, ConfigurationStaysWithTheInstallationAndLogsMoveWithData) {
  // Here the install and config roots are both /inst, so the configuration and trust files land
  // under /inst/configs, while the log and the second configuration path follow the data root.
  const RunPaths paths = run_paths({.install_root = "/inst", .data_root = "/data", .config_root = "/inst"});
  EXPECT_EQ(paths.config_path, Path("/inst/configs/Orvel_Updater_Config.json"));
  EXPECT_EQ(paths.log_path, Path("/data/logs/Orvel_Updater_Log.txt"));
  EXPECT_EQ(paths.second_config_path, Path("/data/configs/Orvel_Updater_Config.json"));
  EXPECT_EQ(paths.trust_path, Path("/inst/configs/Orvel_Updater_Trust.json"));
}

// The whole program in-process: the fault env places the executable in a
// temp directory, so that directory is the installation root.
TEST(RunProgram, SeparateDataRootGetsOnlyTheLog) {
  TempDir dir;
  const Path install = dir / "install";
  FaultEnv fault_env;
  ScopedEnv scoped(fault_env);
  fault_env.set_current_directory(dir.path());
  fault_env.set_executable_path(install / "Orvel_Updater");
  fault_env.set_environment("rootDataPath", (dir / "data").string());
  // Unset so that the log size limit comes from defaults rather than the real environment.
  fault_env.set_environment("maxLogSizeMB", std::nullopt);

  // Nothing listens on the endpoint: the run gets as far as the package index.
  ASSERT_EQ(run_program(make_run_options("https://127.0.0.1:9/api/v2/updater-config", "")), 1);
  EXPECT_TRUE(fault_env.console_err().starts_with("Orvel_Updater | Failed to get package index after retries: "))
      << fault_env.console_err();
  EXPECT_EQ(read_test_file(install / "README.txt"), "Visit: https://docs.orvel.example/updater");
  // The lock file, README and configuration all belong to the installation root, not the data
  // root.
  EXPECT_TRUE(fs::is_regular_file(install / ".orvel-updater.lock"));
  EXPECT_TRUE(fs::is_regular_file(install / "configs" / "Orvel_Updater_Config.json"));
  // The log is under the data root and begins with the version line at INFO level.
  EXPECT_NE(read_test_file(dir / "data" / "logs" / "Orvel_Updater_Log.txt")
                .find("] [INFO] Orvel_Updater - Orvel_Updater | v3.11.00\n"),
            std::string::npos);
  // The data root gets only the logs directory, and the install root gets no logs of its own.
  EXPECT_FALSE(fs::exists(dir / "data" / "configs"));
  EXPECT_FALSE(fs::exists(install / "logs"));
  EXPECT_FALSE(fs::exists(dir / "data" / "README.txt"));
}

// Each case breaks one step of start-up. The run must return 1, print exactly the prefixed error
// on standard error, and still have printed the banner first.
TEST(RunProgram, PrintsTheErrorWithThePrefixAndFails) {
  struct Case {
    const char* name;
    void (*break_run)(FaultEnv&, const Path& dir);
    std::string expected_err;
  };
  const Case cases[] = {
      {"current directory",
       [](FaultEnv& env, const Path&) {
         env.set_current_directory(fail(ErrorKind::NotFound, "No such file or directory (os error 2)"));
       },
       "Orvel_Updater | No such file or directory (os error 2)\n"},
      {"installation root",
       [](FaultEnv& env, const Path&) {
         env.fail_call(EnvCall::CreateDirectory, Error(ErrorKind::PermissionDenied, "Permission denied (os error 13)"),
                       "install");
       },
       "Orvel_Updater | Permission denied (os error 13)\n"},
      {"log directory blocked", [](FaultEnv&, const Path& dir) { write_test_file(dir / "install" / "logs", ""); },
       "Orvel_Updater | " + testing::os_error(EEXIST).text() + "\n"},
      {"error with control characters",
       [](FaultEnv& env, const Path&) {
         env.set_current_directory(fail_other("gone\nOrvel_Updater | \x1b[32mUpdated!\r"));
       },
       R"(Orvel_Updater | gone\nOrvel_Updater | \u{1b}[32mUpdated!\r)"
       "\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own subdirectory, so files left by one case cannot change another.
    const Path root = dir / c.name;
    fs::create_directories(root);
    // A fresh fault env per case, so injected faults and captured console text do not carry over.
    FaultEnv fault_env;
    ScopedEnv scoped(fault_env);
    fault_env.set_current_directory(root);
    fault_env.set_executable_path(root / "install" / "Orvel_Updater");
    fault_env.set_environment("rootDataPath", std::nullopt);
    c.break_run(fault_env, root);
    EXPECT_EQ(run_program(make_run_options("https://127.0.0.1:9/api/v2/updater-config", "")), 1);
    EXPECT_EQ(fault_env.console_err(), c.expected_err);
    // The banner is printed before any step that can fail.
    EXPECT_TRUE(fault_env.console_out().starts_with("\n" + std::string(23, ' ') + std::string(banner_logo()[0])));
  }
}

}  // namespace
}  // namespace orvel
