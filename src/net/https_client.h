#pragma once

// The one HTTPS client of a run, shared by the main thread and the download
// thread.
//
// Every request gets its own transfer; connections, TLS sessions and name
// lookups are shared between them, so two threads may call the same client at
// the same time. A kept connection on which bytes are already waiting when a
// request starts (a server sent more than an answer announced) is closed, not
// reused: those bytes would be read as that request's answer.
//
// Only https addresses are used, redirects included: a reply from a server is
// outside input and must never move a download to plain HTTP.
//
// Results and errors:
//   - A request that cannot be sent (bad address, name lookup, connection,
//     TLS, time limit before the headers) fails with a sending error naming
//     the address and the cause; an address that cannot be parsed or is not
//     https fails with the bare builder error.
//   - A status of 400 or above is NOT a failure of `get`: the response comes
//     back with its `status` (so callers can tell 404 from 5xx) and
//     `error_for_status()` yields the status error, which says client or
//     server error and gives the code, its reason phrase and the address.
//   - A body that cannot be read (connection closed before the announced
//     length, time limit, size cap) fails with a body-decoding error naming
//     the cause.
// Addresses in messages never show the credentials an address may carry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace orvel {

struct HttpsClientSettings {
  // PEM certificates trusted in addition to the system store.
  std::optional<Path> extra_ca_file;
  // Replaces the system store. Only for tests, which must decide what the
  // "system" trusts; the program leaves it empty.
  std::optional<Path> system_ca_file;
  // From starting a request until its response headers have arrived.
  std::chrono::milliseconds header_timeout{30'000};
  // Each read of a body: a streaming read fails after this long without any
  // data arriving; a whole-body read must be complete within it.
  std::chrono::milliseconds read_timeout{30'000};
  // A streamed body must also keep up an average of min_body_rate bytes per
  // second over each body_rate_window, so a server that drips a byte now and
  // then cannot keep a request (and the run) alive without end.
  std::uint64_t min_body_rate = 1024;
  std::chrono::milliseconds body_rate_window{60'000};
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// The status error for a final `status` outside 2xx and the address that
// answered.
[[nodiscard]] Error status_error(int status, std::string_view url);
// The standard reason phrase of a status code ("Not Found"), or "" when the
// code has none.
[[nodiscard]] std::string_view reason_phrase(int status);
// The address without user name and password, as shown in messages.
[[nodiscard]] std::string redact_url(std::string_view url);

// What a streaming request knows once the final response headers are in.
struct ResponseHead {
  int status = 0;
  // Absent when the server announced no length (chunked or close-delimited).
  std::optional<std::uint64_t> content_length;
  // The address that answered (after redirects), credentials removed.
  std::string url;

  // Success for 2xx, otherwise the status error.
  [[nodiscard]] Status error_for_status() const;
};

struct HttpResponse {
  int status = 0;
  // The address that answered (after redirects), credentials removed.
  std::string url;
  // The whole body for a status below 400; empty otherwise (error bodies are
  // not read).
  std::string body;

  // Success for 2xx, otherwise the status error.
  [[nodiscard]] Status error_for_status() const;
};

struct GetOptions {
  std::vector<HttpHeader> headers;
  // Bytes are counted as they arrive; more than this fails the read.
  std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
};

class HttpsClient;
using SharedHttpsClient = std::shared_ptr<HttpsClient>;

class HttpsClient {
 public:
  // Takes each read of the body, at most 65,536 bytes; an error stops the
  // request and is returned unchanged by get_streaming.
  using BodyReceiver = std::function<Status(std::span<const std::byte>)>;
  // Called once when the final response headers have arrived. It hands back
  // what receives the body, so no byte can reach a receiver that was never
  // made; an error stops the request and is returned unchanged.
  using HeadCallback = std::function<Result<BodyReceiver>(const ResponseHead&)>;

  // Reads the proxy settings (https_proxy, else all_proxy, and no_proxy; each
  // also in upper case) and the extra certificates; an unreadable certificate
  // file, or one without any certificate, is a builder error saying why.
  [[nodiscard]] static Result<SharedHttpsClient> create(HttpsClientSettings settings = {});

  // GET with the whole body read into memory (one read under read_timeout).
  [[nodiscard]] Result<HttpResponse> get(std::string_view url, const GetOptions& options = {});

  // GET with the body handed over as it arrives. Success means the body was
  // complete: a connection closed before the announced length is an error.
  [[nodiscard]] Status get_streaming(std::string_view url, const std::vector<HttpHeader>& headers,
                                     const HeadCallback& on_head);

  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  struct Impl;
  explicit HttpsClient(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel
