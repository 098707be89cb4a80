// Network faults against the three callers of the client: the package index
// (endpoint, then index, 5 attempts), the release manifest (3 attempts, body
// failures final) and the archive download (3 attempts). A server that
// misbehaves on purpose must end each of them with a clear error within the
// client's (here shortened) time limits, after exactly the attempts the
// caller allows, and no download may leave a file under its final name.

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
#include "fault_env.h"
#include "https_test_server.h"
#include "net/https_client.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "updater/pipeline.h"
#include "zip_builder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::BodyFraming;
using testing::FaultEnv;
using testing::HttpsTestServer;
using testing::redirect_to;
using testing::ScriptedResponse;
using testing::TempDir;

// The client's limits, shortened so that waiting for them is cheap.
constexpr std::chrono::milliseconds kHeaderLimit{400};
// The read_timeout given to the client; the stalls below wait kForever after their first bytes, so
// this limit is what ends those attempts.
constexpr std::chrono::milliseconds kReadLimit{400};
// Longer than any limit: only the client's limit can end such a wait (the
// server wakes every waiting answer when it stops).
constexpr std::chrono::milliseconds kForever{60'000};
// Never actually waited out: FaultEnv records each pause, and the tests compare that record with a
// list of this value, one entry per pause expected.
constexpr std::chrono::seconds kIndexPause{5};
// The attempt count handed to fetch_package_index; each attempt asks the endpoint first and the
// index only when the endpoint answered well.
constexpr std::uint32_t kIndexAttempts = 5;

// Sets only the body and its framing; every other field keeps ScriptedResponse's defaults, and the
// helpers below start from this.
ScriptedResponse body(std::string text, BodyFraming framing = BodyFraming::ContentLength) {
  ScriptedResponse response;
  response.body = std::move(text);
  response.framing = framing;
  return response;
}

// An answer with only its status changed, used for the 5xx and 404 replies.
ScriptedResponse status(int code) {
  ScriptedResponse response;
  response.status = code;
  return response;
}

// The server takes the request but holds back the headers for kForever, so the client's header
// limit must end the attempt.
ScriptedResponse never_answers() {
  ScriptedResponse response;
  response.delay_before_headers = kForever;
  return response;
}

// Keeps body()'s Content-Length framing but stops after `after` bytes, so the announced length is
// never reached.
ScriptedResponse cut_short(std::string text, std::size_t after) {
  ScriptedResponse response = body(std::move(text));
  response.cut_after_bytes = after;
  return response;
}

// Sends `after` bytes of the body, then goes quiet without closing; only the client's read limit
// can end the wait.
ScriptedResponse stalls_mid_body(std::string text, std::size_t after) {
  ScriptedResponse response = body(std::move(text));
  response.stall_after_bytes = after;
  response.stall_for = kForever;
  return response;
}

// Every test trusts the test authority as its "system" store, sees no proxy,
// records pauses instead of sleeping and captures the console.
class NetworkFaultTest : public ::testing::Test {
 protected:
  NetworkFaultTest() {
    // Both spellings of each variable are cleared before make_client runs below, so a proxy set
    // where the tests run cannot reach the client.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      fault_env_.set_environment(name, std::nullopt);
    }
    // This file becomes the client's system_ca_file in make_client, so the test servers'
    // certificates verify and those of any other authority do not.
    testing::write_test_file(dir_ / "system.pem", testing::test_authority().certificate_pem());
    client_ = make_client(kHeaderLimit, kReadLimit);
    auto logger = Logger::open(dir_ / "logs" / "Orvel_Updater_Log.txt", 10);
    EXPECT_TRUE(logger) << logger.error().text();
    // EXPECT rather than ASSERT lets the constructor finish; after a failed open, logger_ is null.
    logger_ = logger.value_or(nullptr);
  }

  // On a failed create the test is marked failed and a null client is returned.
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
  // Declared after fault_env_, so fault_env_ exists before ScopedEnv takes it and is destroyed
  // only after it.
  ScopedEnv scoped_env_{fault_env_};
  // One client shared by every case of a test; only IndexOverItsCapFailsEveryAttempt builds a
  // second one.
  SharedHttpsClient client_;
  SharedLogger logger_;
};

// --- Package index -------------------------------------------------------

constexpr const char* kEndpoint = "/api/v2/updater-config";
// The path endpoint_reply names as pkgIndex.
constexpr const char* kIndex = "/index.json";

// The two counts are the exact numbers of requests the server must have seen at each path.
struct IndexCase {
  std::string label;
  std::function<void(HttpsTestServer&)> script;
  std::optional<std::string> failure_start;  // nothing: the fetch succeeds
  int endpoint_requests;
  int index_requests;
};

