// The whole system as an operator runs it: releases made by the publisher,
// served by nginx over HTTPS on loopback, and the real program started as a
// process in its own installation directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archives/manifest.h"
#include "orvel_publish/publisher.h"
#include "testing/nginx_server.h"
#include "testing/temp_dir.h"
#include "testing/test_helpers.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::describe_messages;
using testing::hashed_tree_listing;
using testing::names_in;
using testing::NginxServer;
using testing::read_test_file;
using testing::same_tree;
using testing::TempDir;
using testing::write_test_file;

// The name the test binary is copied under in the installation root. The exact set of names
// checked there after the first install includes it.
constexpr std::string_view kProgramName = "Orvel_Updater_testbuild";
constexpr std::string_view kPlatform = "linux_x64";
// Just above the smallest archive the updater accepts, and incompressible.
constexpr std::size_t kSmallPayload = (1u << 20) + 64 * 1024;
// Large enough that extracting and installing it takes a while.
constexpr std::size_t kLargePayload = 24u << 20;

// exit_code stays -1 when the process did not exit normally (for example, it was killed by a
// signal) or could not be waited for. err is the captured standard error.
struct RunResult {
  int exit_code = -1;
  std::string err;
  // This run's log lines as "[LEVEL] message", without the time stamps.
  std::vector<std::string> messages;
};

// The log lines of a run without the time stamp and the fixed source name.
std::vector<std::string> messages_of(const std::string& log) {
  // Expects lines shaped like "[time] [INFO] Orvel_Updater - text". For "[T] [INFO] Orvel_Updater
  // - Finished!", level is 2 and source is 9, so substr(4, 6) gives "[INFO]" and the result is
  // "[INFO] Finished!".
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t level = line.find("] [");
    const std::size_t source = line.find("] Orvel_Updater - ");
    if (level == std::string::npos || source == std::string::npos) {
      // An unparsed line is kept with a marker rather than dropped, so an unexpected log line
      // still makes a comparison fail.
      messages.push_back("unparsed: " + line);
      continue;
    }
    messages.push_back(line.substr(level + 2, source - level - 1) + " " +
                       line.substr(source + std::string_view("] Orvel_Updater - ").size()));
  }
  return messages;
}

std::vector<std::string> without_lines_ending(const std::vector<std::string>& messages, std::string_view suffix) {
  // Removes the lines logged by the download thread, whose position varies from run to run,
  // leaving the lines whose order is fixed.
  std::vector<std::string> kept;
  std::ranges::copy_if(messages, std::back_inserter(kept),
                       [&](const std::string& message) { return !message.ends_with(suffix); });
  return kept;
}

std::size_t count_of(const std::vector<std::string>& messages, const std::string& message) {
  // Counts exact matches only. A line that merely contains the text does not count.
  return static_cast<std::size_t>(std::ranges::count(messages, message));
}

// Every line a run logs when nothing needs doing; `versions` in module order.
std::vector<std::string> up_to_date_run(const std::vector<std::pair<std::string, std::string>>& versions) {
  // Each module adds two empty "[INFO] " lines before its version line, and the run ends with one
  // more empty line and "Finished!". The comparison against this list is exact, so any extra line
  // fails it.
  std::vector<std::string> messages = {"[INFO] Orvel_Updater | v3.11.00",
                                       "[INFO] Orvel_Updater | Required platform_arch:linux_x64"};
  for (const auto& [module, version] : versions) {
    messages.insert(messages.end(),
                    {"[INFO] ", "[INFO] ",
                     "[INFO] " + module + " | Current version: " + version + " | Required version: " + version,
                     "[INFO] " + module + " | Up to date! Version: " + version + "!"});
  }
  messages.insert(messages.end(), {"[INFO] ", "[INFO] Finished!"});
  return messages;
}

