/*
 * Runs a real nginx as a child process, serving a static directory over TLS on loopback for
 * process-level tests. The constructor writes the certificates into work_dir. Then, up to five
 * times, it asks the kernel for a free port, writes a configuration for it and forks nginx in the
 * foreground, polling until a plain TCP connect succeeds. The child's PID is what running() and
 * stop() rely on; a failed start leaves the error log in start_error_.
 */
#include "testing/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kStartAttempts = 5;
// Each attempt waits up to 10 seconds, checking every 10 ms, so about a thousand polls at most.
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A port the kernel just handed out and that nobody holds; nginx binds it a
// moment later (a lost race shows up as nginx exiting, and is retried).
int free_loopback_port() {
  // Returns 0 when no socket can be made or bound; the caller skips that attempt.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback_address(port);
  // A bare TCP connect with no TLS: success only shows that something listens on the port.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string configuration(const fs::path& work_dir, const fs::path& site_root, int port) {
  const std::string dir = work_dir.string();
  std::string text;
  // The master runs as whoever runs the tests; as root its workers would
  // otherwise drop to an account that cannot enter the private temp directory.
  if (::geteuid() == 0) text += "user root;\n";
  text += "worker_processes 1;\n";
  text += "pid " + dir + "/nginx.pid;\n";
  text += "error_log " + dir + "/error.log warn;\n";
  text += "events { worker_connections 64; }\n";
  text += "http {\n";
  // Access log lines hold only $request_uri, which is what requested_paths() returns.
  text += "  log_format paths '$request_uri';\n";
  text += "  access_log " + dir + "/access.log paths;\n";
  text += "  default_type application/octet-stream;\n";
  // Each temporary directory goes under work_dir/tmp, which the constructor creates.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text += std::string("  ") + kind + "_temp_path " + dir + "/tmp/" + kind + ";\n";
  }
  text += "  server {\n";
  text += "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n";
  text += "    ssl_certificate " + dir + "/server.pem;\n";
  text += "    ssl_certificate_key " + dir + "/server.key;\n";
  text += "    root " + site_root.string() + ";\n";
  // An empty location serves files from root as they are.
  text += "    location / { }\n";
  text += "  }\n";
  text += "}\n";
  return text;
}

}  // namespace

fs::path NginxServer::find_program() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream parts(path);
    // PATH is split on ':'; empty entries are kept here but skipped below.
    for (std::string dir; std::getline(parts, dir, ':');) dirs.push_back(dir);
  }
  // Often installed outside an ordinary user's PATH.
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/local/sbin", "/sbin"});
  for (const std::string& dir : dirs) {
    const fs::path candidate = fs::path(dir) / "nginx";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

NginxServer::NginxServer(const fs::path& work_dir, const fs::path& site_root)
    : work_dir_(work_dir), site_root_(site_root), ca_file_(work_dir / "ca.pem") {
  fs::create_directories(work_dir_ / "tmp");
  fs::create_directories(site_root_);
  write_test_file(ca_file_, test_authority().certificate_pem());
  write_test_file(work_dir_ / "server.pem", test_server_certificate().certificate);
  write_test_file(work_dir_ / "server.key", test_server_certificate().private_key);
  // running() turns true on the first successful start, ending the loop; port_ is set only then,
  // so it stays 0 when every attempt fails.
  for (int attempt = 0; attempt < kStartAttempts && !running(); ++attempt) {
    const int port = free_loopback_port();
    if (port != 0 && start_on(port)) port_ = port;
  }
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string NginxServer::requested_paths() const {
  const fs::path log = work_dir_ / "access.log";
  return fs::exists(log) ? read_test_file(log) : std::string();
}

bool NginxServer::start_on(int port) {
  const fs::path config = work_dir_ / "nginx.conf";
  write_test_file(config, configuration(work_dir_, site_root_, port));
  // -p sets work_dir as the prefix, -e sends startup errors to the work error log, and "daemon
  // off;" keeps nginx in the foreground so the forked PID stays the master's.
  std::vector<std::string> args = {find_program().string(),
                                   "-p",
                                   work_dir_.string() + "/",
                                   "-c",
                                   config.string(),
                                   "-e",
                                   (work_dir_ / "error.log").string(),
                                   "-g",
                                   "daemon off;"};
  std::vector<char*> argv;
  // argv points into the strings of args, which the child inherits unchanged at fork.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  // If execv fails, for example when find_program found nothing, _exit(127) leaves the child
  // without running the atexit handlers and stdio buffers it copied from the test process.
  if (pid == 0) {
    // A test process that dies without its destructors must not leave a
    // server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return false;

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that already exited is reaped by this call; otherwise the loop polls until the
    // deadline.
    if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited: most likely the port was taken
    if (accepts_connections(port)) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const fs::path error_log = work_dir_ / "error.log";
  // The error log is read whole so the test can show why nginx failed; without one a fixed message
  // is used.
  start_error_ = fs::exists(error_log) ? read_test_file(error_log) : "nginx did not start";
  return false;
}

void NginxServer::stop() {
  // pid_ <= 0 makes stop a no-op when the server never started or was already stopped.
  if (pid_ <= 0) return;
  // TERM: the master stops its workers and exits at once.
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // Waiting before clearing pid_ reaps the master, so no zombie process remains.
  pid_ = -1;
}

}  // namespace orvel::testing
