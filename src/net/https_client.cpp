#include "net/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <utility>

#include "json/text.h"
#include "net/tls_trust.h"

namespace orvel {

namespace {

// Redirect hops a request may take before it fails.
constexpr long kMaxRedirects = 10;
// One read of a streamed body hands over at most this many bytes.
constexpr long kReadBufferBytes = 65'536;
// Idle transfer handles kept for their open connections.
constexpr std::size_t kMaxIdleHandles = 4;

const char* const kSendErrorPrefix = "error sending request for url (";
const char* const kDecodeError = "error decoding response body";
const char* const kBuilderError = "builder error";

std::string to_text(std::uint64_t value) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;
  return std::string(digits.data(), end);
}

// A cause may quote what a server sent (a host name, a redirect's address).
Error send_error(std::string_view url, std::string_view cause) {
  return Error::other(kSendErrorPrefix + redact_url(url) + "): " + json::shorten_text(cause, json::kMaxQuotedBytes));
}

Error decode_error(std::string_view cause) {
  return Error::other(std::string(kDecodeError) + ": " + json::shorten_text(cause, json::kMaxQuotedBytes));
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// libcurl ignores a Location header without a value and follows no redirect.
bool is_blank_header_value(std::string_view value) {
  return value.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Proxy settings as libcurl itself would take them from the environment, but
// read through Env so that they are visible to tests like every other input.
std::optional<std::string> first_set_variable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env().get_environment(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

Status initialise_curl_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return fail_other(std::string(kBuilderError) + ": " + curl_easy_strerror(result));
  return {};
}

// Whether a kept connection has bytes waiting (or its end) while no request
// is under way: bytes a server sent beyond an answer's announced length.
// libcurl would reuse such a connection and read them as the answer to the
// next request, so it must not be reused. libcurl does the polling, so the
// client makes no system call of its own.
bool has_unread_input(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return false;
  CURLM* multi = curl_multi_init();
  if (!multi) return true;  // cannot tell: a new connection is the safe choice
  curl_waitfd waiting{socket, CURL_WAIT_POLLIN, 0};
  CURLMcode code = curl_multi_wait(multi, &waiting, 1, 0, nullptr);
  curl_multi_cleanup(multi);
  return code != CURLM_OK || waiting.revents != 0;
}

}  // namespace

namespace {

std::string without_credentials(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto at = url.rfind('@', authority_end - 1);
  if (at == std::string_view::npos || at < authority_start) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(at + 1));
}

}  // namespace

// Addresses come from servers (the endpoint names the index and the archive
// base), so a message never carries more of one than a reader needs.
std::string redact_url(std::string_view url) {
  return json::shorten_text(without_credentials(url), json::kMaxQuotedBytes);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

Error status_error(int status, std::string_view url) {
  std::string text = status < 400   ? "HTTP status redirection error ("
                     : status < 500 ? "HTTP status client error ("
                                    : "HTTP status server error (";
  text += to_text(static_cast<std::uint64_t>(status));
  if (const auto phrase = reason_phrase(status); !phrase.empty()) text.append(" ").append(phrase);
  text.append(") for url (").append(redact_url(url)).append(")");
  return Error::other(std::move(text));
}

namespace {

// Interim 1xx answers never reach a caller, so every other status outside
// 2xx is a final refusal: a redirect that was not followed included.
bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

Status ResponseHead::error_for_status() const {
  if (!is_success(status)) return fail(status_error(status, url));
  return {};
}

Status HttpResponse::error_for_status() const {
  if (!is_success(status)) return fail(status_error(status, url));
  return {};
}

struct HttpsClient::Impl {
  HttpsClientSettings settings;
  SharedExtraTrust extra_trust;
  std::string proxy;     // "" means no proxy
  std::string no_proxy;  // "" means no exceptions

  // Name lookups and TLS sessions are shared by every transfer. Connections
  // are not: libcurl does not support one connection cache in concurrent
  // threads, so each idle transfer handle keeps its own connections instead
  // and is lent to one request at a time.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // An idle handle and the socket of the one connection it keeps
  // (CURL_SOCKET_BAD when it keeps none).
  struct IdleHandle {
    CURL* handle;
    curl_socket_t socket;
  };
  std::mutex idle_mutex;
  std::vector<IdleHandle> idle_handles;

  ~Impl() {
    for (const IdleHandle& idle : idle_handles) curl_easy_cleanup(idle.handle);
    if (share) curl_share_cleanup(share);
  }

  CURL* take_handle() {
    for (;;) {
      std::optional<IdleHandle> idle;
      {
        std::lock_guard lock(idle_mutex);
        if (idle_handles.empty()) break;
        idle = idle_handles.back();
        idle_handles.pop_back();
      }
      if (!has_unread_input(idle->socket)) return idle->handle;
      // Closes the connection with what is waiting on it.
      curl_easy_cleanup(idle->handle);
    }
    return curl_easy_init();
  }

  void return_handle(CURL* handle) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) socket = CURL_SOCKET_BAD;
    // A reset keeps the handle's open connections; only the options go.
    curl_easy_reset(handle);
    std::lock_guard lock(idle_mutex);
    if (idle_handles.size() < kMaxIdleHandles) {
      idle_handles.push_back({handle, socket});
      return;
    }
    curl_easy_cleanup(handle);
  }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpsClient::Impl*>(user)->share_locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpsClient::Impl*>(user)->share_locks[data].unlock();
}

enum class BodyMode { Whole, Streaming };

enum class Phase { WaitingForHead, ReadingBody, StoppedAtErrorStatus };

// The state of one request, reached from libcurl's callbacks.
//
// libcurl follows redirects itself and never hands over the body of one it
// follows. A head that announces a redirect is therefore kept pending: when
// libcurl follows it, the next head replaces it; when libcurl does not (an
// empty or unusable Location), the first body byte or the end of the transfer
// makes it the final answer. Body bytes only ever reach the receiver
// that accepting a final head produced.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  CURL* handle = nullptr;
  const HttpsClientSettings* settings = nullptr;
  BodyMode mode = BodyMode::Whole;
  const HttpsClient::HeadCallback* on_head = nullptr;
  std::uint64_t max_body_bytes = 0;