std::size_t lines_equal_to(const std::string& text, const std::string& line) {
  // Compares whole lines, so "/…/Orvel_Node.zip.manifest.json" is never counted as a request for
  // "/…/Orvel_Node.zip".
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string each; std::getline(lines, each);) count += each == line ? 1 : 0;
  return count;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips, rather than fails, on machines without nginx.
    if (NginxServer::find_program().empty()) GTEST_SKIP() << "nginx is not installed";
    server_.emplace(dir_ / "nginx", site_);
    // A server that did not come up stops the test here, with nginx's start error as the message.
    ASSERT_TRUE(server_->running()) << server_->start_error();
    fs::create_directories(install_);
    // The installation root is the program's own directory, as the program
    // sees it: the canonical path, which its messages show.
    install_ = fs::canonical(install_);
    // The binary path comes from the build. The copy makes the program live in, and see, its own
    // installation root.
    fs::copy_file(ORVEL_UPDATER_TEST_BINARY, install_ / kProgramName);
  }

  // A module build directory: its executable, a file every version has, one
  // only this version has, and an incompressible payload.
  fs::path make_module(const std::string& module, const std::string& version,
                       std::size_t payload_bytes = kSmallPayload) {
    // One directory per version and module, so builds of two versions can exist side by side.
    const fs::path dir = dir_ / "modules" / version / module;
    write_test_file(dir / module, "#!/bin/sh\necho " + module + " " + version + "\n");
    write_test_file(dir / "VERSION.txt", module + " version " + version + "\n");
    write_test_file(dir / ("notes-" + version + ".txt"), "release notes of " + version + "\n");
    // The payload is seeded by module and version, so every archive differs from the others and
    // does not shrink below the intended size when zipped.
    write_test_file(dir / "data" / "payload.bin", testing::incompressible_bytes(module + version, payload_bytes));
    return dir;
  }

  void publish(const std::string& version, std::vector<fs::path> module_dirs) {
    // Writes the release into site_, the directory nginx serves, so it is reachable at once under
    // base_url.
    auto published = publish::publish({.base_url = server_->base_url(),
                                       .out_dir = site_,
                                       .version = version,
                                       .platform = std::string(kPlatform),
                                       .module_dirs = std::move(module_dirs)});
    ASSERT_TRUE(published) << published.error().text();
  }

  // Publishes both modules at `version` (small) and returns their directories.
  std::pair<fs::path, fs::path> publish_both(const std::string& version) {
    std::pair<fs::path, fs::path> dirs{make_module("Orvel_Node", version), make_module("Orvel_Server", version)};
    publish(version, {dirs.first, dirs.second});
    return dirs;
  }

  fs::path released_archive(const std::string& version, const std::string& module) const {
    // The release layout on the server: <version>/<platform>/<module>.zip, with the manifest
    // beside it.
    return site_ / version / kPlatform / (module + ".zip");
  }
  fs::path cached_archive(const std::string& module, const std::string& version) const {
    // The file name the updater uses for a downloaded archive in .staging.
    return install_ / ".staging" / (module + "_" + std::string(kPlatform) + "_" + version + ".zip");
  }
  fs::path log_file() const { return install_ / "logs" / "Orvel_Updater_Log.txt"; }

  std::string current_version(const std::string& module) const {
    // at() throws if the module or its currentVersion is missing, which ends the test with an
    // exception rather than a wrong value.
    const auto config = nlohmann::json::parse(read_test_file(install_ / "configs" / "Orvel_Updater_Config.json"));
    return config.at("modules").at(module).at("currentVersion").get<std::string>();
  }

  // Starts the program in its installation directory with a clean
  // environment that points it at the server; output goes to files.
  pid_t start_updater() {
    // Each run gets its own output files, so earlier runs' output is never overwritten or mixed
    // in.
    ++runs_;
    out_file_ = dir_ / ("run-" + std::to_string(runs_) + ".out");
    err_file_ = dir_ / ("run-" + std::to_string(runs_) + ".err");
    // The log is appended across runs. Remembering its size before the start lets collect and
    // log_since_start read only this run's lines.
    log_offset_ = fs::exists(log_file()) ? fs::file_size(log_file()) : 0;

    std::string program = (install_ / kProgramName).string();
    // The child gets only these three variables, so nothing from the test runner's environment
    // reaches the program.
    std::vector<std::string> environment = {
        "ORVEL_TEST_CONFIG_URL=" + server_->base_url() + "api/v2/updater-config",
        "ORVEL_TEST_CA_FILE=" + server_->ca_file().string(),
        "ORVEL_TEST_INDEX_PAUSE_MS=0",
    };
    // The argv and envp pointers point into program and environment, which stay alive until execve
    // in the child.
    std::vector<char*> argv = {program.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // O_CLOEXEC keeps these descriptors out of the program. dup2 clears that flag on the copies,
    // so only standard output and standard error reach it.
    const int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    // In the child: exit code 126 means chdir or redirection failed (including an open that
    // returned -1), and 127 means execve failed.
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(install_.c_str()) != 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    // The parent has closed its copies of both files. A failed fork returns -1, and run_updater
    // then gives an empty RunResult.
    return pid;
  }

  // What the run started last left behind; `status` is its wait status.
  RunResult collect(int status) const {
    RunResult result;
    // A run that was killed keeps exit_code -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.err = read_test_file(err_file_);
    // Reads only the lines written after log_offset_, so earlier runs' lines are left out.
    if (fs::exists(log_file())) result.messages = messages_of(read_test_file(log_file()).substr(log_offset_));
    return result;
  }

  RunResult run_updater() {
    const pid_t pid = start_updater();
    int status = 0;
    // Blocks until the child ends.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return {};
    return collect(status);
  }

  // The log text written since the run started last began.
  std::string log_since_start() const {
    if (!fs::exists(log_file())) return {};
    const std::string log = read_test_file(log_file());
    // Returns empty unless the log has grown past the offset, so the polling in KilledRun can call
    // this before the run has written anything.
    return log.size() > log_offset_ ? log.substr(log_offset_) : std::string();
  }

  TempDir dir_;
  fs::path site_ = dir_ / "site";
  fs::path install_ = dir_ / "installation";
  // Optional, so SetUp can skip before any nginx instance is built.
  std::optional<NginxServer> server_;

 private:
  int runs_ = 0;
  std::uintmax_t log_offset_ = 0;
  // Set by start_updater and read by collect, so collect always reports the run started last.
  fs::path out_file_;
  fs::path err_file_;
};