// Points pkgIndex at this server's kIndex, so a fetch that gets past the endpoint asks the same
// server for the index.
ScriptedResponse endpoint_reply(const HttpsTestServer& server) {
  return body(R"({"pkgIndex": ")" + server.url(kIndex) + R"(", "url": "https://downloads.test/"})");
}

// A small valid index; the faults below cut or stall it after 10 bytes, inside the JSON text.
const std::string kGoodIndex = R"({"2.17.01": {"win32_x64": {"Orvel_Node": ""}}})";

TEST_F(NetworkFaultTest, PackageIndexFaultsUseEveryAttemptAndEndWithTheLastCause) {
  // Every failure text starts with this; only the cause after it differs by case.
  const std::string after_retries = "Failed to get package index after retries: ";
  // In the first three cases the endpoint itself fails, so the index is never asked (0). The
  // announced reply is (1 << 20) + 1 = 1048577 bytes, one past 1048576, so its length alone fails
  // it; the chunked 3 MiB reply has no length and must be stopped as it arrives.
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
         // With the endpoint working, every attempt reaches the index and fails there, giving 5
         // requests at each path.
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
         // A redirect from https to plain http on the same server and path; it must not be
         // followed, so the index is never reached.
         s.respond(kEndpoint, redirect_to("http://127.0.0.1:" + std::to_string(s.port()) + kEndpoint));
       },
       after_retries + "error sending request for url (", 5, 0},
      {"index 5xx four times, then served",
       [](HttpsTestServer& s) {
         s.respond(kEndpoint, endpoint_reply(s));
         // respond_in_turn gives one answer per request: four 5xx, then the index, so only the
         // fifth and last attempt succeeds.
         s.respond_in_turn(kIndex, {status(503), status(502), status(500), status(504), body(kGoodIndex)});
       },
       std::nullopt, 5, 5},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh FaultEnv per case, so sleeps() holds only this case's pauses.
    FaultEnv case_env;
    ScopedEnv scoped(case_env);
    // A new server per case keeps scripts and request counts apart.
    HttpsTestServer server;
    c.script(server);

    auto fetched = fetch_package_index(*client_, server.url(kEndpoint), kIndexAttempts, kIndexPause, *logger_);

    if (c.failure_start) {
      ASSERT_FALSE(fetched);
      // Only the start is compared, since the rest of the text carries the URL and the transport's
      // own detail.
      EXPECT_TRUE(fetched.error().text().starts_with(*c.failure_start)) << fetched.error().text();
    } else {
      ASSERT_TRUE(fetched) << fetched.error().text();
    }
    EXPECT_EQ(server.request_count(kEndpoint), c.endpoint_requests);
    EXPECT_EQ(server.request_count(kIndex), c.index_requests);
    // A failure pauses after every attempt, the last included: 5 pauses. When the fifth attempt
    // succeeds, only the four failures before it pause: 4.
    const std::size_t failed_attempts = c.failure_start ? kIndexAttempts : kIndexAttempts - 1;
    EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(failed_attempts, kIndexPause));
  }
}

// The index cap, announced or reached as the bytes arrive. Producing a
// 64 MiB answer takes the test server longer than the shortened limits, so
// the limits are the real ones here: only the cap may end these requests.
TEST_F(NetworkFaultTest, IndexOverItsCapFailsEveryAttempt) {
  // Used in this test only; client_ keeps the 400 ms limits.
  const SharedHttpsClient patient = make_client(std::chrono::seconds(30), std::chrono::seconds(30));
  // (64 << 20) + 65536 = 67108864 + 65536 = 67174400 bytes, 64 KiB past the 67108864-byte cap, the
  // number in the first case's message.
  const std::string over_cap((64u << 20) + 65'536, ' ');
  struct Case {
    std::string label;
    ScriptedResponse index;
    std::uint32_t attempts;  // each attempt of the unannounced body moves 64 MiB: one is enough
    std::string cause;
  };
  // stalls_mid_body(over_cap, 0) announces the full length and then sends nothing, so only a check
  // of the announced length can end it.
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

    // c.attempts replaces kIndexAttempts, so the chunked case makes a single request.
    auto fetched = fetch_package_index(*patient, server.url(kEndpoint), c.attempts, kIndexPause, *logger_);

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text(),
              "Failed to get package index after retries: error decoding response body: " + c.cause);
    // One index request per attempt: 5 for the announced body, 1 for the chunked one.
    EXPECT_EQ(server.request_count(kIndex), static_cast<int>(c.attempts));
  }
}

