// The Windows program as an operator runs it, under Wine on this machine:
// releases for "win32_x64" made by the publisher, served by nginx over HTTPS
// on loopback, and the cross-built test program started in its own
// installation directory. The Windows build is named by
// ORVEL_WINDOWS_BUILD_DIR and its Wine prefix by ORVEL_WINE_PREFIX; the test
// is skipped when they are not given (scripts/test.sh gives them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvel_publish/publisher.h"
#include "signing/signing.h"
#include "testing/nginx_server.h"
#include "testing/temp_dir.h"
#include "testing/test_helpers.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::describe_messages;
using testing::hashed_tree_listing;
using testing::names_in;
using testing::NginxServer;
using testing::read_test_file;
using testing::same_tree;
using testing::TempDir;
using testing::write_test_file;

// The name the test build is copied under in the installation root, and the program Wine is asked
// to start.
constexpr std::string_view kProgramName = "Orvel_Updater.exe";
// Every release is published for this platform, and the program's identity line names it.
constexpr std::string_view kPlatform = "win32_x64";
// A run under Wine that takes longer than this has hung.
constexpr auto kRunTimeLimit = 180s;

// An unset variable gives an empty string, which SetUp treats as not given.
std::string environment_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Wine shows the machine's root as drive Z:.
std::string windows_path(const fs::path& path) {
  // Prefixes Z: and turns each slash into a backslash, so /tmp/a/b becomes Z:\tmp\a\b. Files
  // handed to the program through its environment use this form.
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// exit_code stays -1 when the process did not exit normally, for example after SIGKILL.
struct RunResult {
  int exit_code = -1;
  bool killed = false;
  std::string out;
  std::string err;
  std::vector<std::string> messages;  // this run's log lines, "LEVEL message"
};

// Each test gets a temporary directory with a site served by nginx, an installation directory
// holding a copy of the Windows build, and, after sign_releases, a release key. logged_before_
// separates one run's log lines from those of earlier runs.
class WineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string build_dir = environment_or_empty("ORVEL_WINDOWS_BUILD_DIR");
    wine_prefix_ = environment_or_empty("ORVEL_WINE_PREFIX");
    if (build_dir.empty() || wine_prefix_.empty()) {
      GTEST_SKIP() << "set ORVEL_WINDOWS_BUILD_DIR and ORVEL_WINE_PREFIX to run the Windows program under Wine";
    }
    ASSERT_TRUE(fs::exists(fs::path(build_dir) / "Orvel_Updater_testbuild.exe")) << build_dir;
    // Skipped rather than failed, like the missing-variable case.
    if (NginxServer::find_program().empty()) GTEST_SKIP() << "nginx is not installed";
    server_.emplace(dir_ / "nginx", site_);
    ASSERT_TRUE(server_->running()) << server_->start_error();
    // Wine's TLS does not match an address against a certificate's IP names.
    base_url_ = "https://localhost:" + std::to_string(server_->port()) + "/";
    fs::create_directories(install_);
    // Copied under the operator's program name, so that name is what shows in the root listing.
    fs::copy_file(fs::path(build_dir) / "Orvel_Updater_testbuild.exe", install_ / kProgramName);
  }

  // A module build directory: its Windows executable, a file every version
  // has, and an incompressible payload.
  fs::path make_module(const std::string& module, const std::string& version, std::size_t payload_bytes) {
    // Keyed by version and then module, so two versions of a module can exist side by side.
    const fs::path dir = dir_ / "modules" / version / module;
    // The text names module and version, so every version's tree differs from the others.
    write_test_file(dir / (module + ".exe"), "MZ " + module + " " + version + "\n");
    write_test_file(dir / "VERSION.txt", module + " version " + version + "\n");
    // Seeded by module and version, so payloads differ and resist compression; the default 1u <<
    // 21 is 2 MiB.
    write_test_file(dir / "data" / "payload.bin", testing::incompressible_bytes(module + version, payload_bytes));
    return dir;
  }

  // Publishes both modules at `version`, signed when the test has made a
  // release key.
  std::pair<fs::path, fs::path> publish_both(const std::string& version, std::size_t payload_bytes = 1u << 21) {
    std::pair<fs::path, fs::path> dirs{make_module("Orvel_Node", version, payload_bytes),
                                       make_module("Orvel_Server", version, payload_bytes)};
    // release_key_ stays empty until sign_releases, so releases published before it are unsigned.
    auto published = publish::publish({.base_url = base_url_,
                                       .out_dir = site_,
                                       .version = version,
                                       .platform = std::string(kPlatform),
                                       .module_dirs = {dirs.first, dirs.second},
                                       .signing_key = release_key_});
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE(published) << published.error().text();
    return dirs;
  }

  // From here on releases are signed with a new key, and runs trust it.
  void sign_releases() {
    auto key = signing::generate_private_key();
    ASSERT_TRUE(key) << key.error().text();
    release_key_ = *key;
    // start_updater points the program at this file through ORVEL_TEST_TRUSTED_KEYS once a key
    // exists.
    write_test_file(dir_ / "release-key.pub.pem", signing::public_key_pem(key->public_key));
  }

  std::string current_version(const std::string& module) const {
    // Reads the configuration the program saved; parsing throws if the file is missing or broken.
    const auto config = nlohmann::json::parse(read_test_file(install_ / "configs" / "Orvel_Updater_Config.json"));
    return config.at("modules").at(module).at("currentVersion").get<std::string>();
  }

  fs::path log_file() const { return install_ / "logs" / "Orvel_Updater_Log.txt"; }

  // Starts the program under Wine in its installation directory, with no
  // standard input and a clean environment that points it at the server.
  pid_t start_updater() {
    // The run number names this run's output files, so output from earlier runs is kept.
    ++runs_;
    // Lines already logged belong to earlier runs, and collect skips them.
    logged_before_ = testing::logged(log_file()).size();
    const fs::path out = dir_ / ("run-" + std::to_string(runs_) + ".out");
    const fs::path err = dir_ / ("run-" + std::to_string(runs_) + ".err");
    std::vector<std::string> arguments = {"wine", std::string(kProgramName)};
    // The program inherits no other variable. WINEDEBUG=-all silences Wine's debug output so err
    // holds only the program's own text, and the pause of 0 ms removes the wait between index
    // attempts.
    std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_.path().string(),
        "WINEPREFIX=" + wine_prefix_,
        "WINEDEBUG=-all",
        "WINEDLLOVERRIDES=mscoree,mshtml=",
        "ORVEL_TEST_CONFIG_URL=" + base_url_ + "api/v2/updater-config",
        "ORVEL_TEST_CA_FILE=" + windows_path(server_->ca_file()),
        "ORVEL_TEST_INDEX_PAUSE_MS=0",
    };
    // Trust in the release key is handed over only after sign_releases.
    if (release_key_) environment.push_back("ORVEL_TEST_TRUSTED_KEYS=" + windows_path(dir_ / "release-key.pub.pem"));
    // argv and envp point into the strings' buffers, which stay alive in the child until execvpe
    // copies them.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    out_file_ = out;
    err_file_ = err;
    // O_CLOEXEC closes these descriptors on exec, while the copies dup2 makes onto the standard
    // streams do not carry the flag and survive.
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The child exits with 126 if it cannot set up its directory and streams, and with 127 if
    // execvpe returns.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(install_.c_str()) != 0 || ::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
          ::dup2(err_fd, STDERR_FILENO) < 0) {
        ::_exit(126);
      }
      ::execvpe("wine", argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    // The parent has closed its copies; only the child holds the files now.
    return pid;
  }

  // Waits for the run to end on its own, killing it past the time limit.
  RunResult finish(pid_t pid) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeLimit;
    // Polls every 20 ms without blocking, so the deadline can be enforced.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // A nonfatal failure, so collect still gathers the output for the test's messages.
        ADD_FAILURE() << "the run did not end within the time limit";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return collect(status);
  }

  // killed is set only when the process died from SIGKILL.
  RunResult collect(int status) const {
    RunResult result;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    result.out = read_test_file(out_file_);
    result.err = read_test_file(err_file_);
    const auto all = testing::logged(log_file());
    // When there are no new lines, messages stays empty.
    if (all.size() > logged_before_)
      result.messages.assign(all.begin() + static_cast<std::ptrdiff_t>(logged_before_), all.end());
    return result;
  }

  RunResult run_updater() { return finish(start_updater()); }

  // Kills the run once its log shows `line`; the run may end first.
  RunResult run_killed_at(const std::string& line) {
    const pid_t pid = start_updater();
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeLimit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      // Re-reads the whole log every 5 ms and searches only this run's part; min keeps the start
      // inside a log that is now shorter than the mark.
      const auto messages = testing::logged(log_file());
      const auto this_run = messages.begin() + static_cast<std::ptrdiff_t>(std::min(logged_before_, messages.size()));
      // Passing the deadline also kills, but without recording a failure; callers check killed to
      // tell whether the kill landed.
      if (std::find(this_run, messages.end(), line) != messages.end() || std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return collect(status);
  }

  TempDir dir_;
  fs::path site_ = dir_ / "site";
  fs::path install_ = dir_ / "installation";
  std::optional<NginxServer> server_;
  std::string base_url_;

 private:
  std::string wine_prefix_;
  std::optional<signing::PrivateKey> release_key_;
  int runs_ = 0;
  std::size_t logged_before_ = 0;
  fs::path out_file_;
  fs::path err_file_;
};