TEST_F(EndToEnd, InstallsLatestThenStaysUpToDateThenUpdatesToANewRelease) {
  const auto [node_1, server_1] = publish_both("1.0.0");
  const RunResult first = run_updater();
  // Both versions are published before the first run, so the install picks the newest published
  // one.
  ASSERT_EQ(first.exit_code, 0) << first.err << describe_messages(first.messages);
  EXPECT_EQ(first.err, "");
  // The download thread's lines interleave with the main thread's; apart from
  // them the order is fixed.
  EXPECT_EQ(without_lines_ending(first.messages, "| Downloaded and verified!"),
            (std::vector<std::string>{
                "[INFO] Orvel_Updater | v3.11.00",
                "[INFO] Orvel_Updater | Required platform_arch:linux_x64",
                "[INFO] ",
                "[INFO] ",
                "[INFO] Orvel_Node | Current version:  | Required version: 1.0.0",
                "[WARN] Orvel_Node | Does not exist! Updating to version: 1.0.0!",
                "[INFO] ",
                "[INFO] ",
                "[INFO] Orvel_Server | Current version:  | Required version: 1.0.0",
                "[WARN] Orvel_Server | Does not exist! Updating to version: 1.0.0!",
                "[INFO] Orvel_Node | Unzipping!",
                "[INFO] Orvel_Node | Installing!",
                "[INFO] Orvel_Node | Updated!",
                "[INFO] Orvel_Server | Unzipping!",
                "[INFO] Orvel_Server | Installing!",
                "[INFO] Orvel_Server | Updated!",
                "[INFO] ",
                "[INFO] Finished!",
            }));
  // The download-thread lines were removed above because their position varies. Here each is
  // required to appear exactly once.
  EXPECT_EQ(count_of(first.messages, "[INFO] Orvel_Node | Downloaded and verified!"), 1u);
  EXPECT_EQ(count_of(first.messages, "[INFO] Orvel_Server | Downloaded and verified!"), 1u);
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_1));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Server", server_1));
  EXPECT_EQ(current_version("Orvel_Node"), "1.0.0");
  EXPECT_EQ(current_version("Orvel_Server"), "1.0.0");
  // The exact root listing after an install: no transaction directory or other leftover may
  // remain.
  EXPECT_EQ(names_in(install_), (std::set<std::string>{std::string(kProgramName), ".orvel-updater.lock", ".staging",
                                                       "README.txt", "configs", "logs", "Orvel_Node", "Orvel_Server"}));
  EXPECT_EQ(names_in(install_ / ".staging"), std::set<std::string>{});

  // requested_paths grows across runs, so the part after this snapshot holds only the second run's
  // requests.
  const std::string requests_before = server_->requested_paths();
  const RunResult second = run_updater();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // An exact match: a run with nothing to do logs nothing beyond these lines.
  EXPECT_EQ(second.messages, up_to_date_run({{"Orvel_Node", "1.0.0"}, {"Orvel_Server", "1.0.0"}}));
  // Only the endpoint and the index were asked for; no manifest, no archive.
  EXPECT_EQ(server_->requested_paths().substr(requests_before.size()), "/api/v2/updater-config\n/index.json\n");
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_1));

  const auto [node_2, server_2] = publish_both("1.1.0");
  const RunResult third = run_updater();
  ASSERT_EQ(third.exit_code, 0) << third.err << describe_messages(third.messages);
  EXPECT_EQ(third.err, "");
  const std::vector<std::string> expected_update = {
      "[INFO] Orvel_Node | Current version: 1.0.0 | Required version: 1.1.0",
      "[WARN] Orvel_Node | Not the required version! Updating to version: 1.1.0!",
      "[INFO] ",
      "[INFO] ",
      "[INFO] Orvel_Server | Current version: 1.0.0 | Required version: 1.1.0",
      "[WARN] Orvel_Server | Not the required version! Updating to version: 1.1.0!",
      "[INFO] Orvel_Node | Unzipping!",
      "[INFO] Orvel_Node | Installing!",
      "[INFO] Orvel_Node | Updated!",
      "[INFO] Orvel_Server | Unzipping!",
      "[INFO] Orvel_Server | Installing!",
      "[INFO] Orvel_Server | Updated!",
      "[INFO] ",
      "[INFO] Finished!",
  };
  const auto third_main = without_lines_ending(third.messages, "| Downloaded and verified!");
  // Only the tail is compared, since the header lines before it were checked in the first run.
  ASSERT_GE(third_main.size(), expected_update.size());
  EXPECT_EQ(std::vector<std::string>(third_main.end() - static_cast<std::ptrdiff_t>(expected_update.size()),
                                     third_main.end()),
            expected_update);
  // Files of the old release are gone, the new release is there whole.
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_2));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Server", server_2));
  EXPECT_EQ(current_version("Orvel_Node"), "1.1.0");
  EXPECT_EQ(current_version("Orvel_Server"), "1.1.0");
  EXPECT_FALSE(fs::exists(install_ / ".orvel-update-Orvel_Node"));
  EXPECT_FALSE(fs::exists(install_ / ".orvel-update-Orvel_Server"));
  EXPECT_EQ(names_in(install_ / ".staging"), std::set<std::string>{});
}

