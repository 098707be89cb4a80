/*
 * A loopback TLS server for tests that answers each HTTP request path with a scripted list of
 * steps: send bytes or TLS records, pause, close cleanly or reset. The constructor loads the
 * certificate, binds a free port and starts one accept thread, and each accepted socket gets its
 * own thread running serve. That thread reads request heads, fetches the script through
 * next_answer and plays it until a step ends the connection. Scripts, counters, open sockets and
 * the stopping flag share one mutex. The destructor sets stopping and shuts sockets down so
 * blocked reads, writes, pauses and the accept return, then joins every thread.
 */
#include "testing/raw_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

namespace orvel::testing {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("raw TLS server: ") + what);
}

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Unknown codes get a generic phrase: 418 becomes "HTTP/1.1 418 Status".
std::string_view reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads until a whole request head is in `pending`, takes it out and returns
// its path; nothing when the connection ends first.
std::optional<std::string> read_request_path(SSL* ssl, std::string& pending) {
  // The search first looks at leftover bytes, so a second request that arrived with the first is
  // answered without another read.
  std::array<char, 4096> buffer{};
  auto head_end = pending.find("\r\n\r\n");
  while (head_end == std::string::npos) {
    int count = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (count <= 0) return std::nullopt;
    pending.append(buffer.data(), static_cast<std::size_t>(count));
    head_end = pending.find("\r\n\r\n");
  }
  // "GET /path HTTP/1.1": the path lies between the first two spaces.
  std::string_view line = std::string_view(pending).substr(0, pending.find("\r\n"));
  auto path_start = line.find(' ');
  auto path_end = line.find(' ', path_start + 1);
  // A request line with fewer than two spaces, such as "GET", yields no path, and the caller
  // treats that like an ended connection; the head is still consumed.
  std::optional<std::string> path;
  if (path_start != std::string_view::npos && path_end != std::string_view::npos) {
    path = std::string(line.substr(path_start + 1, path_end - path_start - 1));
  }
  pending.erase(0, head_end + 4);
  return path;
}

// After the handshake, TLS writes go to memory and what collected there is
// sent with one socket write: records written together arrive together, and
// a client that went away is an error rather than a signal.
bool flush(SSL* ssl, int socket) {
  BIO* out = SSL_get_wbio(ssl);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  for (long sent = 0; sent < size;) {
    ssize_t count = ::send(socket, data + sent, static_cast<std::size_t>(size - sent), MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += count;
  }
  // Emptying the memory buffer keeps the next flush from sending these bytes again.
  return BIO_reset(out) == 1;
}

bool send_records(SSL* ssl, int socket, const std::vector<std::string>& records) {
  for (const std::string& record : records) {
    // Each non-empty string gets its own SSL_write, so it starts a separate TLS record, and one
    // flush then sends them all together.
    if (record.empty()) continue;
    if (SSL_write(ssl, record.data(), static_cast<int>(record.size())) != static_cast<int>(record.size())) {
      return false;
    }
  }
  return flush(ssl, socket);
}

}  // namespace

// send(bytes) is send_records with a single record.
RawStep RawStep::send(std::string bytes) { return RawStep{Kind::Send, {std::move(bytes)}, {}}; }
RawStep RawStep::send_records(std::vector<std::string> records) { return RawStep{Kind::Send, std::move(records), {}}; }
RawStep RawStep::pause(std::chrono::milliseconds duration) { return RawStep{Kind::Pause, {}, duration}; }
RawStep RawStep::close() { return RawStep{Kind::Close, {}, {}}; }
RawStep RawStep::reset() { return RawStep{Kind::Reset, {}, {}}; }

// For example, response_head(404, 12) gives "HTTP/1.1 404 Not Found", the fixed content type and
// "Content-Length: 12", then the blank line.
std::string response_head(int status, std::uint64_t content_length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

struct RawTlsServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

RawTlsServer::RawTlsServer(const PemCertificate& certificate) : tls_(std::make_unique<Tls>()) {
  tls_->context = SSL_CTX_new(TLS_server_method());
  require(tls_->context != nullptr, "TLS context");
  const ParsedCertificate parsed = parse_certificate(certificate);
  require(parsed.certificate && parsed.key && SSL_CTX_use_certificate(tls_->context, parsed.certificate.get()) == 1 &&
              SSL_CTX_use_PrivateKey(tls_->context, parsed.key.get()) == 1,
          "certificate");

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listener_ >= 0, "socket");
  // sin_port stays zero, so bind picks a free port, and getsockname reads it back for url().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  socklen_t length = sizeof address;
  require(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  port_ = ntohs(address.sin_port);
  require(::listen(listener_, 16) == 0, "listen");
  accept_thread_ = std::thread([this] { accept_connections(); });
}

RawTlsServer::~RawTlsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes every connection blocked in a read or a write.
    for (int socket : open_sockets_) ::shutdown(socket, SHUT_RDWR);
  }
  // Lets a pause in progress return at once instead of waiting out its duration.
  wake_.notify_all();
  // Wakes the accept; no connection thread is started after this.
  ::shutdown(listener_, SHUT_RDWR);
  accept_thread_.join();
  // No thread is added once the accept thread has returned, so this loop needs no lock.
  for (std::thread& thread : connection_threads_) thread.join();
  ::close(listener_);
}

