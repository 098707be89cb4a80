#pragma once

// A real static HTTPS file server for process-level tests: nginx serving a
// directory on 127.0.0.1 with the test authority's server certificate. It runs
// as a child process in the foreground and is stopped by its PID.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orvel::testing {

class NginxServer {
 public:
  // The nginx program, or an empty path when it is not installed.
  [[nodiscard]] static std::filesystem::path find_program();

  // Writes the certificates and the configuration into `work_dir` and starts
  // serving `site_root`. Check running() before use.
  NginxServer(const std::filesystem::path& work_dir, const std::filesystem::path& site_root);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  // Why the server did not start (its error log), when it did not.
  [[nodiscard]] const std::string& start_error() const { return start_error_; }
  [[nodiscard]] int port() const { return port_; }
  // "https://127.0.0.1:{port}/"
  [[nodiscard]] std::string base_url() const;
  // The certificate a client must trust to talk to this server.
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
  // The request paths served so far, one per line, in order.
  [[nodiscard]] std::string requested_paths() const;

 private:
  bool start_on(int port);
  void stop();

  std::filesystem::path work_dir_;
  std::filesystem::path site_root_;
  std::filesystem::path ca_file_;
  std::string start_error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orvel::testing