struct CachedArchiveCase {
  const char* name;
  bool corrupt;
  std::vector<std::string> expected_lines;  // in this order, among the run's lines
  // How many times the run may request the released archive itself.
  std::size_t archive_requests;
};

// Test names carry the case's name; the listing shows nothing more.
void PrintTo(const CachedArchiveCase& test_case, std::ostream* out) { *out << test_case.name; }

// Each case shares the nginx and installation setup of EndToEnd.
class CachedArchive : public EndToEnd, public ::testing::WithParamInterface<CachedArchiveCase> {};

TEST_P(CachedArchive, IsReusedOnlyWhenItStillVerifies) {
  const CachedArchiveCase& test_case = GetParam();
  const auto [node, server] = publish_both("1.0.0");
  const fs::path cached = cached_archive("Orvel_Node", "1.0.0");
  fs::create_directories(cached.parent_path());
  // The archive is placed where the updater keeps downloads before its first run, as if an earlier
  // run had left it there.
  fs::copy_file(released_archive("1.0.0", "Orvel_Node"), cached);
  if (test_case.corrupt) {
    std::string bytes = read_test_file(cached);
    // Changes one byte in the middle, so the size stays the same while the digest no longer
    // matches.
    bytes[bytes.size() / 2] ^= 0x5A;
    write_test_file(cached, bytes);
  }

  const RunResult run = run_updater();
  ASSERT_EQ(run.exit_code, 0) << run.err << describe_messages(run.messages);
  std::vector<std::string> expected = test_case.expected_lines;
  for (std::string& line : expected) {
    // "{cache}" has 7 characters and is replaced by the cached archive's path, which is known only
    // at run time.
    if (const auto at = line.find("{cache}"); at != std::string::npos) line.replace(at, 7, cached.string());
  }
  auto next = run.messages.begin();
  for (const std::string& line : expected) {
    // Each search starts where the last match was found, so the expected lines must appear in the
    // given order, with any other lines between them.
    next = std::find(next, run.messages.end(), line);
    ASSERT_NE(next, run.messages.end()) << "missing or out of order: " << line << "\n"
                                        << describe_messages(run.messages);
  }
  EXPECT_EQ(run.messages.back(), "[INFO] Finished!");
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Server", server));
  EXPECT_EQ(names_in(install_ / ".staging"), std::set<std::string>{});
  // The manifest is asked for even when the cached copy is used.
  const std::string requests = server_->requested_paths();
  EXPECT_EQ(lines_equal_to(requests, "/1.0.0/linux_x64/Orvel_Node.zip.manifest.json"), 1u);
  // 0 for a cached copy that verifies, 1 when it must be fetched again.
  EXPECT_EQ(lines_equal_to(requests, "/1.0.0/linux_x64/Orvel_Node.zip"), test_case.archive_requests);
}