  Phase phase = Phase::WaitingForHead;
  bool location_given = false;      // the head being read names a place to go
  bool redirect_pending = false;    // a complete redirect head, perhaps final
  bool request_unanswered = false;  // sent, and no head has come back yet
  ResponseHead head;
  std::optional<HttpsClient::BodyReceiver> receiver;  // streaming, once a final head is accepted
  std::string body;
  std::uint64_t received = 0;
  Clock::time_point started = Clock::now();
  Clock::time_point head_arrived;
  Clock::time_point last_data;
  Clock::time_point rate_window_start;
  std::uint64_t rate_window_received = 0;

  // Why the transfer was stopped from inside a callback, when it was.
  std::optional<Error> caller_error;           // returned unchanged
  std::optional<std::string> body_failure;     // becomes a body-decoding error
  std::optional<std::string> timeout_failure;  // before or after the head
  std::optional<std::string> send_failure;     // becomes a sending error
  std::array<char, CURL_ERROR_SIZE> curl_message{};

  // The three callbacks below answer whether the transfer goes on.

  // A blank line ends a head: interim answers are skipped, a redirect waits
  // to see whether libcurl follows it, anything else is the final answer.
  bool head_complete() {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // A 304 answers a conditional request, which is never sent: it is final
    // whatever it points to.
    const bool redirect = code >= 300 && code < 400 && code != 304 && location_given;
    location_given = false;
    if (code < 200) return true;
    request_unanswered = false;
    if (redirect) {
      redirect_pending = true;
      return true;
    }
    return accept_final_head(code);
  }

  // The pending redirect was not followed: it is the answer after all.
  bool accept_pending_head() {
    redirect_pending = false;
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return accept_final_head(code);
  }

  bool accept_final_head(long code) {
    head.status = static_cast<int>(code);
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
    const char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) head.url = redact_url(effective);
    head_arrived = last_data = rate_window_start = Clock::now();
    phase = Phase::ReadingBody;

