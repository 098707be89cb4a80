// Network faults against the three callers of the client: the package index
// (endpoint, then index, 5 attempts), the release manifest (3 attempts, body
// failures final) and the archive download (3 attempts). A server that
// misbehaves on purpose must end each of them with a clear error within the
// client's (here shortened) time limits, after exactly the attempts the
// caller allows, and no download may leave a file under its final name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archives/download.h"
#include "archives/manifest.h"
#include "config/package_index.h"
#include "net/https_client.h"
#include "testing/fault_env.h"
#include "testing/https_test_server.h"
#include "testing/raw_tls_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/zip_builder.h"
#include "updater/pipeline.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::BodyFraming;
using testing::FaultEnv;
using testing::HttpsTestServer;
using testing::RawStep;
using testing::RawTlsServer;
using testing::redirect_to;
using testing::response_head;
using testing::ScriptedResponse;
using testing::TempDir;

// The client's limits, shortened so that waiting for them is cheap.
constexpr std::chrono::milliseconds kHeaderLimit{400};
constexpr std::chrono::milliseconds kReadLimit{400};
// Longer than any limit: only the client's limit can end such a wait (the
// server wakes every waiting answer when it stops).
constexpr std::chrono::milliseconds kForever{60'000};
constexpr std::chrono::seconds kIndexPause{5};
// A pause of the raw server long enough for the client to read what came
// before it.
constexpr std::chrono::milliseconds kBeat{50};
constexpr std::uint32_t kIndexAttempts = 5;

// The most a call may take: every attempt may wait out both limits, and a
// tenth more.
std::chrono::milliseconds within_limits(int attempts) { return attempts * (kHeaderLimit + kReadLimit) * 11 / 10; }

ScriptedResponse body(std::string text, BodyFraming framing = BodyFraming::ContentLength) {
  ScriptedResponse response;
  response.body = std::move(text);
  response.framing = framing;
  return response;
}

ScriptedResponse status(int code) {
  ScriptedResponse response;
  response.status = code;
  return response;
}

ScriptedResponse never_answers() {
  ScriptedResponse response;
  response.delay_before_headers = kForever;
  return response;
}

ScriptedResponse cut_short(std::string text, std::size_t after) {
  ScriptedResponse response = body(std::move(text));
  response.cut_after_bytes = after;
  return response;
}

ScriptedResponse stalls_mid_body(std::string text, std::size_t after) {
  ScriptedResponse response = body(std::move(text));
  response.stall_after_bytes = after;
  response.stall_for = kForever;
  return response;
}

// What an HTTP library never sends, played by the raw server.
//
// Bytes after an answer's announced length: in the body's TLS record, in a
// record of their own that arrives with it (waiting when the answer has been
// read), in a later write while the connection stays open, or followed by a
// close.
enum class Excess { SameRecord, NextRecord, LaterWrite, ThenClose };

std::vector<RawStep> longer_than_announced(const std::string& text, const std::string& extra, Excess how) {
  const std::string answer = response_head(200, text.size()) + text;
  switch (how) {
    case Excess::SameRecord:
      return {RawStep::send(answer + extra)};
    case Excess::NextRecord:
      return {RawStep::send_records({answer, extra})};
    case Excess::LaterWrite:
      return {RawStep::send(answer), RawStep::pause(kBeat), RawStep::send(extra)};
    case Excess::ThenClose:
      return {RawStep::send(answer + extra), RawStep::close()};
  }
  return {};
}

std::vector<RawStep> exactly(const std::string& text) {
  return {RawStep::send(response_head(200, text.size()) + text)};
}

// Announces the whole text, sends the first `after` bytes of it, then resets
// the connection (RST, not a close).
std::vector<RawStep> reset_mid_body(const std::string& text, std::size_t after) {
  return {RawStep::send(response_head(200, text.size()) + text.substr(0, after)), RawStep::pause(kBeat),
          RawStep::reset()};
}

// Every test trusts the test authority as its "system" store, sees no proxy,
// records pauses instead of sleeping and captures the console.
class NetworkFaultTest : public ::testing::Test {
 protected:
  NetworkFaultTest() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      fault_env_.set_environment(name, std::nullopt);
    }
    testing::write_test_file(dir_ / "system.pem", testing::test_authority().certificate_pem());
    client_ = make_client(kHeaderLimit, kReadLimit);
    auto logger = Logger::open(dir_ / "logs" / "Orvel_Updater_Log.txt", 10);
    EXPECT_TRUE(logger) << logger.error().text();
    logger_ = logger.value_or(nullptr);
  }

  SharedHttpsClient make_client(std::chrono::milliseconds header_limit, std::chrono::milliseconds read_limit) {
    HttpsClientSettings settings;
    settings.system_ca_file = dir_ / "system.pem";
    settings.header_timeout = header_limit;
    settings.read_timeout = read_limit;
    auto client = HttpsClient::create(settings);
    EXPECT_TRUE(client) << client.error().text();
    return client.value_or(nullptr);
  }

  TempDir dir_;
  FaultEnv fault_env_;
  ScopedEnv scoped_env_{fault_env_};
  SharedHttpsClient client_;
  SharedLogger logger_;
};