// The generator names each test after its case, for example "Valid" or "Corrupt".
INSTANTIATE_TEST_SUITE_P(
    EndToEnd, CachedArchive,
    ::testing::Values(CachedArchiveCase{"Valid",
                                        false,
                                        {"[INFO] Orvel_Node | Orvel_Node_linux_x64_1.0.0.zip already exists!",
                                         "[INFO] Orvel_Node | Unzipping!", "[INFO] Orvel_Node | Updated!"},
                                        0},
                      CachedArchiveCase{
                          "Corrupt",
                          true,
                          {"[WARN] Orvel_Node | Existing zip is invalid, downloading again: Archive checksum "
                           "mismatch: {cache}",
                           "[INFO] Orvel_Node | Downloaded and verified!", "[INFO] Orvel_Node | Updated!"},
                          1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EndToEnd, ArchiveThatFailsItsManifestIsTriedThreeTimesAndTheOtherModuleStillInstalls) {
  // Both modules are published first, so Orvel_Server's success can be checked beside Orvel_Node's
  // failure.
  const auto [node, server] = publish_both("1.0.0");
  // Damaged on the server after publishing: same size, different digest.
  std::string bytes = read_test_file(released_archive("1.0.0", "Orvel_Node"));
  // Damaged after the manifest was written, so every download fails the checksum.
  bytes[bytes.size() / 2] ^= 0x5A;
  write_test_file(released_archive("1.0.0", "Orvel_Node"), bytes);

  const RunResult run = run_updater();
  const std::string mismatch = "Archive checksum mismatch: " + cached_archive("Orvel_Node", "1.0.0").string();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Orvel_Updater | Update failed: Orvel_Node: " + mismatch + "\n");
  // Keeps only the retry warnings and the errors, leaving out the other modules' lines.
  const auto failure_lines = [&](const std::string& message) {
    return message.starts_with("[WARN] Orvel_Node | Download attempt") || message.starts_with("[ERROR]");
  };
  std::vector<std::string> failures;
  std::ranges::copy_if(run.messages, std::back_inserter(failures), failure_lines);
  // Three attempts: the first two failures are warnings that count up to 3, and the last becomes
  // the module's error and then the run's error.
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "[WARN] Orvel_Node | Download attempt 1/3 failed: " + mismatch,
                          "[WARN] Orvel_Node | Download attempt 2/3 failed: " + mismatch,
                          "[ERROR] Orvel_Node | " + mismatch,
                          "[ERROR] Update failed: Orvel_Node: " + mismatch,
                      }))
      << describe_messages(run.messages);
  EXPECT_EQ(count_of(run.messages, "[INFO] Orvel_Server | Updated!"), 1u);
  EXPECT_EQ(run.messages.back(), "[ERROR] Update failed: Orvel_Node: " + mismatch);

  // Each of the three attempts downloads the archive anew.
  EXPECT_EQ(lines_equal_to(server_->requested_paths(), "/1.0.0/linux_x64/Orvel_Node.zip"), 3u);
  EXPECT_FALSE(fs::exists(install_ / "Orvel_Node"));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Server", server));
  EXPECT_EQ(current_version("Orvel_Node"), "");
  EXPECT_EQ(current_version("Orvel_Server"), "1.0.0");
  // The archive that failed verification does not stay in .staging.
  EXPECT_EQ(names_in(install_ / ".staging"), std::set<std::string>{});
}