// next_answer hands out a copy, so replacing a script does not change a connection already playing
// the old one.
void RawTlsServer::respond(const std::string& path, std::vector<RawStep> steps) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(steps);
}

std::string RawTlsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int RawTlsServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int RawTlsServer::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = requests_.find(path);
  return found == requests_.end() ? 0 : found->second;
}

void RawTlsServer::accept_connections() {
  for (;;) {
    // The accept blocks outside the lock. After the destructor's shutdown it fails and the
    // stopping check ends the loop. A failed accept while running is retried.
    int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (socket >= 0) ::close(socket);
      return;
    }
    if (socket < 0) continue;
    ++connections_;
    open_sockets_.push_back(socket);
    connection_threads_.emplace_back([this, socket] { serve(socket); });
  }
}

void RawTlsServer::serve(int socket) {
  // The memory BIO replaces only the write side after the handshake; reads still come from the
  // socket. SSL_set0_wbio hands it to ssl, so it is freed by hand only on the failure path.
  SslPtr ssl(SSL_new(tls_->context));
  BIO* memory = BIO_new(BIO_s_mem());
  if (!ssl || !memory || SSL_set_fd(ssl.get(), socket) != 1 || SSL_accept(ssl.get()) != 1) {
    BIO_free(memory);
    ERR_clear_error();
    close_socket(socket, RawStep::Kind::Close);
    return;
  }
  SSL_set0_wbio(ssl.get(), memory);
  // How the steps ended the connection; nothing while it stays open.
  auto play = [&](const std::vector<RawStep>& steps) -> std::optional<RawStep::Kind> {
    for (const RawStep& step : steps) {
      switch (step.kind) {
        case RawStep::Kind::Send:
          if (!send_records(ssl.get(), socket, step.records)) return RawStep::Kind::Close;
          break;
        case RawStep::Kind::Pause:
          if (!pause(step.duration)) return RawStep::Kind::Close;
          break;
        case RawStep::Kind::Close:
          // Queues close_notify and sends it before the socket is closed.
          SSL_shutdown(ssl.get());
          (void)flush(ssl.get(), socket);
          return RawStep::Kind::Close;
        case RawStep::Kind::Reset:
          // Skips the TLS shutdown so close_socket aborts the connection.
          return RawStep::Kind::Reset;
      }
    }
    return std::nullopt;
  };
  std::string pending;
  // Steps that run out leave the connection open for another request. When no request arrives or
  // the client ends the connection, it is closed normally.
  std::optional<RawStep::Kind> ending = RawStep::Kind::Close;
  while (auto path = read_request_path(ssl.get(), pending)) {
    ending = play(next_answer(*path));
    if (ending) break;
  }
  ERR_clear_error();
  close_socket(socket, ending.value_or(RawStep::Kind::Close));
}

bool RawTlsServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // Durations of zero or less do not wait. Once stopping is set this returns false, which ends the
  // connection as a Close.
  if (duration.count() > 0) wake_.wait_for(lock, duration, [this] { return stopping_; });
  return !stopping_;
}

std::vector<RawStep> RawTlsServer::next_answer(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Every request is counted, scripted or not. An unscripted path gets a 404 whose body is "not
  // scripted".
  ++requests_[path];
  auto found = scripts_.find(path);
  if (found != scripts_.end()) return found->second;
  const std::string missing = "not scripted";
  return {RawStep::send(response_head(404, missing.size()) + missing)};
}

void RawTlsServer::close_socket(int socket, RawStep::Kind how) {
  std::lock_guard lock(mutex_);
  // A zero linger timeout makes close reset the connection instead of ending it with a FIN.
  if (how == RawStep::Kind::Reset) {
    const linger abortive{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  ::close(socket);
  // Closing and removing under the lock keeps the destructor from shutting down a descriptor
  // already closed here.
  std::erase(open_sockets_, socket);
}

}  // namespace orvel::testing
