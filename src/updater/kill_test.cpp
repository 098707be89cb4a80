// The real program killed with SIGKILL at random moments of real runs against
// releases served by nginx over HTTPS on loopback, then run again. A kill may
// land anywhere: every module tree must stay wholly one version, the next run
// must settle what was left, and the run after that must have nothing to do.
// The delays come from a seed printed with any failure; ORVEL_KILL_SEED
// replays one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel_publish/publisher.h"
#include "testing/nginx_server.h"
#include "testing/temp_dir.h"
#include "testing/test_helpers.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::describe_messages;
using testing::hashed_tree_listing;
using testing::NginxServer;
using testing::read_test_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_test_file;

constexpr std::string_view kProgramName = "Orvel_Updater_testbuild";
constexpr std::string_view kPlatform = "linux_x64";
constexpr std::string_view kOld = "1.0.0";
constexpr std::string_view kNew = "2.0.0";
constexpr std::array<std::string_view, 2> kModules = {"Orvel_Node", "Orvel_Server"};
// Each module: a part that keeps every archive above the smallest accepted
// size, and many small files, so that extraction and flushing take a while.
constexpr std::size_t kCoreBytes = (1u << 20) + 64 * 1024;
constexpr int kSmallFiles = 80;
// The old version has parts [0, 80), the new one [10, 90): some files go,
// some come, and every shared name gets new contents.
constexpr int kNewFirstPart = 10;

enum class Start { Empty, AtOldVersion };

struct KillScenario {
  const char* name;
  Start start;
  int rounds;
  // Kills within one round: the second lands in the run that picks up what
  // the first killed run left.
  int kills_per_round;
};

void PrintTo(const KillScenario& scenario, std::ostream* out) { *out << scenario.name; }

// Under the sanitizers a run takes several times as long: a third of the
// rounds, at least one (the normal build does them all).
constexpr bool kSanitizedBuild = ORVEL_SANITIZED_BUILD;
// Draws of the first kill of a round, each below the last, before a run that
// keeps ending first is let be.
constexpr int kMaxDrawsForTheFirstKill = 4;

int rounds_in_this_build(int rounds) { return kSanitizedBuild ? std::max(1, rounds / 3) : rounds; }

// The log's messages from byte `offset` on, as "LEVEL message". Reading from
// the offset keeps a killed run's unfinished last line out of the next run's.
std::vector<std::string> messages_from(const fs::path& log, std::uintmax_t offset) {
  std::vector<std::string> messages;
  if (!fs::exists(log)) return messages;
  std::istringstream lines(read_test_file(log).substr(offset));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t level = line.find("] [");
    const std::size_t source = line.find("] Orvel_Updater - ");
    if (level == std::string::npos || source == std::string::npos) {
      messages.push_back("unparsed: " + line);
      continue;
    }
    messages.push_back(line.substr(level + 3, source - level - 3) + " " +
                       line.substr(source + std::string_view("] Orvel_Updater - ").size()));
  }
  return messages;
}

// What a run needs once its output is in: the wait status, and where its
// output and its part of the log are.
struct UpdaterRun {
  int status = 0;
  fs::path out_file;
  fs::path err_file;
  std::uintmax_t log_offset = 0;

  [[nodiscard]] bool killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
  [[nodiscard]] int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

class RealKill : public ::testing::TestWithParam<KillScenario> {
 protected:
  void SetUp() override {
    if (NginxServer::find_program().empty()) GTEST_SKIP() << "nginx is not installed";
    server_.emplace(dir_ / "nginx", site_);
    ASSERT_TRUE(server_->running()) << server_->start_error();
    const char* replay = std::getenv("ORVEL_KILL_SEED");
    seed_ = replay != nullptr ? static_cast<std::uint32_t>(std::strtoul(replay, nullptr, 10)) : std::random_device{}();
    random_.seed(seed_);
    for (const std::string_view version : {kOld, kNew}) {
      std::vector<fs::path> module_dirs;
      for (const std::string_view module : kModules) {
        module_dirs.push_back(make_module(std::string(module), std::string(version)));
        published_[std::string(module) + " " + std::string(version)] = hashed_tree_listing(module_dirs.back());
      }
      auto published = publish::publish({.base_url = server_->base_url(),
                                         .out_dir = site_,
                                         .version = std::string(version),
                                         .platform = std::string(kPlatform),
                                         .module_dirs = std::move(module_dirs)});
      ASSERT_TRUE(published) << published.error().text();
    }
  }