// --- Package index -------------------------------------------------------

constexpr const char* kEndpoint = "/api/v2/updater-config";
constexpr const char* kIndex = "/index.json";

struct IndexCase {
  std::string label;
  std::function<void(HttpsTestServer&)> script;
  std::optional<std::string> failure_start;  // nothing: the fetch succeeds
  int endpoint_requests;
  int index_requests;
};

ScriptedResponse endpoint_reply(const HttpsTestServer& server) {
  return body(R"({"pkgIndex": ")" + server.url(kIndex) + R"(", "url": "https://downloads.test/"})");
}

const std::string kGoodIndex = R"({"2.17.01": {"win32_x64": {"Orvel_Node": ""}}})";

TEST_F(NetworkFaultTest, PackageIndexFaultsUseEveryAttemptAndEndWithTheLastCause) {
  const std::string after_retries = "Failed to get package index after retries: ";
  const std::vector<IndexCase> cases = {
      {"endpoint accepts and never answers", [](HttpsTestServer& s) { s.respond(kEndpoint, never_answers()); },
       after_retries + "error sending request for url (", 5, 0},
      {"endpoint reply over 1 MiB, announced",
       [](HttpsTestServer& s) { s.respond(kEndpoint, body(std::string((1u << 20) + 1, ' '))); },
       after_retries + "error decoding response body: response body of 1048577 bytes exceeds the limit of 1048576", 5,
       0},
      {"endpoint reply without end",
       [](HttpsTestServer& s) { s.respond(kEndpoint, body(std::string(3u << 20, ' '), BodyFraming::Chunked)); },
       after_retries + "error decoding response body: response body exceeds the limit of 1048576 bytes", 5, 0},
      {"index cut short",
       [](HttpsTestServer& s) {
         s.respond(kEndpoint, endpoint_reply(s));
         s.respond(kIndex, cut_short(kGoodIndex, 10));
       },
       after_retries + "error decoding response body: ", 5, 5},
      {"index stalls mid-body",
       [](HttpsTestServer& s) {
         s.respond(kEndpoint, endpoint_reply(s));
         s.respond(kIndex, stalls_mid_body(kGoodIndex, 10));
       },
       after_retries + "error decoding response body: ", 5, 5},
      {"endpoint redirected to plain http",
       [](HttpsTestServer& s) {
         s.respond(kEndpoint, redirect_to("http://127.0.0.1:" + std::to_string(s.port()) + kEndpoint));
       },
       after_retries + "error sending request for url (", 5, 0},
      {"index 5xx four times, then served",
       [](HttpsTestServer& s) {
         s.respond(kEndpoint, endpoint_reply(s));
         s.respond_in_turn(kIndex, {status(503), status(502), status(500), status(504), body(kGoodIndex)});
       },
       std::nullopt, 5, 5},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.label);
    FaultEnv case_env;
    ScopedEnv scoped(case_env);
    HttpsTestServer server;
    c.script(server);

    auto fetched = fetch_package_index(*client_, server.url(kEndpoint), kIndexAttempts, kIndexPause, *logger_);

    if (c.failure_start) {
      ASSERT_FALSE(fetched);
      EXPECT_TRUE(fetched.error().text().starts_with(*c.failure_start)) << fetched.error().text();
    } else {
      ASSERT_TRUE(fetched) << fetched.error().text();
    }
    EXPECT_EQ(server.request_count(kEndpoint), c.endpoint_requests);
    EXPECT_EQ(server.request_count(kIndex), c.index_requests);
    const std::size_t failed_attempts = c.failure_start ? kIndexAttempts : kIndexAttempts - 1;
    EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(failed_attempts, kIndexPause));
  }
}