// --- Release manifest ------------------------------------------------------

constexpr const char* kArchive = "/2.17.01/win32_x64/Orvel_Node.zip";
// The manifest sits beside the archive, at the archive's path with .manifest.json appended, as the
// expected error text in the untrusted-peer test spells out.
constexpr const char* kManifest = "/2.17.01/win32_x64/Orvel_Node.zip.manifest.json";

struct ManifestCase {
  std::string label;
  std::function<void(HttpsTestServer&)> script;
  std::string failure_start;
  int requests;
  // Defaults to requests, which is declared earlier and so already set; only the redirect loop,
  // where the two differ, gives it explicitly.
  int attempts = requests;
};

TEST_F(NetworkFaultTest, ManifestFaultsRetryOnlyWhatNeverGotAnAnswer) {
  // Never checked in this test: every case fails before a whole body arrives.
  const std::string digest(64, 'a');
  const std::string manifest = R"({"zipSha256": ")" + digest + R"(", "version": "2.17.01"})";
  // Failures before any answer, refused redirects and 5xx use all 3 attempts; once body bytes have
  // arrived, a failure ends the fetch after 1 request.
  const std::vector<ManifestCase> cases = {
      {"accepts and never answers", [](HttpsTestServer& s) { s.respond(kManifest, never_answers()); },
       "error sending request for url (", 3},
      {"redirected to plain http",
       [](HttpsTestServer& s) {
         // The same https-to-http refusal as for the index, on the manifest path.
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

    // Given the archive's URL; the client derives the manifest URL, and the server answers only
    // kManifest.
    auto fetched = fetch_manifest(*client_, server.url(kArchive), "2.17.01", *logger_);

    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().text().starts_with(c.failure_start)) << fetched.error().text();
    EXPECT_EQ(server.request_count(kManifest), c.requests);
    // One pause between attempts and none after the last: three attempts leave two, a single
    // attempt none.
    EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(c.attempts - 1, kManifestRetryPause));
  }
}

// Peers the client must not trust, and one that never finishes its
// handshake: each attempt fails before any answer, so all three are made.
TEST_F(NetworkFaultTest, UntrustedOrSilentPeersFailEveryManifestAttempt) {
  // An authority the client was never given, so the certificate this server presents does not
  // verify.
  const testing::TestCertificateAuthority stranger("Unknown Authority");
  HttpsTestServer untrusted(stranger.issue_server_certificate());
  testing::SilentServer silent;

  for (const std::string& archive_url : {untrusted.url(kArchive), silent.url(kArchive)}) {
    SCOPED_TRACE(archive_url);
    FaultEnv case_env;
    ScopedEnv scoped(case_env);

    auto fetched = fetch_manifest(*client_, archive_url, "2.17.01", *logger_);

    ASSERT_FALSE(fetched);
    EXPECT_TRUE(
        fetched.error().text().starts_with("error sending request for url (" + archive_url + ".manifest.json): "))
        << fetched.error().text();
    // Two pauses: between the first and second attempts, and between the second and third.
    EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(2, kManifestRetryPause));
  }
  EXPECT_EQ(untrusted.request_count(kManifest), 0);  // never got past the handshake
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
  // A one-entry stored zip: a small, known byte string to serve and compare.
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
         // Two 5xx answers, then the archive: the third and last attempt succeeds.
         s.respond_in_turn(kArchive, {status(500), status(503), body(a)});
       },
       std::nullopt, 3},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.label);
    FaultEnv case_env;
    ScopedEnv scoped(case_env);
    HttpsTestServer server;
    // Every case answers the manifest with 404; only the archive's answers differ.
    server.respond(kManifest, status(404));
    c.script(server, archive);
    // &c - cases.data() is the case's index, giving each case its own directory (cache-0, cache-1,
    // …) so no case sees another's files.
    const fs::path cache = dir_ / ("cache-" + std::to_string(&c - cases.data()));
    fs::create_directories(cache);
    // The base URL is the server's root; the archive is then requested at kArchive under it.
    const DownloadInputs inputs{cache, "win32_x64", server.url("/"), client_, logger_, 1, {"Orvel_Node", "2.17.01"}};

    auto fetched = fetch_module_archive(inputs);

    // The name a finished download takes; after a failure nothing may exist under it.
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
    // Two pauses in every case: after the two 5xx answers when the third attempt succeeds, and
    // between the three attempts when all fail.
    EXPECT_EQ(case_env.sleeps(), std::vector<std::chrono::nanoseconds>(2, kDownloadRetryPause));
  }
}

}  // namespace
}  // namespace orvel
