#include "net/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/fault_env.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace orvel {
namespace {

using testing::BodyFraming;
using testing::FaultEnv;
using ::testing::HasSubstr;
using testing::HttpsTestServer;
using ::testing::Not;
using testing::ScriptedResponse;
using ::testing::StartsWith;
using testing::TempDir;

// Long enough that only a time limit of the client can end the wait; the
// server wakes every waiting answer when it stops.
constexpr std::chrono::milliseconds kForever{60'000};

ScriptedResponse ok_with(std::string body, BodyFraming framing = BodyFraming::ContentLength) {
  ScriptedResponse response;
  response.body = std::move(body);
  response.framing = framing;
  return response;
}

ScriptedResponse status_only(int status) {
  ScriptedResponse response;
  response.status = status;
  response.body = "error page";
  return response;
}

std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// Every test trusts the test authority as its "system" store and sees no
// proxy, whatever the machine running the tests has configured.
class HttpsClientTest : public ::testing::Test {
 protected:
  HttpsClientTest() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      fault_env_.set_environment(name, std::nullopt);
    }
    testing::write_test_file(system_store_, testing::test_authority().certificate_pem());
  }

  [[nodiscard]] HttpsClientSettings settings() const {
    HttpsClientSettings result;
    result.system_ca_file = system_store_;
    return result;
  }

  SharedHttpsClient make_client(HttpsClientSettings client_settings) {
    auto client = HttpsClient::create(std::move(client_settings));
    EXPECT_TRUE(client.has_value()) << client.error().text();
    return client.value_or(nullptr);
  }
  SharedHttpsClient make_client() { return make_client(settings()); }

  // The body as delivered by get_streaming, or its error.
  Result<std::string> stream(HttpsClient& client, const std::string& url) {
    std::string body;
    auto done = client.get_streaming(url, {}, [&](const ResponseHead& head) -> Result<HttpsClient::BodyReceiver> {
      if (auto ok = head.error_for_status(); !ok) return fail(ok.error());
      return [&](std::span<const std::byte> data) {
        body.append(reinterpret_cast<const char*>(data.data()), data.size());
        return Status{};
      };
    });
    if (!done) return fail(done.error());
    return body;
  }

  TempDir dir_;
  FaultEnv fault_env_;
  ScopedEnv scoped_env_{fault_env_};
  std::filesystem::path system_store_ = dir_ / "system.pem";
  HttpsTestServer server_;
};

TEST_F(HttpsClientTest, WholeBodyGetReturnsStatusBodyAndSendsHeaders) {
  std::string body = pattern_body(300'000);
  server_.respond("/index.json", ok_with(body));
  auto client = make_client();

  GetOptions options;
  options.headers.push_back({"content-Type", "application/json"});
  auto response = client->get(server_.url("/index.json"), options);

  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->url, server_.url("/index.json"));
  EXPECT_EQ(response->body, body);
  EXPECT_TRUE(response->error_for_status().has_value());
  auto requests = server_.requests("/index.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(HttpsClientTest, ErrorStatusesKeepTheirCodeAndNameTheReasonAndAddress) {
  struct Case {
    int status;
    const char* expected;
  };
  const Case cases[] = {
      {404, "HTTP status client error (404 Not Found) for url ({url})"},
      {403, "HTTP status client error (403 Forbidden) for url ({url})"},
      {500, "HTTP status server error (500 Internal Server Error) for url ({url})"},
      {503, "HTTP status server error (503 Service Unavailable) for url ({url})"},
      {599, "HTTP status server error (599) for url ({url})"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = "/status/" + std::to_string(c.status);
    server_.respond(path, status_only(c.status));
    std::string expected = c.expected;
    expected.replace(expected.find("{url}"), 5, server_.url(path));

    auto response = client->get(server_.url(path));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, "");
    auto status = response->error_for_status();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text(), expected);

    auto streamed = stream(*client, server_.url(path));
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().text(), expected);
  }
}