// The index cap, announced or reached as the bytes arrive. Producing a
// 64 MiB answer takes the test server longer than the shortened limits, so
// the limits are the real ones here: only the cap may end these requests.
TEST_F(NetworkFaultTest, IndexOverItsCapFailsEveryAttempt) {
  const SharedHttpsClient patient = make_client(std::chrono::seconds(30), std::chrono::seconds(30));
  const std::string over_cap((64u << 20) + 65'536, ' ');
  struct Case {
    std::string label;
    ScriptedResponse index;
    std::uint32_t attempts;  // each attempt of the unannounced body moves 64 MiB: one is enough
    std::string cause;
  };
  const Case cases[] = {
      {"announced, then nothing", stalls_mid_body(over_cap, 0), kIndexAttempts,
       "response body of 67174400 bytes exceeds the limit of 67108864 bytes"},
      {"no length announced", body(over_cap, BodyFraming::Chunked), 1,
       "response body exceeds the limit of 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpsTestServer server;
    server.respond(kEndpoint, endpoint_reply(server));
    server.respond(kIndex, c.index);

    auto fetched = fetch_package_index(*patient, server.url(kEndpoint), c.attempts, kIndexPause, *logger_);

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text(),
              "Failed to get package index after retries: error decoding response body: " + c.cause);
    EXPECT_EQ(server.request_count(kIndex), static_cast<int>(c.attempts));
  }
}

// Bytes beyond an announced length are never part of a document, and a
// connection that carried them is not used again: here they are a complete
// forged answer, which a reused connection would hand to the index request.
// A reset in the middle of a reply fails the attempt like a cut.
TEST_F(NetworkFaultTest, IndexRepliesLongerThanAnnouncedOrResetMidBody) {
  const std::string forged_index = R"({"6.66.66": {"win32_x64": {"Orvel_Node": ""}}})";
  const std::string forged_answer = response_head(200, forged_index.size()) + forged_index;
  struct Case {
    std::string label;
    std::function<void(RawTlsServer&)> script;
    std::optional<std::string> failure;  // nothing: the genuine index is fetched
    int endpoint_requests;
    int index_requests;
    int connections;
  };
  auto endpoint_text = [](const RawTlsServer& s) {
    return R"({"pkgIndex": ")" + s.url(kIndex) + R"(", "url": "https://downloads.test/"})";
  };
  auto overrun = [&](Excess how) {
    return [&, how](RawTlsServer& s) {
      s.respond(kEndpoint, longer_than_announced(endpoint_text(s), forged_answer, how));
      s.respond(kIndex, exactly(kGoodIndex));
    };
  };
  const std::string after_retries = "Failed to get package index after retries: error decoding response body: ";
  const std::vector<Case> cases = {
      {"exact lengths share one connection",
       [&](RawTlsServer& s) {
         s.respond(kEndpoint, exactly(endpoint_text(s)));
         s.respond(kIndex, exactly(kGoodIndex));
       },
       std::nullopt, 1, 1, 1},
      {"forged answer after the reply, same record", overrun(Excess::SameRecord), std::nullopt, 1, 1, 2},
      {"forged answer after the reply, next record", overrun(Excess::NextRecord), std::nullopt, 1, 1, 2},
      {"forged answer after the reply, then closed", overrun(Excess::ThenClose), std::nullopt, 1, 1, 2},
      {"endpoint reply reset mid-body",
       [&](RawTlsServer& s) { s.respond(kEndpoint, reset_mid_body(endpoint_text(s), 10)); },
       after_retries + "Recv failure: Connection reset by peer", 5, 0, 5},
      {"index reset mid-body",
       [&](RawTlsServer& s) {
         s.respond(kEndpoint, exactly(endpoint_text(s)));
         s.respond(kIndex, reset_mid_body(kGoodIndex, 10));
       },
       after_retries + "Recv failure: Connection reset by peer", 5, 5, 5},
  };
  const auto genuine = parse_package_index(kGoodIndex);
  ASSERT_TRUE(genuine) << genuine.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultEnv case_env;
    ScopedEnv scoped(case_env);
    const SharedHttpsClient client = make_client(kHeaderLimit, kReadLimit);
    RawTlsServer server;
    c.script(server);
    const auto started = std::chrono::steady_clock::now();

    auto fetched = fetch_package_index(*client, server.url(kEndpoint), kIndexAttempts, kIndexPause, *logger_);

    EXPECT_LE(std::chrono::steady_clock::now() - started, within_limits(c.endpoint_requests + c.index_requests));
    if (c.failure) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().text(), *c.failure);
    } else {
      ASSERT_TRUE(fetched) << fetched.error().text();
      EXPECT_EQ(fetched->index, *genuine);
    }
    EXPECT_EQ(server.request_count(kEndpoint), c.endpoint_requests);
    EXPECT_EQ(server.request_count(kIndex), c.index_requests);
    EXPECT_EQ(server.connection_count(), c.connections);
    const std::size_t pauses = c.failure ? kIndexAttempts : 0;
    EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(pauses, kIndexPause));
  }
}

