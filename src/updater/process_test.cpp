// The real program, started as a process from a copy in a temp directory
// (which is therefore its installation root and working directory).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/lock.h"
#include "signing/signing.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/test_helpers.h"
#include "updater/program.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

// Runs the real updater test build as a child process, each time from a fresh copy placed in a
// temporary directory, and checks what it leaves behind there. run_program_in copies the binary,
// builds a minimal environment, forks and execs it with stdout and stderr on pipes, and collects
// both streams until the process exits. The endpoint defaults to a free loopback port, so a plain
// run fails at the package index once all local setup is done. Each test then compares the exit
// code, both streams and the directory listing with the exact texts and files the program should
// produce.
constexpr std::string_view kProgramName = "Orvel_Updater_testbuild";

// exit_code stays -1 when no normal exit status was collected: pipe or fork failure, or death by a
// signal.
struct ProcessOutcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A loopback port that nothing listens on, so the program's endpoint can
// never reach a real service.
int unused_loopback_port() {
  // Binding with port 0 (sin_port is zeroed by the value initialisation) lets the kernel choose a
  // free ephemeral port, which getsockname then reports.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Fallback used if the socket, bind or getsockname fails.
  int port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // Closing frees the port, so nothing is listening on it when the program later connects.
  if (fd >= 0) ::close(fd);
  return port;
}

std::string unreachable_endpoint() {
  return "https://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/api/v2/updater-config";
}

// Copies the test build into `dir` and runs it there with a clean
// environment (the endpoint unreachable unless `settings` name another);
// returns its exit code and both output streams.
ProcessOutcome run_program_in(const fs::path& dir, std::vector<std::string> settings = {}) {
  const fs::path binary = dir / kProgramName;
  // copy_file with default options fails if the target exists, so a directory can be used for a
  // second run only after the old copy is removed.
  fs::copy_file(ORVEL_UPDATER_TEST_BINARY, binary);

  std::string program = binary.string();
  std::vector<std::string> environment = {"ORVEL_TEST_CONFIG_URL=" + unreachable_endpoint(),
                                          "ORVEL_TEST_INDEX_PAUSE_MS=0"};
  // A later entry of the same name is the one the program sees.
  environment.insert(environment.begin(), settings.begin(), settings.end());
  std::vector<char*> argv = {program.data(), nullptr};
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of the exec'd program; dup2 below gives fds 1 and 2 copies
  // without that flag, so only they survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  // If fork fails (pid -1) the parent still closes the write ends, the reads below then hit end of
  // file at once, and waitpid is skipped, leaving exit_code at -1.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::chdir(dir.c_str()) != 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0 || ::dup2(err_pipe[1], STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessOutcome outcome;
  // Both pipes are read in one poll loop so a child filling one pipe cannot stall while the other
  // is being read.
  pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_streams = 2;
  while (open_streams > 0 && ::poll(streams, 2, -1) >= 0) {
    for (int i = 0; i < 2; ++i) {
      // A non-zero revents includes POLLHUP once the child has exited; the read then returns 0 and
      // the stream is closed.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      // A read error (-1) is handled like end of file: the stream is closed and no longer polled.
      const ssize_t count = ::read(streams[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else {
        ::close(streams[i].fd);
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  // A child killed by a signal fails WIFEXITED, so exit_code stays -1; 126 and 127 here mean the
  // child could not chdir, redirect or exec.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

// Builds the same text as print_banner: an empty line, then each logo line indented by
// kBannerIndent spaces.
std::string expected_banner() {
  std::string banner = "\n";
  for (std::string_view line : banner_logo()) banner += std::string(kBannerIndent, ' ') + std::string(line) + "\n";
  return banner;
}

// Lists only the top level of the directory, not its subdirectories.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(Program, FirstRunSetsUpTheInstallationAndLogs) {
  TempDir dir;
  // Nothing listens on the endpoint, so the run ends at the package index,
  // after every local step is done.
  const ProcessOutcome outcome = run_program_in(dir.path());
  // Exit code 1 is what run_program returns for any failed cycle.
  ASSERT_EQ(outcome.exit_code, 1) << outcome.err;
  EXPECT_TRUE(
      outcome.err.starts_with("Orvel_Updater | Failed to get package index after retries: error sending "
                              "request for url (https://127.0.0.1:"))
      << outcome.err;

  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{std::string(kProgramName), ".orvel-updater.lock", "README.txt", "configs", "logs"}));
  EXPECT_EQ(read_test_file(dir / "README.txt"), "Visit: https://docs.orvel.example/updater");
  // The lock file is created, and stays empty, even though the lock is released when the process
  // exits.
  EXPECT_EQ(read_test_file(dir / ".orvel-updater.lock"), "");
  EXPECT_EQ(names_in(dir / "logs"),
            (std::set<std::string>{"Orvel_Updater_Log.txt", "last-run.json", "orvel_updater.prom"}));

  // Every line of the log, and the same lines on the console in colour.
  const std::string log = read_test_file(dir / "logs" / "Orvel_Updater_Log.txt");
  // Group 1 captures the level, which picks the console colour below.
  const std::regex line_format(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\] \[(INFO|WARN|ERROR)\] Orvel_Updater - .*)");
  std::istringstream lines(log);
  std::string line;
  std::string expected_console = expected_banner();
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_format)) << line;
    const std::string colour = match[1] == "INFO" ? "\x1b[32m" : match[1] == "WARN" ? "\x1b[33m" : "\x1b[31m";
    // Each console line starts with a carriage return and the ANSI erase-line code, then the level
    // colour (green INFO, yellow WARN, red otherwise), and ends with a reset.
    expected_console += "\r\x1b[2K" + colour + line + "\x1b[0m\n";
    ++count;
  }
  EXPECT_TRUE(log.ends_with("\n"));
  // At least the three lines looked for below.
  EXPECT_GE(count, 3);
  EXPECT_NE(log.find("] [INFO] Orvel_Updater - Orvel_Updater | v3.11.00\n"), std::string::npos);
  EXPECT_NE(log.find("] [INFO] Orvel_Updater - Orvel_Updater | Required platform_arch:linux_x64\n"), std::string::npos);
  EXPECT_NE(log.find("] [ERROR] Orvel_Updater - Failed to get package index, retrying\n"), std::string::npos);
  EXPECT_EQ(outcome.out, expected_console);
}

