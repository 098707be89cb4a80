#pragma once

// A TLS server inside the test process, on 127.0.0.1 with a port the system
// picks, that answers with exactly the bytes a test scripts. It exists for
// what a well-behaved HTTP server never does: send more body than its
// Content-Length announced, put bytes on the connection after a complete
// answer, or end a connection with a reset (RST) instead of a close.
//
// Each connection reads a request, plays the steps scripted for its path and,
// when the steps leave the connection open, reads the next request on it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/test_certificates.h"

namespace orvel::testing {

// One step of a scripted answer.
struct RawStep {
  enum class Kind {
    Send,   // TLS records, all put on the connection with one socket write
    Pause,  // nothing for a while
    Close,  // an orderly end: TLS close_notify, then the socket is closed
    Reset,  // no close_notify; the socket is closed with SO_LINGER {1, 0}, so the peer gets RST
  };

  Kind kind = Kind::Send;
  std::vector<std::string> records;
  std::chrono::milliseconds duration{0};

  // The bytes as one TLS record (more when over 16 KiB).
  [[nodiscard]] static RawStep send(std::string bytes);
  // Each text as its own TLS record, the records arriving together: the
  // peer finds the later ones already waiting when it has read the first.
  [[nodiscard]] static RawStep send_records(std::vector<std::string> records);
  [[nodiscard]] static RawStep pause(std::chrono::milliseconds duration);
  [[nodiscard]] static RawStep close();
  [[nodiscard]] static RawStep reset();
};

// "HTTP/1.1 {status} {reason}\r\nContent-Length: {length}\r\n\r\n": a head
// whose announced length need not match what follows it.
[[nodiscard]] std::string response_head(int status, std::uint64_t content_length);

class RawTlsServer {
 public:
  explicit RawTlsServer(const PemCertificate& certificate = test_server_certificate());
  // Wakes every pause and every connection waiting for a request, then stops.
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  // Every request for `path` gets these steps. A path without steps is
  // answered 404 and the connection stays open.
  void respond(const std::string& path, std::vector<RawStep> steps);

  [[nodiscard]] int port() const { return port_; }
  // "https://127.0.0.1:{port}{path}".
  [[nodiscard]] std::string url(std::string_view path) const;

  // Connections accepted so far (handshake or not).
  [[nodiscard]] int connection_count() const;
  // Requests read for `path` so far, on any connection.
  [[nodiscard]] int request_count(const std::string& path) const;

 private:
  struct Tls;

  void accept_connections();
  void serve(int socket);
  // Waits up to `duration`; false when the server is stopping.
  bool pause(std::chrono::milliseconds duration);
  // The steps for a request, which is counted.
  std::vector<RawStep> next_answer(const std::string& path);
  // Closes a connection's socket, with a reset when asked; the socket stays
  // known to the server until then, so stopping never shuts down a number
  // the system has already given to another file.
  void close_socket(int socket, RawStep::Kind how);

  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::vector<RawStep>> scripts_;
  std::map<std::string, int> requests_;
  int connections_ = 0;
  std::vector<int> open_sockets_;
  std::vector<std::thread> connection_threads_;
  std::thread accept_thread_;
};

}  // namespace orvel::testing
