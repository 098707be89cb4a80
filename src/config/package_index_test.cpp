/*
 * Tests the package index code in three groups. First, parse_updater_config_response and
 * parse_package_index, which read the two JSON documents. Second, fetch_package_index, run against
 * a local HttpsTestServer, with a FaultEnv that records the pauses. Third, the pure helpers
 * version_rank, resolve_required_version and archive_url. In the fetch tests, an attempt asks the
 * endpoint for the index address and then fetches the index. A failed attempt logs two lines and
 * pauses. After the last attempt, the final failure text becomes the returned error.
 */
#include "config/package_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "testing/fault_env.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace orvel {
namespace {

using ::testing::ElementsAre;
using testing::FaultEnv;
using testing::HttpsTestServer;
using testing::ScriptedResponse;
using ::testing::StartsWith;
using testing::TempDir;

// The pause passed to every fetch; the sleep checks compare FaultEnv's recorded sleeps with copies
// of this value.
constexpr std::chrono::nanoseconds kPause = std::chrono::seconds(5);
const std::string kEndpointPath = "/api/v2/updater-config";
const std::string kIndexPath = "/pkg/index.json";
// The first of the two lines logged for each failed attempt; the second is "ERROR " followed by
// the failure text.
const std::string kRetrying = "ERROR Failed to get package index, retrying";

// A JSON-labelled body with ScriptedResponse's default status, which the success tests need the
// fetch to accept.
ScriptedResponse json_reply(std::string body) {
  ScriptedResponse response;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

// A bodiless reply used to make one request of an attempt fail with an HTTP status error.
ScriptedResponse status_only(int status) {
  ScriptedResponse response;
  response.status = status;
  return response;
}

// ---------------------------------------------------------------------------
// Reading the two documents

TEST(UpdaterConfigResponseTest, AcceptsBothKeysOnceOrAnArrayOfTwoStrings) {
  struct Case {
    const char* body;
    bool readable;
  };
  // Readable forms are an object holding both keys as strings in any order, or an array of exactly
  // two strings with the index address first. Unknown keys of any shape and surrounding whitespace
  // are allowed. Refused are a missing or repeated key, a non-string value, arrays of another
  // length or element type, trailing content, a bare string and empty input.
  const Case cases[] = {
      {R"({"pkgIndex": "https://i/index.json", "url": "https://d/"})", true},
      {R"({"url": "https://d/", "pkgIndex": "https://i/index.json", "extra": {"x": [1, null]}})", true},
      {R"(["https://i/index.json", "https://d/"])", true},
      {" \n\t{\"pkgIndex\": \"https://i/index.json\", \"url\": \"https://d/\"}\r\n ", true},
      {R"({"pkgIndex": "https://i/index.json"})", false},
      {R"({"pkgIndex": "https://i/index.json", "url": "https://d/", "url": "https://e/"})", false},
      {R"({"pkgIndex": "https://i/index.json", "url": 5})", false},
      {R"({"pkgIndex": null, "url": "https://d/"})", false},
      {R"(["https://i/index.json"])", false},
      {R"(["https://i/index.json", "https://d/", "x"])", false},
      {R"(["https://i/index.json", 1])", false},
      {R"({"pkgIndex": "https://i/index.json", "url": "https://d/"} {})", false},
      {R"("https://d/")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = parse_updater_config_response(c.body);
    if (c.readable) {
      ASSERT_TRUE(reply.has_value()) << reply.error().text();
      // Every readable form yields the same pair: the index address, then the download base.
      EXPECT_EQ(*reply, (UpdaterConfigResponse{"https://i/index.json", "https://d/"}));
    } else {
      ASSERT_FALSE(reply.has_value());
      // Every refusal carries the same message, whichever rule was broken.
      EXPECT_EQ(reply.error().text(), "error decoding response body");
    }
  }
}

// The index maps version to platform to module to text. A repeated key at any level replaces the
// earlier value whole instead of merging, so "1.0" keeps only linux_x64 and Orvel_Server ends as
// "b".
TEST(PackageIndexTest, ReadsThreeLevelsAndKeepsTheLaterOfRepeatedKeys) {
  auto index = parse_package_index(R"({
    "2.17.01": {"win32_x64": {"Orvel_Node": "n", "Orvel_Server": "s"}, "linux_x64": {}},
    "1.0": {"win32_x64": {"Orvel_Node": "old"}},
    "1.0": {"linux_x64": {"Orvel_Server": "a", "Orvel_Server": "b"}}
  })");
  ASSERT_TRUE(index.has_value()) << index.error().text();
  PackageIndex expected{
      {"1.0", {{"linux_x64", {{"Orvel_Server", "b"}}}}},
      {"2.17.01", {{"linux_x64", {}}, {"win32_x64", {{"Orvel_Node", "n"}, {"Orvel_Server", "s"}}}}},
  };
  EXPECT_EQ(*index, expected);

  // An empty top-level object is a valid, empty index.
  auto empty = parse_package_index("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(PackageIndexTest, RefusesEveryOtherShape) {
  // Module texts must be strings, every level must be an object, and the document must be one
  // complete object with nothing after it.
  for (const char* body : {
           R"({"2.0": {"win32_x64": {"Orvel_Node": 1}}})",
           R"({"2.0": {"win32_x64": {"Orvel_Node": null}}})",
           R"({"2.0": {"win32_x64": ["Orvel_Node"]}})",
           R"({"2.0": {"win32_x64": "Orvel_Node"}})",
           R"({"2.0": null})",
           R"({"2.0": []})",
           R"([])",
           R"(null)",
           R"({"2.0": {"win32_x64": {}}} [])",
           R"({"2.0": {"win32_x64": {})",
       }) {
    SCOPED_TRACE(body);
    auto index = parse_package_index(body);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().text(), "error decoding response body");
  }
}

// ---------------------------------------------------------------------------
// Fetching with retries

class FetchPackageIndexTest : public ::testing::Test {
 protected:
  // Clearing the proxy variables keeps the client connecting straight to the local server. The
  // client trusts only the CA file written here with the test authority's certificate.
  FetchPackageIndexTest() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      fault_env_.set_environment(name, std::nullopt);
    }
    testing::write_test_file(dir_ / "ca.pem", testing::test_authority().certificate_pem());
    HttpsClientSettings settings;
    settings.system_ca_file = dir_ / "ca.pem";
    // value_or(nullptr) turns a failed creation into a null pointer, which SetUp then reports as a
    // test failure.
    client_ = HttpsClient::create(settings).value_or(nullptr);
    logger_ = Logger::open(log_path_, 10).value_or(nullptr);
  }

  void SetUp() override {
    ASSERT_NE(client_, nullptr);
    ASSERT_NE(logger_, nullptr);
  }

  // Targets the local server's endpoint unless another URL is given, with the shared pause and
  // logger.
  Result<FetchedPackageIndex> fetch(std::uint32_t attempts, std::string url = {}) {
    if (url.empty()) url = server_.url(kEndpointPath);
    return fetch_package_index(*client_, url, attempts, kPause, *logger_);
  }

  // The endpoint reply points the index address back at the same server and names a fixed download
  // base; the index path serves the given body.
  void serve_endpoint_and_index(std::string index_body) {
    server_.respond(kEndpointPath, json_reply(R"({"pkgIndex": ")" + server_.url(kIndexPath) +
                                              R"(", "url": "https://downloads.test/modules/"})"));
    server_.respond(kIndexPath, json_reply(std::move(index_body)));
  }

  // The log as "LEVEL message" lines.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    std::istringstream log(testing::read_test_file(log_path_));
    const std::string marker = "] Orvel_Updater - ";
    for (std::string line; std::getline(log, line);) {
      // Dropping a trailing CR lets CRLF line ends compare like LF ones.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line reads "[time] [LEVEL] Orvel_Updater - message": the level lies between the first "]
      // [" and the next "]", and the message follows the marker.
      auto level_start = line.find("] [") + 3;
      auto level_end = line.find(']', level_start);
      auto message = line.find(marker);
      lines.push_back(line.substr(level_start, level_end - level_start) + " " + line.substr(message + marker.size()));
    }
    return lines;
  }

  // The expected sleep record: `count` pauses, each of kPause.
  std::vector<std::chrono::nanoseconds> pauses(std::size_t count) const {
    return std::vector<std::chrono::nanoseconds>(count, kPause);
  }

  TempDir dir_;
  FaultEnv fault_env_;
  // ScopedEnv is built from fault_env_, so fault_env_ must be declared first; members are
  // initialised in declaration order. The constructor body runs after all of them, so the client
  // and logger are created while scoped_env_ exists.
  ScopedEnv scoped_env_{fault_env_};
  // Uses dir_, which is declared above and so is already built.
  Path log_path_ = dir_ / "logs" / "Orvel_Updater_Log.txt";
  HttpsTestServer server_;
  SharedHttpsClient client_;
  SharedLogger logger_;
};

// Success takes one request to each path, logs nothing and pauses never. Both requests carry a
// JSON content-type header.
TEST_F(FetchPackageIndexTest, ReturnsTheDownloadBaseAndIndexAndLogsNothing) {
  serve_endpoint_and_index(R"({"2.17.01": {"win32_x64": {"Orvel_Node": ""}}})");

  auto fetched = fetch(5);

  ASSERT_TRUE(fetched.has_value()) << fetched.error().text();
  EXPECT_EQ(fetched->download_base, "https://downloads.test/modules/");
  EXPECT_EQ(fetched->index, (PackageIndex{{"2.17.01", {{"win32_x64", {{"Orvel_Node", ""}}}}}}));
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(fault_env_.sleeps().empty());
  for (const auto& path : {kEndpointPath, kIndexPath}) {
    auto requests = server_.requests(path);
    ASSERT_EQ(requests.size(), 1u) << path;
    EXPECT_EQ(requests[0].header("content-type"), "application/json") << path;
  }
}

// A port with nothing listening makes every attempt fail while sending. Five attempts give ten log
// lines and five pauses, including one after the last attempt.
TEST_F(FetchPackageIndexTest, UnreachableServiceFailsEveryAttemptAndPausesAfterEach) {
  std::string url = "https://127.0.0.1:" + std::to_string(testing::closed_port()) + kEndpointPath;

  auto fetched = fetch(5, url);

  ASSERT_FALSE(fetched.has_value());
  // Only the known start of the transport failure is compared; the text after the colon is not
  // fixed.
  const std::string failure_start = "error sending request for url (" + url + "): ";
  EXPECT_THAT(fetched.error().text(), StartsWith("Failed to get package index after retries: " + failure_start));
  auto lines = logged();
  ASSERT_EQ(lines.size(), 10u);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], kRetrying);
    EXPECT_THAT(lines[i + 1], StartsWith("ERROR " + failure_start));
  }
  // substr(6) drops "ERROR ", so the returned error is the prefix plus the last logged failure
  // text.
  EXPECT_EQ(fetched.error().text(), "Failed to get package index after retries: " + lines.back().substr(6));
  EXPECT_EQ(fault_env_.sleeps(), pauses(5));
}

// A 404 from the endpoint fails the attempt like a transport failure. The index is never requested
// because its address is never learned.
TEST_F(FetchPackageIndexTest, AnEndpointStatusErrorIsRetriedLikeATransportFailure) {
  server_.respond(kEndpointPath, status_only(404));

  auto fetched = fetch(2);

  const std::string failure = "HTTP status client error (404 Not Found) for url (" + server_.url(kEndpointPath) + ")";
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().text(), "Failed to get package index after retries: " + failure);
  EXPECT_THAT(logged(), ElementsAre(kRetrying, "ERROR " + failure, kRetrying, "ERROR " + failure));
  EXPECT_EQ(fault_env_.sleeps(), pauses(2));
  EXPECT_EQ(server_.request_count(kEndpointPath), 2);
  EXPECT_EQ(server_.request_count(kIndexPath), 0);
}

TEST_F(FetchPackageIndexTest, SucceedsAtTheThirdAttemptAfterTwoLoggedFailures) {
  serve_endpoint_and_index(R"({"1.0": {"win32_x64": {"Orvel_Server": "s"}}})");
  auto endpoint_reply = json_reply(R"([")" + server_.url(kIndexPath) + R"(", "https://downloads.test/"])");
  // Replies come in order: two 503s, then the array form. The third attempt therefore succeeds
  // after two pauses, and none follows the success.
  server_.respond_in_turn(kEndpointPath, {status_only(503), status_only(503), endpoint_reply});

  auto fetched = fetch(5);

  ASSERT_TRUE(fetched.has_value()) << fetched.error().text();
  EXPECT_EQ(fetched->download_base, "https://downloads.test/");
  const std::string failure =
      "ERROR HTTP status server error (503 Service Unavailable) for url (" + server_.url(kEndpointPath) + ")";
  EXPECT_THAT(logged(), ElementsAre(kRetrying, failure, kRetrying, failure));
  EXPECT_EQ(fault_env_.sleeps(), pauses(2));
  EXPECT_EQ(server_.request_count(kIndexPath), 1);
}

// Each attempt starts again at the endpoint rather than retrying only the index, so five attempts
// make five requests to each path.
TEST_F(FetchPackageIndexTest, AFailingIndexMakesEveryAttemptAskTheEndpointAgain) {
  serve_endpoint_and_index("{}");
  server_.respond(kIndexPath, status_only(500));

  auto fetched = fetch(5);

  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().text(),
            "Failed to get package index after retries: HTTP status server error (500 Internal "
            "Server Error) for url (" +
                server_.url(kIndexPath) + ")");
  EXPECT_EQ(server_.request_count(kEndpointPath), 5);
  EXPECT_EQ(server_.request_count(kIndexPath), 5);
  EXPECT_EQ(logged().size(), 10u);
  EXPECT_EQ(fault_env_.sleeps(), pauses(5));
}

// A decoding failure in either document fails the attempt with the generic text; the reader's own
// detail, such as which key was missing, does not reach the error.
TEST_F(FetchPackageIndexTest, UnreadableDocumentsFailTheAttemptWithoutTheReadersMessage) {
  struct Case {
    const char* name;
    std::string endpoint_body;  // {index} stands for the index address
    std::string index_body;
  };
  const Case cases[] = {
      {"reply without url", R"({"pkgIndex": "{index}"})", "{}"},
      {"index with a number as module text", R"({"pkgIndex": "{index}", "url": "https://d/"})",
       R"({"2.0": {"win32_x64": {"Orvel_Node": 1}}})"},
      {"index that is not JSON", R"({"pkgIndex": "{index}", "url": "https://d/"})", "<html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string endpoint_body = c.endpoint_body;
    // Replaces the 7-character "{index}" placeholder with the server's index address.
    endpoint_body.replace(endpoint_body.find("{index}"), 7, server_.url(kIndexPath));
    server_.respond(kEndpointPath, json_reply(endpoint_body));
    server_.respond(kIndexPath, json_reply(c.index_body));
    auto fetched = fetch(2);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().text(), "Failed to get package index after retries: error decoding response body");
  }
  // The log grows across all cases in one fixture, so only its last line is checked.
  EXPECT_EQ(logged().back(), "ERROR error decoding response body");
}

TEST_F(FetchPackageIndexTest, AnIndexAddressThatCannotBeUsedFailsTheAttempt) {
  // An index address from which no request can be built fails the attempt with "builder error";
  // one attempt is enough to show it.
  server_.respond(kEndpointPath, json_reply(R"({"pkgIndex": "not an address", "url": "https://d/"})"));
  auto fetched = fetch(1);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().text(), "Failed to get package index after retries: builder error");
}

// With zero attempts the loop never runs. The error is the prefix alone, with no colon and no
// failure text.
TEST_F(FetchPackageIndexTest, ZeroAttemptsFailWithoutAnyRequest) {
  serve_endpoint_and_index("{}");
  auto fetched = fetch(0);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().text(), "Failed to get package index after retries");
  EXPECT_EQ(server_.request_count(kEndpointPath), 0);
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(fault_env_.sleeps().empty());
}

// ---------------------------------------------------------------------------
// Versions

TEST(VersionRankTest, ReadsTheDigitsWithoutDotsAsOneSignedNumber) {
  struct Case {
    const char* version;
    std::int64_t rank;
  };
  // Dots are removed and the rest is read as one signed 64-bit integer with at most one leading
  // sign. Overflow, whitespace, letters or the absence of digits give 0. So "1.10" and "11.0" tie
  // at 110, and "10.0.0" (1000) ranks below "2.17.01" (21701).
  const Case cases[] = {
      {"2.17.01", 21701},
      {"2.9.0", 290},
      {"10.0.0", 1000},
      {"1.10", 110},
      {"11.0", 110},
      {"1.2.3.4", 1234},
      {"+5", 5},
      {"-1.5", -15},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 0},
      {"2.0.0-beta", 0},
      {"", 0},
      {"...", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"v2", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_rank(c.version), c.rank) << c.version;
  }
}

// "latest" picks the highest rank among versions that list the module for the platform.
TEST(ResolveRequiredVersionTest, LatestIsTheHighestRankListingTheModuleOnThePlatform) {
  auto index_listing = [](std::initializer_list<const char*> versions) {
    PackageIndex index;
    // Each listed version gets the module on win32_x64 with empty text.
    for (const char* version : versions) index[version]["win32_x64"]["Orvel_Server"] = "";
    return index;
  };
  struct Case {
    PackageIndex index;
    const char* required;
    std::optional<std::string> resolved;
  };
  // The module appears only on another platform, and win32_x64 carries only another module, so no
  // version qualifies.
  PackageIndex other_platform;
  other_platform["9.0"]["linux_x64"]["Orvel_Server"] = "";
  other_platform["8.0"]["win32_x64"]["Orvel_Node"] = "";
  // The tied ranks of "1.10" and "11.0" resolve to "11.0" in either listing order. Three
  // unreadable versions all rank 0, and negative ranks compare as numbers. With no qualifying
  // version the result is nullopt. Any request other than exactly "latest" comes back unchanged,
  // even when it is absent from the index, differs only in case, or is empty.
  const Case cases[] = {
      {index_listing({"2.9.0", "2.10.0"}), "latest", "2.10.0"},
      {index_listing({"2.17.01", "10.0.0"}), "latest", "2.17.01"},
      {index_listing({"1.10", "11.0"}), "latest", "11.0"},
      {index_listing({"11.0", "1.10"}), "latest", "11.0"},
      {index_listing({"2.0.0-beta", "1.0-rc", "3.0-alpha"}), "latest", "3.0-alpha"},
      {index_listing({"-5", "-7"}), "latest", "-5"},
      {other_platform, "latest", std::nullopt},
      {PackageIndex{}, "latest", std::nullopt},
      {PackageIndex{}, "2.16.00", "2.16.00"},
      {index_listing({"3.0"}), "Latest", "Latest"},
      {index_listing({"3.0"}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.required);
    EXPECT_EQ(resolve_required_version(c.index, "win32_x64", "Orvel_Server", c.required), c.resolved);
  }
}

// Plain concatenation of base, version, "/", platform, "/", module and ".zip"; no slash is added
// after a base lacking one.
TEST(ArchiveUrlTest, AppendsVersionPlatformAndModuleToTheBaseUnchanged) {
  EXPECT_EQ(archive_url("https://d.test/modules/", "2.17.01", "win32_x64", "Orvel_Node"),
            "https://d.test/modules/2.17.01/win32_x64/Orvel_Node.zip");
  EXPECT_EQ(archive_url("https://d.test/m", "1.0", "p", "M"), "https://d.test/m1.0/p/M.zip");
}

}  // namespace
}  // namespace orvel