  fs::path make_module(const std::string& module, const std::string& version) {
    const fs::path dir = dir_ / "modules" / version / module;
    write_test_file(dir / module, "#!/bin/sh\necho " + module + " " + version + "\n");
    fs::permissions(dir / module, fs::perms::owner_exec, fs::perm_options::add);
    write_test_file(dir / "VERSION.txt", module + " version " + version + "\n");
    write_test_file(dir / ("notes-" + version + ".txt"), "release notes of " + version + "\n");
    write_test_file(dir / "lib" / "core.bin", random_bytes(kCoreBytes));
    const int first = version == kOld ? 0 : kNewFirstPart;
    std::uniform_int_distribution<std::size_t> size(512, 12 * 1024);
    for (int part = first; part < first + kSmallFiles; ++part) {
      write_test_file(dir / "data" / "parts" / ("part-" + std::to_string(part) + ".bin"), random_bytes(size(random_)));
    }
    return dir;
  }

  std::string random_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random_());
    return bytes;
  }

  static fs::path log_file(const fs::path& install) { return install / "logs" / "Orvel_Updater_Log.txt"; }
  static fs::path config_file(const fs::path& install) { return install / "configs" / "Orvel_Updater_Config.json"; }

  static fs::path new_installation(const fs::path& install) {
    fs::create_directories(install);
    fs::copy_file(ORVEL_UPDATER_TEST_BINARY, install / kProgramName);
    return install;
  }

  // Starts the program in its installation directory with a clean
  // environment that points it at the server; output goes to files.
  UpdaterRun start(const fs::path& install, pid_t& pid) {
    ++runs_;
    UpdaterRun run{.out_file = dir_ / ("run-" + std::to_string(runs_) + ".out"),
                   .err_file = dir_ / ("run-" + std::to_string(runs_) + ".err"),
                   .log_offset = fs::exists(log_file(install)) ? fs::file_size(log_file(install)) : 0};
    std::string program = (install / kProgramName).string();
    std::vector<std::string> environment = {
        "ORVEL_TEST_CONFIG_URL=" + server_->base_url() + "api/v2/updater-config",
        "ORVEL_TEST_CA_FILE=" + server_->ca_file().string(),
        "ORVEL_TEST_INDEX_PAUSE_MS=0",
    };
    std::vector<char*> argv = {program.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int out = ::open(run.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(run.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(install.c_str()) != 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    return run;
  }

  UpdaterRun run_to_the_end(const fs::path& install) {
    pid_t pid = -1;
    UpdaterRun run = start(install, pid);
    if (pid <= 0 || ::waitpid(pid, &run.status, 0) != pid) run.status = -1;
    return run;
  }

  // A kill of a zombie is harmless, so a run that ends before its delay is
  // simply reported as not killed.
  UpdaterRun run_killed_after(const fs::path& install, std::chrono::milliseconds delay) {
    pid_t pid = -1;
    UpdaterRun run = start(install, pid);
    if (pid <= 0) return run;
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    if (::waitpid(pid, &run.status, 0) != pid) run.status = -1;
    return run;
  }

  // "1.0.0" or "2.0.0" when the tree is exactly that published version,
  // "absent" when there is none, else "mixed".
  std::string version_of(const fs::path& tree, std::string_view module) const {
    if (!fs::exists(tree)) return "absent";
    const auto listing = hashed_tree_listing(tree);
    for (const std::string_view version : {kOld, kNew}) {
      if (listing == published_.at(std::string(module) + " " + std::string(version))) return std::string(version);
    }
    return "mixed";
  }

  std::optional<std::string> recorded_version(const fs::path& install, std::string_view module) const {
    const auto config = nlohmann::json::parse(read_test_file(config_file(install)), nullptr, false);
    if (config.is_discarded() || !config.contains("modules")) return std::nullopt;
    const auto entry = config["modules"].find(std::string(module));
    if (entry == config["modules"].end()) return std::nullopt;
    return entry->value("currentVersion", std::string("(none)"));
  }

  // An installation at the old version whose configuration asks for the
  // latest release; made once, copied for each round.
  void make_old_installation() {
    new_installation(old_installation_);
    nlohmann::json config = {{"platform_arch", "default"}, {"modules", nlohmann::json::object()}};
    for (const std::string_view module : kModules) {
      config["modules"][std::string(module)] = {{"requiredVersion", kOld}};
    }
    write_test_file(config_file(old_installation_), config.dump(2));
    const UpdaterRun run = run_to_the_end(old_installation_);
    ASSERT_EQ(run.exit_code(), 0) << read_test_file(run.err_file);
    config = nlohmann::json::parse(read_test_file(config_file(old_installation_)));
    for (const std::string_view module : kModules) config["modules"][std::string(module)]["requiredVersion"] = "latest";
    write_test_file(config_file(old_installation_), config.dump(2));
  }

  fs::path prepare_round(int round) {
    const fs::path install = dir_ / ("round-" + std::to_string(round));
    if (GetParam().start == Start::Empty) return new_installation(install);
    fs::copy(old_installation_, install, fs::copy_options::recursive);
    return install;
  }

  // What a kill may leave: each live tree wholly one version, and an old
  // tree that is not live kept beside its transaction; a configuration that
  // parses, if there is one yet.
  void expect_whole_trees_after_kill(const fs::path& install) const {
    for (const std::string_view module : kModules) {
      const std::string live = version_of(install / module, module);
      EXPECT_NE(live, "mixed") << module;
      if (GetParam().start == Start::AtOldVersion && live == "absent") {
        EXPECT_EQ(version_of(install / (".orvel-update-" + std::string(module)) / "old", module), kOld) << module;
      }
    }
    if (fs::exists(config_file(install))) {
      EXPECT_TRUE(nlohmann::json::accept(read_test_file(config_file(install)))) << read_test_file(config_file(install));
    }
  }

  void expect_settled_by(const fs::path& install, const UpdaterRun& run) const {
    const auto messages = messages_from(log_file(install), run.log_offset);
    EXPECT_EQ(run.exit_code(), 0) << read_test_file(run.err_file) << describe_messages(messages);
    EXPECT_EQ(read_test_file(run.err_file), "");
    EXPECT_NE(read_test_file(run.out_file).find("] [INFO] Orvel_Updater - Finished!"), std::string::npos);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "INFO Finished!") << describe_messages(messages);
    for (const std::string_view module : kModules) {
      EXPECT_EQ(version_of(install / module, module), kNew) << module;
      EXPECT_EQ(recorded_version(install, module), kNew) << module;
    }
    EXPECT_EQ(leftovers_in(install), std::vector<std::string>{});
    // The settling run's report replaces whatever a killed run left.
    const auto report = nlohmann::json::parse(read_test_file(install / "logs" / "last-run.json"));
    EXPECT_EQ(report.at("exitCode"), 0) << report.dump(2);
    for (const auto& module : report.at("modules")) EXPECT_EQ(module.at("versionAfter"), kNew) << module.dump();
  }

  // Transaction directories, temporary and partial files, cached archives.
  static std::vector<std::string> leftovers_in(const fs::path& install) {
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".orvel-update-") || name.starts_with(".tmp") || name.ends_with(".downloading") ||
          entry.path().parent_path().filename() == ".staging") {
        left.push_back(entry.path().lexically_relative(install).string());
      }
    }
    std::ranges::sort(left);
    return left;
  }

  void expect_nothing_to_do(const fs::path& install, const UpdaterRun& run, const std::string& requests_before) const {
    EXPECT_EQ(run.exit_code(), 0) << read_test_file(run.err_file);
    std::vector<std::string> expected = {"INFO Orvel_Updater | v3.11.00",
                                         "INFO Orvel_Updater | Required platform_arch:linux_x64"};
    for (const std::string_view module : kModules) {
      const std::string name(module);
      const std::string version(kNew);
      expected.insert(
          expected.end(),
          {"INFO ", "INFO ", "INFO " + name + " | Current version: " + version + " | Required version: " + version,
           "INFO " + name + " | Up to date! Version: " + version + "!"});
    }
    expected.insert(expected.end(), {"INFO ", "INFO Finished!"});
    EXPECT_EQ(messages_from(log_file(install), run.log_offset), expected);
    EXPECT_EQ(server_->requested_paths().substr(requests_before.size()), "/api/v2/updater-config\n/index.json\n");
    EXPECT_EQ(leftovers_in(install), std::vector<std::string>{});
  }

  TempDir dir_;
  fs::path site_ = dir_ / "site";
  fs::path old_installation_ = dir_ / "installed-old";
  std::optional<NginxServer> server_;
  std::map<std::string, std::map<std::string, std::string>> published_;
  std::uint32_t seed_ = 0;
  std::mt19937 random_;
  int runs_ = 0;
};