TEST_F(EndToEnd, ArchiveWithoutItsExecutableIsRejectedAndDropped) {
  const auto [node, server] = publish_both("1.0.0");
  // The publisher refuses such a module, so the release is replaced by hand,
  // with a manifest that vouches for the replacement.
  fs::remove(server / "Orvel_Server");
  const fs::path archive = released_archive("1.0.0", "Orvel_Server");
  ASSERT_TRUE(publish::write_deterministic_zip(server, archive));
  // The manifest is rebuilt from the new digest, so the checksum passes and only the executable
  // check can reject the archive.
  const auto digest = sha256_of_file(archive);
  ASSERT_TRUE(digest);
  write_test_file(archive.string() + ".manifest.json",
                  nlohmann::json{{"zipSha256", *digest}, {"version", "1.0.0"}}.dump());

  const RunResult run = run_updater();
  const std::string missing = "Archive is missing its executable: " +
                              (install_ / ".orvel-update-Orvel_Server" / "new" / "Orvel_Server").string();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Orvel_Updater | Update failed: Orvel_Server: " + missing + "\n");
  const std::vector<std::string> expected_tail = {
      "[INFO] Orvel_Server | Unzipping!",
      "[ERROR] Orvel_Server | " + missing,
      "[ERROR] Update failed: Orvel_Server: " + missing,
  };
  ASSERT_GE(run.messages.size(), expected_tail.size());
  // The failure must be the last three lines, after unzipping has begun.
  EXPECT_EQ(std::vector<std::string>(run.messages.end() - 3, run.messages.end()), expected_tail)
      << describe_messages(run.messages);
  EXPECT_EQ(count_of(run.messages, "[INFO] Orvel_Node | Updated!"), 1u);

  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node));
  EXPECT_FALSE(fs::exists(install_ / "Orvel_Server"));
  EXPECT_EQ(current_version("Orvel_Server"), "");
  // Dropped, so that the next run fetches the release again.
  EXPECT_EQ(names_in(install_ / ".staging"), std::set<std::string>{});
}

// Removing the manifests leaves only the archives for the updater to check.
TEST_F(EndToEnd, ReleaseWithoutManifestsIsCheckedAsAZipAlone) {
  const auto [node, server] = publish_both("1.0.0");
  for (const char* module : {"Orvel_Node", "Orvel_Server"}) {
    fs::remove(released_archive("1.0.0", module).string() + ".manifest.json");
  }

  const RunResult run = run_updater();
  ASSERT_EQ(run.exit_code, 0) << run.err << describe_messages(run.messages);
  EXPECT_EQ(run.err, "");
  // Logged once for each of the two modules.
  EXPECT_EQ(count_of(run.messages, "[WARN] Release has no manifest; using legacy ZIP validation"), 2u);
  EXPECT_EQ(count_of(run.messages, "[INFO] Orvel_Node | Downloaded and verified!"), 1u);
  EXPECT_EQ(count_of(run.messages, "[INFO] Orvel_Server | Downloaded and verified!"), 1u);
  EXPECT_EQ(run.messages.back(), "[INFO] Finished!");
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Server", server));
}

struct KillPoint {
  const char* name;
  // The run is killed as soon as its log shows this text, or else as soon as
  // this path below the installation root exists.
  const char* log_marker;
  // Used only when log_marker is empty, as with "AfterTheJournalIsWritten".
  const char* path;
  // A line the next run must log when the kill point fixes what it finds.
  const char* recovery_line;
};

// Names a kill point by its name alone in the test listing.
void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