// The complete log of a run that finds both modules at `version` and changes nothing.
std::vector<std::string> up_to_date_run(const std::string& version) {
  std::vector<std::string> messages = {"INFO Orvel_Updater | v3.11.00",
                                       "INFO Orvel_Updater | Required platform_arch:win32_x64"};
  for (const std::string module : {"Orvel_Node", "Orvel_Server"}) {
    messages.insert(
        messages.end(),
        {"INFO ", "INFO ", "INFO " + module + " | Current version: " + version + " | Required version: " + version,
         "INFO " + module + " | Up to date! Version: " + version + "!"});
  }
  messages.insert(messages.end(), {"INFO ", "INFO Finished!"});
  return messages;
}

TEST_F(WineEndToEnd, InstallsThenStaysUpToDateThenUpdates) {
  // First run: nothing is installed yet, so both modules log "Does not exist" and install 1.0.0.
  const auto [node_1, server_1] = publish_both("1.0.0");
  const RunResult first = run_updater();
  ASSERT_EQ(first.exit_code, 0) << first.err << describe_messages(first.messages);
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("Orvel_Updater | Required platform_arch:win32_x64"), std::string::npos) << first.out;
  for (const std::string module : {"Orvel_Node", "Orvel_Server"}) {
    EXPECT_EQ(testing::lines_about(first.messages, module),
              (std::vector<std::string>{
                  "INFO " + module + " | Current version:  | Required version: 1.0.0",
                  "WARN " + module + " | Does not exist! Updating to version: 1.0.0!",
                  "INFO " + module + " | Downloaded and verified!",
                  "INFO " + module + " | Unzipping!",
                  "INFO " + module + " | Installing!",
                  "INFO " + module + " | Updated!",
              }))
        << describe_messages(first.messages);
  }
  EXPECT_EQ(first.messages.back(), "INFO Finished!");
  // same_tree compares each installed tree with the build directory it was published from.
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_1));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Server", server_1));
  EXPECT_TRUE(fs::is_regular_file(install_ / "Orvel_Node" / "Orvel_Node.exe"));
  EXPECT_EQ(current_version("Orvel_Node"), "1.0.0");
  EXPECT_EQ(current_version("Orvel_Server"), "1.0.0");
  // The root holds exactly the program, the updater's own entries and the two modules.
  EXPECT_EQ(names_in(install_), (std::set<std::string>{std::string(kProgramName), ".orvel-updater.lock", ".staging",
                                                       "README.txt", "configs", "logs", "Orvel_Node", "Orvel_Server"}));

  const RunResult second = run_updater();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // With nothing new published, the second run's log must match exactly.
  EXPECT_EQ(second.messages, up_to_date_run("1.0.0"));

  const auto [node_2, server_2] = publish_both("1.1.0");
  const RunResult third = run_updater();
  ASSERT_EQ(third.exit_code, 0) << third.err << describe_messages(third.messages);
  EXPECT_EQ(testing::lines_about(third.messages, "Orvel_Node"),
            (std::vector<std::string>{
                "INFO Orvel_Node | Current version: 1.0.0 | Required version: 1.1.0",
                "WARN Orvel_Node | Not the required version! Updating to version: 1.1.0!",
                "INFO Orvel_Node | Downloaded and verified!",
                "INFO Orvel_Node | Unzipping!",
                "INFO Orvel_Node | Installing!",
                "INFO Orvel_Node | Updated!",
            }));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_2));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Server", server_2));
  EXPECT_EQ(current_version("Orvel_Node"), "1.1.0");
  EXPECT_EQ(current_version("Orvel_Server"), "1.1.0");
  // After the updates nothing is left in the staging directory.
  EXPECT_EQ(names_in(install_ / ".staging"), std::set<std::string>{});
}