// Its report is all it writes: a fleet sees that this run did nothing, and
// why.
TEST(Program, SecondUpdaterStopsAtTheLockAndOnlyReports) {
  TempDir dir;
  // The lock stays held by this test process for as long as held lives, which covers the whole
  // run.
  auto held = lock_installation(dir.path());
  ASSERT_TRUE(held) << held.error().text();

  const ProcessOutcome outcome = run_program_in(dir.path());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err,
            "Orvel_Updater | Cannot lock installation (another updater may be running): lock acquisition failed "
            "because the operation would block\n");
  // The banner is printed before the lock is tried, and nothing follows it on stdout.
  EXPECT_EQ(outcome.out, expected_banner());
  // No README.txt and no configs directory: the run stopped before any other setup.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{std::string(kProgramName), ".orvel-updater.lock", "logs"}));
  EXPECT_EQ(names_in(dir / "logs"), (std::set<std::string>{"last-run.json", "orvel_updater.prom"}));
  const auto report = nlohmann::json::parse(read_test_file(dir / "logs" / "last-run.json"));
  EXPECT_EQ(report.at("exitCode"), 1);
  EXPECT_EQ(report.at("error"),
            "Cannot lock installation (another updater may be running): lock acquisition failed because the "
            "operation would block");
  // No platform had been resolved and no modules looked at when the run stopped.
  EXPECT_EQ(report.at("platform"), nullptr);
  EXPECT_EQ(report.at("modules"), nlohmann::json::array());
}

// The test build takes release keys from a PEM file, so a process can run
// signed: an index without its signature file is then refused.
TEST(Program, TestBuildRunsSignedWithTheKeysOfItsKeyFile) {
  TempDir dir;
  const fs::path install = dir / "install";
  fs::create_directories(install);
  auto key = signing::generate_private_key();
  ASSERT_TRUE(key) << key.error().text();
  // Only the public half is written out, so the program will require signatures made with this
  // freshly generated key.
  write_test_file(dir / "keys.pem", signing::public_key_pem(key->public_key));
  // The test authority's certificate lets the program's HTTPS client trust the local test server.
  write_test_file(dir / "ca.pem", testing::test_authority().certificate_pem());
  testing::HttpsTestServer server;
  // The config response points pkgIndex at this same server; the index itself is an empty JSON
  // object with no signature file served.
  server.respond("/api/v2/updater-config", testing::answer(200, R"({"pkgIndex": ")" + server.url("/index.json") +
                                                                    R"(", "url": "https://d.test/"})"));
  server.respond("/index.json", testing::answer(200, "{}"));

  const ProcessOutcome outcome =
      run_program_in(install, {"ORVEL_TEST_CONFIG_URL=" + server.url("/api/v2/updater-config"),
                               "ORVEL_TEST_CA_FILE=" + (dir / "ca.pem").string(),
                               "ORVEL_TEST_TRUSTED_KEYS=" + (dir / "keys.pem").string()});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err,
            "Orvel_Updater | Failed to get package index after retries: Package index signature is missing\n");
  // One request per index attempt, matching the default index_attempts of 5 in RunOptions.
  EXPECT_EQ(server.request_count("/index.json.sig"), 5);
}

TEST(Program, UnreadableKeyFileStopsTheTestBuildBeforeItStarts) {
  TempDir dir;
  const fs::path install = dir / "install";
  fs::create_directories(install);
  struct Case {
    const char* name;
    std::string key_file;
    std::string error;
  };
  write_test_file(dir / "no key.pem", "just text");
  const Case cases[] = {
      {"missing file", (dir / "missing.pem").string(), "No such file or directory (os error 2)"},
      {"file without a key", (dir / "no key.pem").string(), R"(no public key: no "-----BEGIN PUBLIC KEY-----" line)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh copy of the binary, because run_program_in's copy_file refuses to
    // overwrite the old one.
    fs::remove(install / kProgramName);
    const ProcessOutcome outcome = run_program_in(install, {"ORVEL_TEST_TRUSTED_KEYS=" + c.key_file});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err, "Orvel_Updater | Cannot read trusted keys from " + c.key_file + ": " + c.error + "\n");
    // Not even the banner is printed, so the key file is read before print_banner runs.
    EXPECT_EQ(outcome.out, "");
    // Only the copied binary remains: no lock, logs or README were created.
    EXPECT_EQ(names_in(install), std::set<std::string>{std::string(kProgramName)});
  }
}

}  // namespace
}  // namespace orvel
