#pragma once

// An HTTPS server inside the test process, on 127.0.0.1 with a port the
// system picks, whose answers a test scripts path by path. It can also
// misbehave on purpose: wait before the headers, stall in the middle of a
// body, or close the connection before the body is complete.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_certificates.h"

namespace orvel::testing {

enum class BodyFraming {
  ContentLength,  // the length is announced in Content-Length
  Chunked,        // no length announced; chunked transfer encoding
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  BodyFraming framing = BodyFraming::ContentLength;
  // Waits this long before sending anything (the headers included).
  std::chrono::milliseconds delay_before_headers{0};
  // After this many body bytes, sends nothing for `stall_for`.
  std::optional<std::size_t> stall_after_bytes;
  std::chrono::milliseconds stall_for{0};
  // After this many body bytes, closes the connection although the whole
  // body was announced (or, chunked, without the final chunk).
  std::optional<std::size_t> cut_after_bytes;
};

// A redirect answer to `location`.
[[nodiscard]] ScriptedResponse redirect_to(std::string location, int status = 302);

struct RecordedRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (names compared without regard to case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const PemCertificate& certificate = test_server_certificate());
  // Wakes every answer that is waiting or stalled, then stops the server.
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // Every request for `path` gets `response`.
  void respond(const std::string& path, ScriptedResponse response);
  // The n-th request for `path` gets the n-th response; the last one repeats.
  void respond_in_turn(const std::string& path, std::vector<ScriptedResponse> responses);

  [[nodiscard]] int port() const { return port_; }
  // "https://127.0.0.1:{port}{path}".
  [[nodiscard]] std::string url(std::string_view path) const;

  // Requests for a path that has no script are answered 404 and still counted.
  [[nodiscard]] int request_count(const std::string& path) const;
  [[nodiscard]] std::vector<RecordedRequest> requests(const std::string& path) const;

 private:
  struct Script {
    std::vector<ScriptedResponse> responses;
    std::size_t served = 0;
  };
  struct Server;

  // Picks the answer for a request and records the request.
  ScriptedResponse next_response(RecordedRequest request);
  // Waits up to `duration`; false when the server is stopping.
  bool pause(std::chrono::milliseconds duration);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::vector<RecordedRequest>> requests_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// Listens on 127.0.0.1 and never answers: connections are accepted by the
// system's backlog, but no TLS handshake ever starts.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const;

 private:
  int socket_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
[[nodiscard]] int closed_port();

}  // namespace orvel::testing