TEST_F(WineEndToEnd, RunKilledWhileUpdatingIsSettledByTheNextRun) {
  publish_both("1.0.0");
  ASSERT_EQ(run_updater().exit_code, 0);
  // Large enough that the kill lands while the new release is being staged.
  const auto [node_2, server_2] = publish_both("1.1.0", 24u << 20);

  // The kill lands after Orvel_Node's archive is verified, and the transaction directory checked
  // below shows it came mid-update.
  const RunResult killed = run_killed_at("INFO Orvel_Node | Unzipping!");
  ASSERT_TRUE(killed.killed) << "the run ended before the kill: " << describe_messages(killed.messages);
  EXPECT_TRUE(fs::exists(install_ / ".orvel-update-Orvel_Node")) << "the kill landed outside the update";

  // The next run must settle the transaction and still leave both modules at 1.1.0.
  const RunResult next = run_updater();
  ASSERT_EQ(next.exit_code, 0) << next.err << describe_messages(next.messages);
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(next.messages.back(), "INFO Finished!");
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_2));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Server", server_2));
  EXPECT_EQ(current_version("Orvel_Node"), "1.1.0");
  EXPECT_EQ(current_version("Orvel_Server"), "1.1.0");
  EXPECT_FALSE(fs::exists(install_ / ".orvel-update-Orvel_Node"));
  EXPECT_FALSE(fs::exists(install_ / ".orvel-update-Orvel_Server"));
  EXPECT_EQ(names_in(install_ / ".staging"), std::set<std::string>{});
}