// --- Release manifest ------------------------------------------------------

constexpr const char* kArchive = "/2.17.01/win32_x64/Orvel_Node.zip";
constexpr const char* kManifest = "/2.17.01/win32_x64/Orvel_Node.zip.manifest.json";

struct ManifestCase {
  std::string label;
  std::function<void(HttpsTestServer&)> script;
  std::string failure_start;
  int requests;
  int attempts = requests;
};

TEST_F(NetworkFaultTest, ManifestFaultsRetryOnlyWhatNeverGotAnAnswer) {
  const std::string digest(64, 'a');
  const std::string manifest = R"({"zipSha256": ")" + digest + R"(", "version": "2.17.01"})";
  const std::vector<ManifestCase> cases = {
      {"accepts and never answers", [](HttpsTestServer& s) { s.respond(kManifest, never_answers()); },
       "error sending request for url (", 3},
      {"redirected to plain http",
       [](HttpsTestServer& s) {
         s.respond(kManifest, redirect_to("http://127.0.0.1:" + std::to_string(s.port()) + kManifest));
       },
       "error sending request for url (", 3},
      {"redirected to file", [](HttpsTestServer& s) { s.respond(kManifest, redirect_to("file:///etc/passwd")); },
       "error sending request for url (", 3},
      {"redirected to ftp",
       [](HttpsTestServer& s) { s.respond(kManifest, redirect_to("ftp://127.0.0.1/manifest.json")); },
       "error sending request for url (", 3},
      // Each attempt follows the loop ten times before giving up: 3 x 11.
      {"redirect loop", [](HttpsTestServer& s) { s.respond(kManifest, redirect_to(s.url(kManifest))); },
       "error sending request for url (", 33, 3},
      {"cut short", [&](HttpsTestServer& s) { s.respond(kManifest, cut_short(manifest, 20)); },
       "error decoding response body: ", 1},
      {"stalls mid-body", [&](HttpsTestServer& s) { s.respond(kManifest, stalls_mid_body(manifest, 20)); },
       "error decoding response body: ", 1},
      {"body without end",
       [](HttpsTestServer& s) { s.respond(kManifest, body(std::string(2u << 20, ' '), BodyFraming::Chunked)); },
       "error decoding response body: response body exceeds the limit of 1048576 bytes", 1},
      {"5xx on every attempt", [](HttpsTestServer& s) { s.respond(kManifest, status(503)); },
       "HTTP status server error (503 Service Unavailable) for url (", 3},
  };
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.label);
    FaultEnv case_env;
    ScopedEnv scoped(case_env);
    HttpsTestServer server;
    c.script(server);

    auto fetched = fetch_manifest(*client_, server.url(kArchive), "2.17.01", *logger_);

    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().text().starts_with(c.failure_start)) << fetched.error().text();
    EXPECT_EQ(server.request_count(kManifest), c.requests);
    EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(c.attempts - 1, kManifestRetryPause));
  }
}