    if (mode == BodyMode::Streaming) {
      auto accepted = (*on_head)(head);
      if (!accepted) {
        caller_error = accepted.error();
        return false;
      }
      receiver.emplace(std::move(*accepted));
      return true;
    }
    if (!is_success(head.status)) {
      // Callers only need the status of a refused request; its body is not read.
      phase = Phase::StoppedAtErrorStatus;
      return false;
    }
    if (head.content_length && *head.content_length > max_body_bytes) {
      body_failure = "response body of " + to_text(*head.content_length) + " bytes exceeds the limit of " +
                     to_text(max_body_bytes) + " bytes";
      return false;
    }
    return true;
  }

  bool body_arrived(const char* data, std::size_t size) {
    if (phase == Phase::WaitingForHead) {
      if (!redirect_pending || !accept_pending_head()) return false;
    }
    last_data = Clock::now();
    if (mode == BodyMode::Streaming) {
      auto accepted = (*receiver)(std::as_bytes(std::span(data, size)));
      if (!accepted) {
        caller_error = accepted.error();
        return false;
      }
      received += size;
      return true;
    }
    if (size > max_body_bytes - received) {
      body_failure = "response body exceeds the limit of " + to_text(max_body_bytes) + " bytes";
      return false;
    }
    body.append(data, size);
    received += size;
    return true;
  }

  // libcurl sends a request again by itself when a kept connection closes
  // before any answer; one attempt must stay one request, so that the
  // caller's attempt counts and pauses hold.
  bool request_starting() {
    if (request_unanswered) {
      send_failure = "connection closed before any response";
      return false;
    }
    request_unanswered = true;
    return true;
  }

  bool check_time_limits() {
    auto now = Clock::now();
    if (phase == Phase::WaitingForHead) {
      if (now - started > settings->header_timeout) {
        timeout_failure = "operation timed out";
        return false;
      }
      return true;
    }
    // A whole body is one read; a streamed body is many, each with the full allowance.
    auto since = mode == BodyMode::Whole ? head_arrived : last_data;
    if (now - since > settings->read_timeout || body_too_slow(now)) {
      timeout_failure = "operation timed out";
      return false;
    }
    return true;
  }

  // Judged once per window: fewer bytes than the window's share of the
  // minimum rate ends the transfer.
  bool body_too_slow(Clock::time_point now) {
    const auto window = settings->body_rate_window;
    if (now - rate_window_start < window) return false;
    const auto window_ms = static_cast<std::uint64_t>(window.count());
    const std::uint64_t needed = settings->min_body_rate * window_ms / 1000;
    if (received - rate_window_received < needed) return true;
    rate_window_start = now;
    rate_window_received = received;
    return false;
  }

  [[nodiscard]] std::string curl_cause(CURLcode code) const {
    if (curl_message[0] != '\0') return std::string(curl_message.data());
    return curl_easy_strerror(code);
  }

  // The request's outcome from libcurl's result and what the callbacks saw.
  [[nodiscard]] Status outcome(CURLcode code, std::string_view url) {
    // A redirect that libcurl did not follow, with no body: the final answer.
    if (code == CURLE_OK && phase == Phase::WaitingForHead && redirect_pending) (void)accept_pending_head();
    if (caller_error) return fail(*caller_error);
    if (send_failure) return fail(send_error(url, *send_failure));
    if (phase == Phase::StoppedAtErrorStatus) return {};
    bool head_seen = phase != Phase::WaitingForHead;
    if (timeout_failure) {
      if (head_seen) return fail(decode_error(*timeout_failure));
      return fail(send_error(url, *timeout_failure));
    }
    if (body_failure) return fail(decode_error(*body_failure));
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      // The address itself was checked before sending, so only a redirect
      // can lead here.
      return fail(send_error(url, "redirect to an address that is not https refused"));
    }
    if (code != CURLE_OK) {
      if (head_seen) return fail(decode_error(curl_cause(code)));
      return fail(send_error(url, curl_cause(code)));
    }
    if (!head_seen) return fail(send_error(url, "no response"));
    // libcurl reports a short body itself; this guards against a transfer
    // that ends "successfully" without the announced bytes.
    bool body_expected = head.status != 204 && head.status != 304;
    if (body_expected && head.content_length && received < *head.content_length) {
      return fail(decode_error("response body ended after " + to_text(received) + " of " +
                               to_text(*head.content_length) + " bytes"));
    }
    return {};
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (transfer.phase != Phase::WaitingForHead) return size * count;
  if (starts_with_ignoring_case(line, "location:") && !is_blank_header_value(line.substr(9))) {
    transfer.location_given = true;
  }
  bool blank_line = line == "\r\n" || line == "\n";
  if (blank_line && !transfer.head_complete()) return 0;
  return size * count;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (bytes == 0) return 0;
  if (!transfer.body_arrived(data, bytes)) return CURL_WRITEFUNC_ERROR;
  return bytes;
}