// Signed mode on Windows: the signatures are checked with the Windows build's
// own cryptography, and an archive swapped on the server (with a manifest
// made to match it) is refused while the other module updates.
TEST_F(WineEndToEnd, SignedReleaseInstallsAndAnArchiveSwappedOnTheServerIsRefused) {
  sign_releases();
  const auto [node_1, server_1] = publish_both("1.0.0");
  const RunResult first = run_updater();
  ASSERT_EQ(first.exit_code, 0) << first.err << describe_messages(first.messages);
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_1));
  // After the first signed run the trust file holds an indexCounter of 1; it holds 2 after the
  // second run.
  EXPECT_EQ(read_test_file(install_ / "configs" / "Orvel_Updater_Trust.json"), "{\"indexCounter\": 1}");

  const auto [node_2, server_2] = publish_both("1.1.0");
  // The impostor is a well-made release of its own, larger than the signed
  // archive, published without the key.
  auto impostor = publish::publish({.base_url = base_url_,
                                    .out_dir = dir_ / "impostor",
                                    .version = "1.1.0",
                                    .platform = std::string(kPlatform),
                                    .module_dirs = {make_module("Orvel_Node", "6.6.6", 3u << 20)}});
  ASSERT_TRUE(impostor) << impostor.error().text();
  // The archive's path relative to the site, as the publisher lays it out.
  const std::string archive = "1.1.0/" + std::string(kPlatform) + "/Orvel_Node.zip";
  for (const std::string& file : {archive, archive + ".manifest.json"}) {
    // The manifest is replaced together with the archive, so the hash still matches and only the
    // signature check refuses it.
    fs::copy_file(dir_ / "impostor" / file, site_ / file, fs::copy_options::overwrite_existing);
  }
  const RunResult second = run_updater();
  EXPECT_EQ(second.exit_code, 1) << second.err << describe_messages(second.messages);
  EXPECT_EQ(testing::lines_about(second.messages, "Orvel_Node").back(),
            "ERROR Orvel_Node | Release manifest disagrees with the archive signature: " + base_url_ + archive +
                ".manifest.json")
      << describe_messages(second.messages);
  // Orvel_Node keeps its 1.0.0 tree and version, while Orvel_Server still updates to 1.1.0.
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_1));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Server", server_2));
  EXPECT_EQ(current_version("Orvel_Node"), "1.0.0");
  EXPECT_EQ(current_version("Orvel_Server"), "1.1.0");
  EXPECT_EQ(read_test_file(install_ / "configs" / "Orvel_Updater_Trust.json"), "{\"indexCounter\": 2}");
}

}  // namespace
}  // namespace orvel