// Peers the client must not trust, and one that never finishes its
// handshake: each attempt fails before any answer, so all three are made, and
// no request ever reaches a server.
TEST_F(NetworkFaultTest, UntrustedOrSilentPeersFailEveryManifestAttempt) {
  using std::chrono::days;
  const testing::TestCertificateAuthority stranger("Unknown Authority");
  HttpsTestServer unknown_authority(stranger.issue_server_certificate());
  HttpsTestServer expired(
      testing::test_authority().issue_server_certificate({.valid_from = -days(30), .valid_until = -days(1)}));
  HttpsTestServer other_host(testing::test_authority().issue_server_certificate(
      {.common_name = "updates.invalid", .alternative_names = "DNS:updates.invalid"}));
  testing::SilentServer silent;
  struct Case {
    std::string label;
    std::string archive_url;
    // The text ends with one of these.
    std::vector<std::string> causes;
    const HttpsTestServer* server;  // nothing for the silent peer
  };
  const Case cases[] = {
      {"certificate from an unknown authority",
       unknown_authority.url(kArchive),
       {"SSL certificate problem: unable to get local issuer certificate"},
       &unknown_authority},
      {"expired certificate", expired.url(kArchive), {"SSL certificate problem: certificate has expired"}, &expired},
      {"certificate for another host",
       other_host.url(kArchive),
       {"SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
       &other_host},
      // Two clocks share the limit: libcurl's for the connection and the
      // client's for the headers; whichever notices first names the cause.
      {"handshake never answered", silent.url(kArchive), {"SSL connection timeout", "operation timed out"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultEnv case_env;
    ScopedEnv scoped(case_env);
    const auto started = std::chrono::steady_clock::now();

    auto fetched = fetch_manifest(*client_, c.archive_url, "2.17.01", *logger_);

    EXPECT_LE(std::chrono::steady_clock::now() - started, within_limits(kManifestAttempts));
    ASSERT_FALSE(fetched);
    std::vector<std::string> texts;
    for (const std::string& cause : c.causes) {
      texts.push_back("error sending request for url (" + c.archive_url + ".manifest.json): " + cause);
    }
    EXPECT_THAT(fetched.error().text(), ::testing::AnyOfArray(texts));
    EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(2, kManifestRetryPause));
    if (c.server) {
      EXPECT_EQ(c.server->request_count(kManifest), 0);
    }
  }
}

// A manifest is read as exactly its announced bytes or refused: bytes after
// them never join the document (here they would make it invalid JSON), and an
// announced length that ends inside the document leaves JSON that does not
// parse. A reset mid-body is a body failure, so it is final.
TEST_F(NetworkFaultTest, ManifestIsReadToItsAnnouncedLengthOrRefused) {
  const std::string digest(64, 'a');
  const std::string manifest = R"({"zipSha256": ")" + digest + R"(", "version": "2.17.01"})";
  const std::string extra = R"(, "zipSha256": ")" + std::string(64, 'b') + R"("})";
  struct Case {
    std::string label;
    std::vector<RawStep> answer;
    std::optional<std::string> failure;  // nothing: the manifest as announced is read
  };
  const Case cases[] = {
      {"longer than announced, same record", longer_than_announced(manifest, extra, Excess::SameRecord), std::nullopt},
      {"longer than announced, later write", longer_than_announced(manifest, extra, Excess::LaterWrite), std::nullopt},
      {"longer than announced, then closed", longer_than_announced(manifest, extra, Excess::ThenClose), std::nullopt},
      {"announced length ends inside the document",
       longer_than_announced(manifest.substr(0, 20), manifest.substr(20), Excess::SameRecord),
       "error decoding response body"},
      {"reset mid-body", reset_mid_body(manifest, 20),
       "error decoding response body: Recv failure: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultEnv case_env;
    ScopedEnv scoped(case_env);
    RawTlsServer server;
    server.respond(kManifest, c.answer);
    const auto started = std::chrono::steady_clock::now();

    auto fetched = fetch_manifest(*client_, server.url(kArchive), "2.17.01", *logger_);

    EXPECT_LE(std::chrono::steady_clock::now() - started, within_limits(1));
    if (c.failure) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().text(), *c.failure);
    } else {
      ASSERT_TRUE(fetched) << fetched.error().text();
      ASSERT_TRUE(fetched->has_value());
      EXPECT_EQ((*fetched)->zipSha256, digest);
    }
    EXPECT_EQ(server.request_count(kManifest), 1);
    EXPECT_TRUE(case_env.sleeps().empty());
  }
}

// --- Archive download ------------------------------------------------------

struct DownloadCase {
  std::string label;
  std::function<void(HttpsTestServer&, const std::string& archive)> script;
  std::optional<std::string> failure_start;  // nothing: the download succeeds
  int requests;
};

TEST_F(NetworkFaultTest, DownloadFaultsUseThreeAttemptsAndLeaveNoFinalFile) {
  const fs::path source = dir_ / "source.zip";
  testing::build_zip(source, {testing::ZipTestEntry("bin/app.exe", "program", testing::ZipCompression::Store)});
  const std::string archive = testing::read_test_file(source);

  const std::vector<DownloadCase> cases = {
      {"cut short every time", [](HttpsTestServer& s, const std::string& a) { s.respond(kArchive, cut_short(a, 30)); },
       "error decoding response body: ", 3},
      {"stalls mid-body every time",
       [](HttpsTestServer& s, const std::string& a) { s.respond(kArchive, stalls_mid_body(a, 30)); },
       "error decoding response body: ", 3},
      {"never answers", [](HttpsTestServer& s, const std::string&) { s.respond(kArchive, never_answers()); },
       "error sending request for url (", 3},
      {"redirected to plain http",
       [](HttpsTestServer& s, const std::string&) {
         s.respond(kArchive, redirect_to("http://127.0.0.1:" + std::to_string(s.port()) + kArchive));
       },
       "error sending request for url (", 3},
      {"5xx twice, then served",
       [](HttpsTestServer& s, const std::string& a) {
         s.respond_in_turn(kArchive, {status(500), status(503), body(a)});
       },
       std::nullopt, 3},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.label);
    FaultEnv case_env;
    ScopedEnv scoped(case_env);
    HttpsTestServer server;
    server.respond(kManifest, status(404));
    c.script(server, archive);
    const fs::path cache = dir_ / ("cache-" + std::to_string(&c - cases.data()));
    fs::create_directories(cache);
    const DownloadInputs inputs{cache, "win32_x64", server.url("/"), client_, logger_, 1, {"Orvel_Node", "2.17.01"}};

    auto fetched = fetch_module_archive(inputs);

    const fs::path final_name = archive_path(cache, "Orvel_Node", "win32_x64", "2.17.01");
    if (c.failure_start) {
      ASSERT_FALSE(fetched);
      EXPECT_TRUE(fetched.error().text().starts_with(*c.failure_start)) << fetched.error().text();
      EXPECT_FALSE(fs::exists(final_name));
    } else {
      ASSERT_TRUE(fetched) << fetched.error().text();
      EXPECT_EQ(testing::read_test_file(final_name), archive);
    }
    EXPECT_EQ(server.request_count(kArchive), c.requests);
    EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(2, kDownloadRetryPause));
  }
}