TEST_F(HttpsClientTest, StreamingDeliversHeadThenReadsOfAtMost64KiB) {
  struct Case {
    BodyFraming framing;
    std::optional<std::uint64_t> expected_length;
  };
  const std::string body = pattern_body(1'000'000);
  auto client = make_client();
  for (const auto& c : {Case{BodyFraming::ContentLength, 1'000'000}, Case{BodyFraming::Chunked, std::nullopt}}) {
    SCOPED_TRACE(c.framing == BodyFraming::Chunked ? "chunked" : "content-length");
    server_.respond("/archive.zip", ok_with(body, c.framing));
    std::vector<std::string> events;
    std::string received;
    std::size_t largest_read = 0;
    auto done = client->get_streaming(server_.url("/archive.zip"), {},
                                      [&](const ResponseHead& head) -> Result<HttpsClient::BodyReceiver> {
                                        EXPECT_EQ(head.status, 200);
                                        EXPECT_EQ(head.content_length, c.expected_length);
                                        EXPECT_TRUE(received.empty());
                                        events.push_back("head");
                                        return [&](std::span<const std::byte> data) {
                                          largest_read = std::max(largest_read, data.size());
                                          received.append(reinterpret_cast<const char*>(data.data()), data.size());
                                          return Status{};
                                        };
                                      });
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(events, std::vector<std::string>{"head"});
    EXPECT_EQ(received, body);
    EXPECT_LE(largest_read, 65'536u);
  }
}

TEST_F(HttpsClientTest, CallbackErrorsStopTheRequestAndComeBackUnchanged) {
  server_.respond("/archive.zip", ok_with(pattern_body(200'000)));
  auto client = make_client();
  const Error refused(ErrorKind::InvalidInput, "not wanted");
  const Error disk_full(ErrorKind::Other, "No space left on device (os error 28)", 28);

  auto at_head =
      client->get_streaming(server_.url("/archive.zip"), {},
                            [&](const ResponseHead&) -> Result<HttpsClient::BodyReceiver> { return fail(refused); });
  ASSERT_FALSE(at_head.has_value());
  EXPECT_EQ(at_head.error(), refused);

  auto in_body = client->get_streaming(server_.url("/archive.zip"), {},
                                       [&](const ResponseHead&) -> Result<HttpsClient::BodyReceiver> {
                                         return [&](std::span<const std::byte>) { return Status(fail(disk_full)); };
                                       });
  ASSERT_FALSE(in_body.has_value());
  EXPECT_EQ(in_body.error(), disk_full);
}

TEST_F(HttpsClientTest, AddressesThatAreNotHttpsAreNeverSent) {
  auto client = make_client();
  server_.respond("/x", ok_with("x"));
  std::string plain = "http://127.0.0.1:" + std::to_string(server_.port()) + "/x";
  for (const std::string& url : {plain, std::string("ftp://127.0.0.1/x"), std::string("not an address"),
                                 std::string(""), std::string("https://")}) {
    SCOPED_TRACE(url);
    auto response = client->get(url);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text(), "builder error");
    auto streamed = stream(*client, url);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().text(), "builder error");
  }
  EXPECT_EQ(server_.request_count("/x"), 0);
}

TEST_F(HttpsClientTest, RedirectsAreFollowedOnlyWithinHttps) {
  auto client = make_client();
  server_.respond("/moved", testing::redirect_to(server_.url("/target")));
  server_.respond("/target", ok_with("payload"));
  auto followed = client->get(server_.url("/moved"));
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "payload");
  EXPECT_EQ(followed->url, server_.url("/target"));

  // A reply must not be able to move a request onto plain HTTP.
  server_.respond("/downgrade",
                  testing::redirect_to("http://127.0.0.1:" + std::to_string(server_.port()) + "/target", 301));
  auto downgraded = client->get(server_.url("/downgrade"));
  ASSERT_FALSE(downgraded.has_value());
  EXPECT_EQ(downgraded.error().text(), "error sending request for url (" + server_.url("/downgrade") +
                                           "): redirect to an address that is not https refused");
  EXPECT_EQ(server_.request_count("/target"), 1);

  server_.respond("/loop", testing::redirect_to(server_.url("/loop")));
  auto looping = client->get(server_.url("/loop"));
  ASSERT_FALSE(looping.has_value());
  EXPECT_THAT(looping.error().text(), StartsWith("error sending request for url (" + server_.url("/loop") + "): "));
  EXPECT_EQ(server_.request_count("/loop"), 11);  // the first request and ten redirects
}

TEST_F(HttpsClientTest, TransportFailuresNameTheAddressAndTheCause) {
  auto client = make_client();
  std::string url = "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api";
  auto response = client->get(url);
  ASSERT_FALSE(response.has_value());
  std::string prefix = "error sending request for url (" + url + "): ";
  EXPECT_THAT(response.error().text(), StartsWith(prefix));
  EXPECT_GT(response.error().text().size(), prefix.size());
}

TEST_F(HttpsClientTest, CredentialsInAnAddressAreNeverShown) {
  auto client = make_client();
  std::string refused = "https://admin:hunter2@127.0.0.1:" + std::to_string(testing::closed_port()) + "/api";
  auto transport = client->get(refused);
  ASSERT_FALSE(transport.has_value());
  EXPECT_THAT(transport.error().text(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(transport.error().text(), HasSubstr("https://127.0.0.1:"));

  server_.respond("/missing", status_only(404));
  std::string answered = "https://admin:hunter2@127.0.0.1:" + std::to_string(server_.port()) + "/missing";
  auto response = client->get(answered);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->error_for_status().error().text(),
            "HTTP status client error (404 Not Found) for url (" + server_.url("/missing") + ")");

  // Addresses are the server's choice: a message quotes 512 bytes at most.
  const std::string long_path = "/" + std::string(2'000, 'p');
  auto long_refused = client->get(server_.url(long_path));
  ASSERT_TRUE(long_refused.has_value()) << long_refused.error().text();
  EXPECT_EQ(long_refused->error_for_status().error().text(),
            "HTTP status client error (404 Not Found) for url (" + server_.url(long_path).substr(0, 512) + "\u2026)");

  struct Case {
    const char* url;
    const char* shown;
  };
  for (const auto& c :
       {Case{"https://u:p@host/a@b", "https://host/a@b"}, Case{"https://u@host:8443", "https://host:8443"},
        Case{"https://host/path?q=a@b", "https://host/path?q=a@b"}, Case{"no scheme", "no scheme"}}) {
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
}

TEST_F(HttpsClientTest, ExtraCertificatesAreTrustedBesideTheSystemStore) {
  testing::TestCertificateAuthority extra_authority("Extra Authority");
  testing::TestCertificateAuthority unknown_authority("Unknown Authority");
  HttpsTestServer extra_server(extra_authority.issue_server_certificate());
  HttpsTestServer unknown_server(unknown_authority.issue_server_certificate());
  for (auto* server : {&server_, &extra_server, &unknown_server}) server->respond("/x", ok_with("trusted"));
  testing::write_test_file(dir_ / "extra.pem", extra_authority.certificate_pem());

  auto without_extra = make_client();
  HttpsClientSettings with_extra_settings = settings();
  with_extra_settings.extra_ca_file = dir_ / "extra.pem";
  auto with_extra = make_client(with_extra_settings);

  auto expect_trusted = [](HttpsClient& client, const HttpsTestServer& server) {
    auto response = client.get(server.url("/x"));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->body, "trusted");
  };
  auto expect_refused = [](HttpsClient& client, const HttpsTestServer& server) {
    auto response = client.get(server.url("/x"));
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response.error().text(), StartsWith("error sending request for url (" + server.url("/x") + "): "));
  };
  expect_trusted(*with_extra, server_);
  expect_trusted(*with_extra, extra_server);
  expect_refused(*with_extra, unknown_server);
  expect_trusted(*without_extra, server_);
  expect_refused(*without_extra, extra_server);

  // The machine's own store, as the program uses it: none of the test
  // authorities is in it, and the extra file still adds its one.
  HttpsClientSettings machine_settings = settings();
  machine_settings.system_ca_file.reset();
  auto machine_only = make_client(machine_settings);
  machine_settings.extra_ca_file = dir_ / "extra.pem";
  auto machine_with_extra = make_client(machine_settings);
  expect_refused(*machine_only, server_);
  expect_refused(*machine_only, extra_server);
  expect_trusted(*machine_with_extra, extra_server);
  expect_refused(*machine_with_extra, server_);

  EXPECT_EQ(unknown_server.request_count("/x"), 0);
  EXPECT_EQ(extra_server.request_count("/x"), 2);
}

TEST_F(HttpsClientTest, UnusableExtraCertificateFileFailsTheBuild) {
  testing::write_test_file(dir_ / "empty.pem", "no certificate here\n");
  struct Case {
    std::filesystem::path file;
    std::string expected_start;
  };
  for (const auto& c : {Case{dir_ / "missing.pem", "builder error: cannot read certificate file "},
                        Case{dir_ / "empty.pem", "builder error: no PEM certificate in "}}) {
    HttpsClientSettings client_settings = settings();
    client_settings.extra_ca_file = c.file;
    auto client = HttpsClient::create(client_settings);
    ASSERT_FALSE(client.has_value());
    EXPECT_THAT(client.error().text(), StartsWith(c.expected_start + c.file.string()));
  }
}

TEST_F(HttpsClientTest, WaitingTooLongForTheHeadersFailsTheRequest) {
  ScriptedResponse slow = ok_with("late");
  slow.delay_before_headers = kForever;
  server_.respond("/slow", slow);
  testing::SilentServer silent;
  HttpsClientSettings short_limits = settings();
  short_limits.header_timeout = std::chrono::milliseconds(200);
  auto client = make_client(short_limits);

  // One server answers the handshake but not the request, the other never
  // even completes the handshake.
  for (const std::string& url : {server_.url("/slow"), silent.url("/slow")}) {
    SCOPED_TRACE(url);
    auto response = client->get(url);
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response.error().text(), StartsWith("error sending request for url (" + url + "): "));
    EXPECT_THAT(response.error().text(), HasSubstr("timed out"));
  }
}

TEST_F(HttpsClientTest, ABodyThatStallsFailsAsUnreadable) {
  ScriptedResponse stalling = ok_with(pattern_body(100'000));
  stalling.stall_after_bytes = 1'000;
  stalling.stall_for = kForever;
  server_.respond("/stall", stalling);
  HttpsClientSettings short_limits = settings();
  short_limits.read_timeout = std::chrono::milliseconds(200);
  auto client = make_client(short_limits);

  auto whole = client->get(server_.url("/stall"));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().text(), "error decoding response body: operation timed out");

  std::size_t received = 0;
  auto streamed =
      client->get_streaming(server_.url("/stall"), {}, [&](const ResponseHead&) -> Result<HttpsClient::BodyReceiver> {
        return [&](std::span<const std::byte> data) {
          received += data.size();
          return Status{};
        };
      });
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().text(), "error decoding response body: operation timed out");
  EXPECT_EQ(received, 1'000u);
}

TEST_F(HttpsClientTest, ABodyCutShortIsNeverASuccess) {
  auto client = make_client();
  for (BodyFraming framing : {BodyFraming::ContentLength, BodyFraming::Chunked}) {
    SCOPED_TRACE(framing == BodyFraming::Chunked ? "chunked" : "content-length");
    ScriptedResponse cut = ok_with(pattern_body(200'000), framing);
    cut.cut_after_bytes = 100'000;
    server_.respond("/cut", cut);

    auto whole = client->get(server_.url("/cut"));
    ASSERT_FALSE(whole.has_value());
    EXPECT_THAT(whole.error().text(), StartsWith("error decoding response body: "));

    auto streamed = stream(*client, server_.url("/cut"));
    ASSERT_FALSE(streamed.has_value());
    EXPECT_THAT(streamed.error().text(), StartsWith("error decoding response body: "));
  }
}

TEST_F(HttpsClientTest, WholeBodiesAreCappedAsTheyArrive) {
  struct Case {
    BodyFraming framing;
    std::uint64_t cap;
    const char* expected_error;  // nullptr: the body is accepted
  };
  const Case cases[] = {
      {BodyFraming::ContentLength, 1000, nullptr},
      {BodyFraming::Chunked, 1000, nullptr},
      {BodyFraming::ContentLength, 999,
       "error decoding response body: response body of 1000 bytes exceeds the limit of 999 bytes"},
      {BodyFraming::Chunked, 999, "error decoding response body: response body exceeds the limit of 999 bytes"},
  };
  auto client = make_client();
  const std::string body = pattern_body(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cap) + (c.framing == BodyFraming::Chunked ? " chunked" : " content-length"));
    server_.respond("/capped", ok_with(body, c.framing));
    GetOptions options;
    options.max_body_bytes = c.cap;
    auto response = client->get(server_.url("/capped"), options);
    if (c.expected_error == nullptr) {
      ASSERT_TRUE(response.has_value()) << response.error().text();
      EXPECT_EQ(response->body, body);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().text(), c.expected_error);
    }
  }
}

TEST_F(HttpsClientTest, ProxySettingsComeFromTheEnvironment) {
  server_.respond("/x", ok_with("direct"));
  fault_env_.set_environment("https_proxy", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
  auto proxied = make_client();
  auto through_proxy = proxied->get(server_.url("/x"));
  ASSERT_FALSE(through_proxy.has_value());
  EXPECT_THAT(through_proxy.error().text(), StartsWith("error sending request for url (" + server_.url("/x") + "): "));

  fault_env_.set_environment("no_proxy", "127.0.0.1");
  auto exempted = make_client();
  auto direct = exempted->get(server_.url("/x"));
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(server_.request_count("/x"), 1);
}

TEST_F(HttpsClientTest, TwoThreadsShareOneClient) {
  const std::string body_a = pattern_body(150'000);
  const std::string body_b = std::string(80'000, 'z');
  server_.respond("/a", ok_with(body_a));
  server_.respond("/b", ok_with(body_b, BodyFraming::Chunked));
  auto client = make_client();
  constexpr int kRequestsPerThread = 20;

  auto run = [&](const std::string& path, const std::string& expected, bool streaming) {
    int good = 0;
    for (int i = 0; i < kRequestsPerThread; ++i) {
      Result<std::string> body = streaming ? stream(*client, server_.url(path)) : [&]() -> Result<std::string> {
        auto response = client->get(server_.url(path));
        if (!response) return fail(response.error());
        return response->body;
      }();
      if (body && *body == expected) ++good;
    }
    return good;
  };
  int good_a = 0;
  std::thread other([&] { good_a = run("/a", body_a, false); });
  int good_b = run("/b", body_b, true);
  other.join();
  EXPECT_EQ(good_a, kRequestsPerThread);
  EXPECT_EQ(good_b, kRequestsPerThread);
}

}  // namespace
}  // namespace orvel
