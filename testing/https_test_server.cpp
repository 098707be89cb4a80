/*
 * Runs an HTTPS server inside the test process with cpp-httplib. One catch-all GET handler records
 * each request and takes the scripted answer under mutex_. It then either sets the body whole or
 * streams it through a content provider that can wait, stall or cut off. The accept loop runs on
 * thread_ until the destructor, which first sets stopping_ and wakes every pause so handlers
 * return before the server is stopped and joined. SilentServer and closed_port use raw loopback
 * sockets for servers that never answer or that refuse outright.
 */
#include "testing/https_test_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orvel::testing {

namespace {

// Setup failures throw std::runtime_error with the text prefixed by "test server: ", so a broken
// fixture fails the test at construction.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Bytes go through unsigned char because std::tolower on a negative char is undefined; strings
  // of different length never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first Content-Type header in the script wins; without one the body is sent as
// application/octet-stream.
std::string content_type_of(const ScriptedResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (equal_ignoring_case(name, "Content-Type")) return value;
  }
  return "application/octet-stream";
}

// Binds a socket to 127.0.0.1 on a port the system picks; returns the socket
// and the port.
std::pair<int, int> bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  address.sin_port = 0;
  require(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  socklen_t length = sizeof address;
  require(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  return {fd, ntohs(address.sin_port)};
}

std::string loopback_url(int port, std::string_view path) {
  return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

ScriptedResponse redirect_to(std::string location, int status) {
  ScriptedResponse response;
  response.status = status;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpsTestServer::Server {
  std::unique_ptr<httplib::SSLServer> https;
};

HttpsTestServer::HttpsTestServer(const PemCertificate& certificate) : server_(std::make_unique<Server>()) {
  const ParsedCertificate parsed = parse_certificate(certificate);
  require(parsed.certificate && parsed.key, "certificate");
  server_->https = std::make_unique<httplib::SSLServer>(parsed.certificate.get(), parsed.key.get());
  require(server_->https->is_valid(), "TLS context");

  auto& https = *server_->https;
  https.set_keep_alive_timeout(1);
  https.Get(".*", [this](const httplib::Request& request, httplib::Response& reply) {
    RecordedRequest recorded{request.path, {}};
    for (const auto& [name, value] : request.headers) recorded.headers.emplace_back(name, value);
    // The request is recorded before any delay, so request_count sees it even while its answer is
    // still waiting.
    auto script = next_response(std::move(recorded));
    // A pause cut short by the destructor returns with the reply untouched.
    if (!pause(script.delay_before_headers)) return;
    reply.status = script.status;
    for (const auto& [name, value] : script.headers) {
      // Content-Type is left out here and passed as the content type below, so it is not set
      // twice.
      if (!equal_ignoring_case(name, "Content-Type")) reply.set_header(name, value);
    }
    // A stall or cut forces streaming even with Content-Length framing, since set_content would
    // send the whole body at once.
    bool misbehaves = script.stall_after_bytes || script.cut_after_bytes;
    if (script.framing == BodyFraming::ContentLength && !misbehaves) {
      reply.set_content(script.body, content_type_of(script));
      return;
    }
    // The body is shared so that the provider, which httplib keeps and calls after this handler
    // returns, still owns it.
    auto body = std::make_shared<std::string>(std::move(script.body));
    auto send = [this, body, script](std::size_t offset, httplib::DataSink& sink) {
      std::size_t sent = offset;
      auto send_until = [&](std::size_t limit) {
        limit = std::min(limit, body->size());
        while (sent < limit) {
          // Writes go out in pieces of at most 16384 bytes: a 40000-byte body goes as 16384, 16384
          // and 7232.
          std::size_t piece = std::min<std::size_t>(16'384, limit - sent);
          if (!sink.write(body->data() + sent, piece)) return false;
          sent += piece;
        }
        return true;
      };
      // The stall happens only when the resume point is not past it: with a 100-byte body and a
      // stall after 40, bytes 0 to 39 go out, the pause runs, then the other 60 follow.
      if (script.stall_after_bytes && sent <= *script.stall_after_bytes) {
        if (!send_until(*script.stall_after_bytes)) return false;
        if (!pause(script.stall_for)) return false;
      }
      if (script.cut_after_bytes) {
        // Returning false makes the server drop the connection mid-body.
        send_until(*script.cut_after_bytes);
        return false;
      }
      if (!send_until(body->size())) return false;
      // Only chunked framing needs done() to send the final chunk; with a length, the provider
      // stops once that many bytes are written.
      if (script.framing == BodyFraming::Chunked) sink.done();
      return true;
    };
    if (script.framing == BodyFraming::Chunked) {
      reply.set_chunked_content_provider(content_type_of(script), send);
    } else {
      reply.set_content_provider(
          body->size(), content_type_of(script),
          [send](std::size_t offset, std::size_t, httplib::DataSink& sink) { return send(offset, sink); });
    }
  });

  port_ = https.bind_to_any_port("127.0.0.1");
  require(port_ > 0, "bind");
  // The thread uses the SSLServer owned by server_, which outlives it because the destructor joins
  // before members are destroyed.
  thread_ = std::thread([&https] { https.listen_after_bind(); });
  // A stop before the accept loop runs would be lost and leave the thread
  // waiting forever in accept.
  while (!https.is_running()) std::this_thread::yield();
}

HttpsTestServer::~HttpsTestServer() {
  {
    // stopping_ is set under the lock so a pause that checks it cannot miss the notify that
    // follows.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->https->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpsTestServer::respond(const std::string& path, ScriptedResponse response) {
  respond_in_turn(path, {std::move(response)});
}

void HttpsTestServer::respond_in_turn(const std::string& path, std::vector<ScriptedResponse> responses) {
  std::lock_guard lock(mutex_);
  // Any earlier script for the path is replaced, and its served count starts again at zero.
  scripts_[path] = Script{std::move(responses), 0};
}

std::string HttpsTestServer::url(std::string_view path) const { return loopback_url(port_, path); }

int HttpsTestServer::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = requests_.find(path);
  return found == requests_.end() ? 0 : static_cast<int>(found->second.size());
}

std::vector<RecordedRequest> HttpsTestServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = requests_.find(path);
  return found == requests_.end() ? std::vector<RecordedRequest>{} : found->second;
}

// The index stops at the last response: with two scripted, requests get responses 0, 1, 1, 1 while
// served keeps counting.
ScriptedResponse HttpsTestServer::next_response(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  std::string path = request.path;
  requests_[path].push_back(std::move(request));
  auto found = scripts_.find(path);
  // An empty list is treated like no script, which also keeps size() - 1 from wrapping.
  if (found == scripts_.end() || found->second.responses.empty()) {
    ScriptedResponse missing;
    missing.status = 404;
    missing.body = "not scripted";
    return missing;
  }
  auto& script = found->second;
  std::size_t index = std::min(script.served, script.responses.size() - 1);
  ++script.served;
  return script.responses[index];
}

bool HttpsTestServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // A zero or negative duration does not wait, but still reports whether the server is stopping.
  if (duration.count() > 0) wake_.wait_for(lock, duration, [this] { return stopping_; });
  return !stopping_;
}

SilentServer::SilentServer() {
  auto [fd, port] = bind_loopback();
  socket_ = fd;
  port_ = port;
  require(::listen(socket_, 16) == 0, "listen");
}

SilentServer::~SilentServer() { ::close(socket_); }

std::string SilentServer::url(std::string_view path) const { return loopback_url(port_, path); }

int closed_port() {
  // Bound but never listening: connecting to it is refused, and no other
  // test can take the port while the socket stays open. The socket is kept
  // for the life of the process.
  static const int port = [] { return bind_loopback().second; }();
  return port;
}

}  // namespace orvel::testing