TEST_P(RealKill, EveryKillLeavesWholeTreesAndTheNextRunSettlesThem) {
  const KillScenario& scenario = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed_) + " (replay with ORVEL_KILL_SEED=" + std::to_string(seed_) + ")");
  if (scenario.start == Start::AtOldVersion) {
    ASSERT_NO_FATAL_FAILURE(make_old_installation());
  }

  // The delays are drawn over the whole length of an uninterrupted run.
  const fs::path measured = prepare_round(0);
  const auto started = std::chrono::steady_clock::now();
  const UpdaterRun uninterrupted = run_to_the_end(measured);
  const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(uninterrupted.exit_code(), 0) << read_test_file(uninterrupted.err_file);
  fs::remove_all(measured);
  std::uniform_int_distribution<std::int64_t> delay_ms(0, std::max<std::int64_t>(length.count() - 1, 0));

  int killed = 0;
  for (int round = 1; round <= rounds_in_this_build(scenario.rounds); ++round) {
    const fs::path install = prepare_round(round);
    for (int kill = 0; kill < scenario.kills_per_round; ++kill) {
      std::chrono::milliseconds delay(delay_ms(random_));
      UpdaterRun run = run_killed_after(install, delay);
      // The measured run may have been slowed (a cold start, a busy
      // machine): a round's first run that ends before its kill starts
      // again from the round's beginning, killed earlier than it ended.
      for (int draw = 1; kill == 0 && !run.killed() && draw < kMaxDrawsForTheFirstKill && delay.count() > 0; ++draw) {
        fs::remove_all(install);
        prepare_round(round);
        delay = std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, delay.count() - 1)(random_));
        run = run_killed_after(install, delay);
      }
      const auto messages = messages_from(log_file(install), run.log_offset);
      SCOPED_TRACE("round " + std::to_string(round) + ", kill " + std::to_string(kill + 1) + " after " +
                   std::to_string(delay.count()) + " ms of " + std::to_string(length.count()) +
                   " ms, last line: " + (messages.empty() ? "(none)" : messages.back()));
      if (!run.killed()) continue;
      ++killed;
      expect_whole_trees_after_kill(install);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", after its kills");
    const UpdaterRun follow_up = run_to_the_end(install);
    expect_settled_by(install, follow_up);
    const std::string requests_before = server_->requested_paths();
    expect_nothing_to_do(install, run_to_the_end(install), requests_before);
    fs::remove_all(install);
    if (HasFailure()) break;
  }
  // Delays are drawn below the measured length, so nearly all of them land.
  EXPECT_GT(killed, 0) << "every run ended before its kill";
}

INSTANTIATE_TEST_SUITE_P(KilledRuns, RealKill,
                         ::testing::Values(
                             // Killed while installing into an empty installation.
                             KillScenario{"FirstInstall", Start::Empty, 7, 1},
                             // Killed while updating both modules from the old to the new version.
                             KillScenario{"Update", Start::AtOldVersion, 7, 1},
                             // Killed while updating, and killed again while the next run recovers.
                             KillScenario{"UpdateKilledTwice", Start::AtOldVersion, 3, 2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace orvel