// The archive file holds exactly the announced bytes: extra bytes after them
// are not written, an announced length shorter than the archive leaves a
// truncated archive that the check refuses, and a reset mid-body fails the
// attempt. Nothing refused stays under the final name.
TEST_F(NetworkFaultTest, DownloadKeepsExactlyTheAnnouncedBytesAndFailsOnAReset) {
  const fs::path source = dir_ / "source.zip";
  testing::build_zip(source, {testing::ZipTestEntry("bin/app.exe", "program", testing::ZipCompression::Store)});
  const std::string archive = testing::read_test_file(source);
  const std::string extra = "trailing bytes that are no part of the archive";
  struct Case {
    std::string label;
    std::vector<RawStep> answer;
    std::optional<std::string> failure;  // nothing: the archive is downloaded
    int requests;
  };
  const std::vector<Case> cases = {
      {"longer than announced, same record", longer_than_announced(archive, extra, Excess::SameRecord), std::nullopt,
       1},
      {"longer than announced, later write", longer_than_announced(archive, extra, Excess::LaterWrite), std::nullopt,
       1},
      {"announced length ends inside the archive",
       longer_than_announced(archive.substr(0, archive.size() - 10), archive.substr(archive.size() - 10),
                             Excess::SameRecord),
       "invalid Zip archive: not a Zip archive", 3},
      {"reset mid-body", reset_mid_body(archive, 30),
       "error decoding response body: Recv failure: Connection reset by peer", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultEnv case_env;
    ScopedEnv scoped(case_env);
    RawTlsServer server;  // the manifest is not scripted: 404, so the archive is checked on its own
    server.respond(kArchive, c.answer);
    const fs::path cache = dir_ / ("cache-" + std::to_string(&c - cases.data()));
    fs::create_directories(cache);
    const DownloadInputs inputs{cache, "win32_x64", server.url("/"), client_, logger_, 1, {"Orvel_Node", "2.17.01"}};
    const auto started = std::chrono::steady_clock::now();

    auto fetched = fetch_module_archive(inputs);

    EXPECT_LE(std::chrono::steady_clock::now() - started, within_limits(2 * c.requests));
    const fs::path final_name = archive_path(cache, "Orvel_Node", "win32_x64", "2.17.01");
    if (c.failure) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().text(), *c.failure);
      EXPECT_FALSE(fs::exists(final_name));
      EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(2, kDownloadRetryPause));
    } else {
      ASSERT_TRUE(fetched) << fetched.error().text();
      EXPECT_EQ(testing::read_test_file(final_name), archive);
      EXPECT_TRUE(case_env.sleeps().empty());
    }
    EXPECT_EQ(server.request_count(kArchive), c.requests);
  }
}