class KilledRun : public EndToEnd, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledRun, NextRunRecoversAndTheOneAfterHasNothingToDo) {
  const auto [node_1, server_1] = publish_both("1.0.0");
  // Installs 1.0.0 of both modules, so the killed run is an update over live trees.
  ASSERT_EQ(run_updater().exit_code, 0);
  // The large payload makes the install take long enough for the polling below to catch it
  // mid-way.
  const fs::path node_2 = make_module("Orvel_Node", "2.0.0", kLargePayload);
  // Only Orvel_Node has a 2.0.0 build, so Orvel_Server must stay at 1.0.0 through every later run.
  publish("2.0.0", {node_2});

  const pid_t pid = start_updater();
  ASSERT_GT(pid, 0);
  int status = 0;
  bool killed = false;
  // With WNOHANG, waitpid returns 0 while the child runs. The loop polls every millisecond until
  // the kill point appears or the run ends by itself.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    const KillPoint& point = GetParam();
    // A non-empty log marker takes precedence, and an empty one switches the check to the path.
    const bool reached = *point.log_marker != '\0' ? log_since_start().find(point.log_marker) != std::string::npos
                                                   : fs::exists(install_ / point.path);
    // SIGKILL cannot be caught, so the program gets no chance to clean up. The blocking waitpid
    // reaps it.
    if (reached) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A run that finished before its kill point would test nothing, so the test fails with that
  // run's log instead.
  ASSERT_TRUE(killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the run ended before it could be killed:\n"
      << log_since_start();
  // Killed mid-way, yet one whole version is always on disk: live, or kept
  // as the backup until the next run puts it back.
  const fs::path transaction = install_ / ".orvel-update-Orvel_Node";
  // The kill landed after the transaction directory was created, so the next run has something to
  // settle.
  EXPECT_TRUE(fs::exists(transaction));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_1) || same_tree(transaction / "old", node_1) ||
              same_tree(install_ / "Orvel_Node", node_2));

  // The next run starts over the interrupted state left by the kill.
  const RunResult second = run_updater();
  ASSERT_EQ(second.exit_code, 0) << second.err << describe_messages(second.messages);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.messages.back(), "[INFO] Finished!");
  // Where exactly the kill landed decides which: a finished promotion is
  // recovered as it is, anything earlier is undone and installed again.
  EXPECT_EQ(count_of(second.messages, "[INFO] Orvel_Node | Recovered completed installation") +
                count_of(second.messages, "[INFO] Orvel_Node | Updated!"),
            1u)
      << describe_messages(second.messages);
  // An empty recovery_line means the kill point does not fix which recovery path is taken.
  if (*GetParam().recovery_line != '\0') {
    EXPECT_EQ(count_of(second.messages, GetParam().recovery_line), 1u) << describe_messages(second.messages);
  }
  // The other module is not touched by the recovery.
  EXPECT_EQ(count_of(second.messages, "[INFO] Orvel_Server | Up to date! Version: 1.0.0!"), 1u);
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_2));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Server", server_1));
  EXPECT_EQ(current_version("Orvel_Node"), "2.0.0");
  // Recovery also removes the transaction directory.
  EXPECT_FALSE(fs::exists(transaction));

  // After recovery the installation is indistinguishable from a clean one: this run logs exactly
  // the up-to-date lines.
  const RunResult third = run_updater();
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.messages, up_to_date_run({{"Orvel_Node", "2.0.0"}, {"Orvel_Server", "1.0.0"}}));
  EXPECT_TRUE(same_tree(install_ / "Orvel_Node", node_2));
}

// The log marker includes the "] Orvel_Updater - " prefix and the line end, so it matches only a
// complete log line.
INSTANTIATE_TEST_SUITE_P(EndToEnd, KilledRun,
                         ::testing::Values(
                             // Extraction of the large module has just begun: the leftover staging
                             // tree is cleared and the archive still in the cache is used again.
                             KillPoint{"WhileExtracting", "] Orvel_Updater - Orvel_Node | Unzipping!\n", "",
                                       "[INFO] Orvel_Node | Orvel_Node_linux_x64_2.0.0.zip already exists!"},
                             // Somewhere in the journalled part of the install: the next run
                             // discards, rolls back or completes it, depending on how far it got.
                             KillPoint{"AfterTheJournalIsWritten", "", ".orvel-update-Orvel_Node/transaction.json",
                                       ""}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace orvel