int on_request_start(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  return transfer.request_starting() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  return transfer.check_time_limits() ? 0 : 1;
}

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Only absolute https addresses with a host are sent anywhere.
bool is_usable_address(std::string_view url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  std::string text(url);
  bool usable = curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  usable = usable && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
           std::string_view(scheme) == "https" && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
           host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return usable;
}

}  // namespace

Result<SharedHttpsClient> HttpsClient::create(HttpsClientSettings settings) {
  if (auto ready = initialise_curl_once(); !ready) return fail(ready.error());
  auto impl = std::make_unique<Impl>();
  if (settings.extra_ca_file) {
    auto pem = read_whole_file(*settings.extra_ca_file);
    if (!pem) {
      return fail_other(std::string(kBuilderError) + ": cannot read certificate file " +
                        path_to_utf8(*settings.extra_ca_file) + ": " + pem.error().text());
    }
    auto trust = parse_extra_trust(*pem);
    if (!trust) {
      return fail_other(std::string(kBuilderError) + ": " + trust.error().text() + " in " +
                        path_to_utf8(*settings.extra_ca_file));
    }
    impl->extra_trust = std::move(*trust);
  }
  impl->settings = std::move(settings);
  impl->proxy = first_set_variable({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}).value_or("");
  impl->no_proxy = first_set_variable({"no_proxy", "NO_PROXY"}).value_or("");

  impl->share = curl_share_init();
  if (!impl->share) return fail_other(std::string(kBuilderError) + ": out of memory");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::make_shared<HttpsClient>(std::move(impl));
}

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;

namespace {

// Runs one request on a handle lent by the client.
Status perform(HttpsClient::Impl& impl, std::string_view url, const std::vector<HttpHeader>& headers,
               Transfer& transfer) {
  if (!is_usable_address(url)) return fail_other(kBuilderError);

  HeaderList header_list;
  for (const auto& header : headers) {
    std::string line = header.name + ": " + header.value;
    // Appending keeps the head of a non-empty list, so only the first append
    // hands over ownership.
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (!head) return fail(send_error(url, "out of memory"));
    if (!header_list) header_list.reset(head);
  }

  CURL* handle = impl.take_handle();
  if (!handle) return fail(send_error(url, "out of memory"));
  transfer.handle = handle;
  transfer.settings = &impl.settings;
  std::string url_text(url);
  const auto& settings = impl.settings;

  curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_SHARE, impl.share);
  // One kept connection per handle: the one checked before the handle is
  // lent again (take_handle) is then the only one it can reuse.
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.system_ca_file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, path_to_utf8(*settings.system_ca_file).c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  } else {
    apply_system_trust(handle);
  }
  apply_tls_trust(handle, impl.extra_trust.get());
  // Set explicitly, even when empty, so that libcurl never reads the
  // environment behind our back.
  curl_easy_setopt(handle, CURLOPT_PROXY, impl.proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, impl.no_proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.header_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.curl_message.data());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // The progress callback is the clock for both time limits: libcurl calls it
  // at least about once a second even while nothing arrives.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_request_start);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);

  transfer.started = Transfer::Clock::now();
  CURLcode code = curl_easy_perform(handle);
  auto result = transfer.outcome(code, url);
  impl.return_handle(handle);
  return result;
}

}  // namespace

Result<HttpResponse> HttpsClient::get(std::string_view url, const GetOptions& options) {
  Transfer transfer;
  transfer.mode = BodyMode::Whole;
  transfer.max_body_bytes = options.max_body_bytes;
  if (auto done = perform(*impl_, url, options.headers, transfer); !done) return fail(done.error());
  HttpResponse response;
  response.status = transfer.head.status;
  response.url = std::move(transfer.head.url);
  response.body = std::move(transfer.body);
  return response;
}

Status HttpsClient::get_streaming(std::string_view url, const std::vector<HttpHeader>& headers,
                                  const HeadCallback& on_head) {
  Transfer transfer;
  transfer.mode = BodyMode::Streaming;
  transfer.on_head = &on_head;
  return perform(*impl_, url, headers, transfer);
}

}  // namespace orvel