// A head the raw server sends as it stands, for answers no well-behaved
// server gives: a redirect with an empty Location, a 304 that points away.
std::string raw_head(const std::string& status_line, const std::string& fields) {
  return "HTTP/1.1 " + status_line + "\r\n" + fields + "\r\n";
}

// Redirects that libcurl does not follow are final answers: each fails its
// attempt with the status error, and no byte of their bodies is written.
// A request that the server drops after reading it (on a kept connection)
// fails its attempt instead of being sent again behind the caller's back.
TEST_F(NetworkFaultTest, UnfollowedRedirectsAndDroppedRequestsFailTheirDownloadAttempt) {
  struct Case {
    std::string label;
    std::vector<RawStep> answer;
    std::string failure_start;
  };
  const std::vector<Case> cases = {
      {"302 with an empty Location and a body",
       {RawStep::send(raw_head("302 Found", "Location: \r\nContent-Length: 70000\r\n") + std::string(70'000, 'x'))},
       "HTTP status redirection error (302 Found) for url (https://127.0.0.1:"},
      {"302 with a blank Location and no body",
       {RawStep::send(raw_head("302 Found", "Location:   \r\nContent-Length: 0\r\n"))},
       "HTTP status redirection error (302 Found) for url (https://127.0.0.1:"},
      {"304 with a Location",
       {RawStep::send(raw_head("304 Not Modified", "Location: /elsewhere\r\n"))},
       "HTTP status redirection error (304 Not Modified) for url (https://127.0.0.1:"},
      {"request read, connection dropped", {RawStep::close()}, "error sending request for url (https://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultEnv case_env;
    ScopedEnv scoped(case_env);
    RawTlsServer server;  // the manifest is not scripted: 404 on a connection that stays open
    server.respond(kArchive, c.answer);
    const fs::path cache = dir_ / ("cache-" + std::to_string(&c - cases.data()));
    fs::create_directories(cache);
    const DownloadInputs inputs{cache, "win32_x64", server.url("/"), client_, logger_, 1, {"Orvel_Node", "2.17.01"}};
    const auto started = std::chrono::steady_clock::now();

    auto fetched = fetch_module_archive(inputs);

    EXPECT_LE(std::chrono::steady_clock::now() - started, within_limits(3));
    ASSERT_FALSE(fetched);
    EXPECT_THAT(fetched.error().text(), ::testing::StartsWith(c.failure_start));
    EXPECT_EQ(server.request_count(kArchive), 3);
    EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(2, kDownloadRetryPause));
    EXPECT_EQ(testing::describe_tree(cache), "");
  }
}

TEST_F(NetworkFaultTest, ADroppedIndexRequestIsOneFailedAttempt) {
  FaultEnv case_env;
  ScopedEnv scoped(case_env);
  RawTlsServer server;
  const std::string reply = R"({"pkgIndex": ")" + server.url(kIndex) + R"(", "url": "https://downloads.test/"})";
  server.respond(kEndpoint, exactly(reply));
  server.respond(kIndex, {RawStep::close()});

  auto fetched = fetch_package_index(*client_, server.url(kEndpoint), kIndexAttempts, kIndexPause, *logger_);

  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().text(),
              ::testing::StartsWith("Failed to get package index after retries: error sending request for url ("));
  EXPECT_EQ(server.request_count(kEndpoint), 5);
  EXPECT_EQ(server.request_count(kIndex), 5);
  EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(kIndexAttempts, kIndexPause));
}

// A server that drips the body a byte at a time resets the stall limit with
// every byte; the minimum average rate still ends each attempt.
TEST_F(NetworkFaultTest, ADripFedDownloadEndsAtTheMinimumRate) {
  HttpsClientSettings settings;
  settings.system_ca_file = dir_ / "system.pem";
  settings.header_timeout = kHeaderLimit;
  settings.read_timeout = kReadLimit;
  settings.min_body_rate = 1024;
  settings.body_rate_window = std::chrono::milliseconds(500);
  auto client = HttpsClient::create(settings);
  ASSERT_TRUE(client) << client.error().text();

  std::vector<RawStep> drip = {RawStep::send(response_head(200, 100'000))};
  for (int i = 0; i < 100; ++i) {
    drip.push_back(RawStep::send("x"));
    drip.push_back(RawStep::pause(std::chrono::milliseconds(100)));
  }
  RawTlsServer server;
  server.respond(kArchive, drip);
  const fs::path cache = dir_ / "cache";
  fs::create_directories(cache);
  const DownloadInputs inputs{cache, "win32_x64", server.url("/"), *client, logger_, 1, {"Orvel_Node", "2.17.01"}};
  const auto started = std::chrono::steady_clock::now();

  auto fetched = fetch_module_archive(inputs);

  EXPECT_LE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3 * 2));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text(), "error decoding response body: operation timed out");
  EXPECT_EQ(server.request_count(kArchive), 3);
  EXPECT_FALSE(fs::exists(archive_path(cache, "Orvel_Node", "win32_x64", "2.17.01")));
}

}  // namespace
}  // namespace orvel
