/*
 * Tests the manifest code at three levels. parse_manifest is run against a table of bodies,
 * fetch_manifest against an in-process HTTPS server scripted per path, and verify_archive_checksum
 * against files in a temporary directory. Each fetch runs under its own FaultEnv, which records
 * requested pauses and console output. This lets retry counts and the two-second pauses be checked
 * without waiting. File failures are injected through a FaultEnv as well, and digests are fixed
 * constants compared in either letter case.
 */
#include "archives/manifest.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "archives/zip_reader.h"
#include "testing/fault_env.h"
#include "testing/https_test_server.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

namespace orvel {
namespace {

using testing::build_zip;
using testing::describe_tree;
using testing::EnvCall;
using testing::FaultEnv;
using testing::HttpsTestServer;
using testing::patch_file_bytes;
using testing::read_test_file;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::unix_mode_attributes;
using testing::write_test_file;
using testing::ZipCompression;
using testing::ZipTestEntry;

// SHA-256 of "abc" (FIPS 180-4 example) and of one million "a".
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Casting to unsigned char first keeps std::toupper defined for bytes above 127.
std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

// Builds only the plain object form; cases that need an extra key or the array form write the body
// by hand.
std::string manifest_body(std::string_view digest, std::string_view version) {
  return "{\"zipSha256\": \"" + std::string(digest) + "\", \"version\": \"" + std::string(version) + "\"}";
}

// parse_manifest

TEST(ParseManifestTest, AcceptsOnlyTheExpectedVersionAndA64DigitDigest) {
  const std::string digest(kAbcDigest);
  struct Case {
    std::string body;
    std::optional<std::string> error;  // absent: accepted
  };
  // Accepted bodies include upper-case digits, an unknown extra key, the two-element array form
  // and surrounding whitespace. Malformed JSON, a wrong record shape or trailing content gives the
  // body-decoding text. A well-formed record with a bad digest or wrong version gives the
  // invalid-manifest text.
  const Case cases[] = {
      {manifest_body(digest, "2.5.01"), std::nullopt},
      {manifest_body(upper(digest), "2.5.01"), std::nullopt},
      {"{\"size\": 123, \"zipSha256\": \"" + digest + "\", \"version\": \"2.5.01\"}", std::nullopt},
      {"[\"" + digest + "\", \"2.5.01\"]", std::nullopt},
      {" \n" + manifest_body(digest, "2.5.01") + "\n", std::nullopt},
      {manifest_body(digest.substr(1), "2.5.01"), "Invalid release manifest or version mismatch"},
      {manifest_body(digest + "0", "2.5.01"), "Invalid release manifest or version mismatch"},
      {manifest_body("g" + digest.substr(1), "2.5.01"), "Invalid release manifest or version mismatch"},
      {manifest_body(digest, "2.5.1"), "Invalid release manifest or version mismatch"},
      {manifest_body(digest, "2.5.01 "), "Invalid release manifest or version mismatch"},
      {manifest_body(digest, "2.5.O1"), "Invalid release manifest or version mismatch"},
      {"{\"zipSha256\":\"ab\"}", "error decoding response body"},
      {"[\"a\",\"b\",\"c\"]", "error decoding response body"},
      {manifest_body(digest, "2.5.01") + " {}", "error decoding response body"},
      {"<html>", "error decoding response body"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_manifest(c.body, "2.5.01");
    if (!c.error) {
      ASSERT_TRUE(manifest.has_value()) << c.body << ": " << manifest.error().text();
      EXPECT_EQ(manifest->version, "2.5.01");
      // Compared in upper case because the upper-case body is accepted and stored as written.
      EXPECT_EQ(upper(manifest->zipSha256), upper(digest));
    } else {
      ASSERT_FALSE(manifest.has_value()) << c.body;
      EXPECT_EQ(manifest.error().text(), *c.error) << c.body;
    }
  }
}

// fetch_manifest against the in-process server.

ScriptedResponse answer(int status, std::string body = "page") {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

class FetchManifestTest : public ::testing::Test {
 protected:
  struct Fetched {
    Result<std::optional<Manifest>> result;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::string console;
  };

  // One fetch with its own Env, client and logger, so pauses and console
  // output belong to it alone.
  Fetched fetch(const std::string& archive_url) {
    // While scoped is alive, the code under test uses fault_env; its recorded pauses and console
    // text are what this returns.
    FaultEnv fault_env;
    ScopedEnv scoped(fault_env);
    // Proxy variables are cleared so the client connects straight to the local server, whatever
    // the machine's environment holds.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      fault_env.set_environment(name, std::nullopt);
    }
    HttpsClientSettings settings;
    // The client is pointed at ca.pem, which the fixture's constructor fills with the test
    // authority's certificate.
    settings.system_ca_file = dir_ / "ca.pem";
    auto client = HttpsClient::create(settings);
    auto logger = Logger::open(dir_ / "logs" / "updater.log", 10);
    if (!client || !logger) throw std::runtime_error("test setup failed");
    auto result = fetch_manifest(**client, archive_url, "2.5.01", **logger);
    return {std::move(result), fault_env.sleeps(), fault_env.console_out()};
  }

  FetchManifestTest() { write_test_file(dir_ / "ca.pem", testing::test_authority().certificate_pem()); }

  TempDir dir_;
  HttpsTestServer server_;
};

TEST_F(FetchManifestTest, RetriesOnlyServerErrorsAndGivesUpAfterThreeAttempts) {
  const std::string good = manifest_body(kAbcDigest, "2.5.01");
  const std::vector<std::chrono::nanoseconds> no_pause;
  const std::vector<std::chrono::nanoseconds> one_pause{std::chrono::seconds(2)};
  const std::vector<std::chrono::nanoseconds> two_pauses{std::chrono::seconds(2), std::chrono::seconds(2)};
  struct Case {
    std::string name;
    std::vector<ScriptedResponse> responses;
    std::string error;  // empty: the manifest is returned
    int requests;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // In "unavailable", one scripted 503 answers all three requests, so the last scripted answer
  // goes on being given. "too-large" is one byte over kMaxManifestBytes, so the client fails while
  // reading the body, which is not retried. "other-version" shows that a 500 is retried before the
  // wrong version is seen.
  const Case cases[] = {
      {"ok", {answer(200, good)}, "", 1, no_pause},
      {"retried", {answer(503), answer(503), answer(200, good)}, "", 3, two_pauses},
      {"unavailable",
       {answer(503)},
       "HTTP status server error (503 Service Unavailable) for url ({url})",
       3,
       two_pauses},
      {"forbidden", {answer(403)}, "HTTP status client error (403 Forbidden) for url ({url})", 1, no_pause},
      {"not-json", {answer(200, "<html>")}, "error decoding response body", 1, no_pause},
      {"too-large", {answer(200, std::string(1'048'577, ' '))}, "error decoding response body: ", 1, no_pause},
      {"other-version",
       {answer(500), answer(200, manifest_body(kAbcDigest, "2.5.1"))},
       "Invalid release manifest or version mismatch",
       2,
       one_pause},
  };
  for (const Case& c : cases) {
    // A distinct path per case keeps request counts apart on the shared server.
    const std::string archive_path = "/" + c.name + "/Orvel_Node.zip";
    const std::string manifest_path = archive_path + ".manifest.json";
    server_.respond_in_turn(manifest_path, c.responses);

    const Fetched fetched = fetch(server_.url(archive_path));
    EXPECT_EQ(server_.request_count(manifest_path), c.requests) << c.name;
    EXPECT_EQ(fetched.sleeps, c.sleeps) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(fetched.result.has_value()) << c.name << ": " << fetched.result.error().text();
      // Equality covers both members, so the stored digest must keep the case the body sent, here
      // lower.
      EXPECT_EQ(*fetched.result, (Manifest{std::string(kAbcDigest), "2.5.01"})) << c.name;
      continue;
    }
    ASSERT_FALSE(fetched.result.has_value()) << c.name;
    std::string expected = c.error;
    // The client's status errors name the manifest address, not the archive's, so {url} is
    // replaced by it.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, server_.url(manifest_path));
    if (expected.ends_with(": ")) {
      // The client's own cause follows; only the start is fixed.
      EXPECT_TRUE(fetched.result.error().text().starts_with(expected)) << fetched.result.error().text();
    } else {
      EXPECT_EQ(fetched.result.error().text(), expected) << c.name;
    }
  }
}

// The 502 is retried and the following 404 ends the loop: two requests, one pause and no manifest.
// The warning reaches the console through the logger.
TEST_F(FetchManifestTest, MissingManifestOnAnyAttemptMeansLegacyValidation) {
  server_.respond_in_turn("/v/Orvel_Server.zip.manifest.json", {answer(502), answer(404)});

  const Fetched fetched = fetch(server_.url("/v/Orvel_Server.zip"));
  ASSERT_TRUE(fetched.result.has_value()) << fetched.result.error().text();
  EXPECT_EQ(*fetched.result, std::nullopt);
  EXPECT_EQ(server_.request_count("/v/Orvel_Server.zip.manifest.json"), 2);
  EXPECT_EQ(fetched.sleeps.size(), 1u);
  EXPECT_NE(fetched.console.find("[WARN] Orvel_Updater - Release has no manifest; using legacy ZIP validation"),
            std::string::npos)
      << fetched.console;
}

TEST_F(FetchManifestTest, RequestsThatNeverGetAResponseAreTriedThreeTimes) {
  // Nothing answers on this port, so every attempt fails before a response and is retried: three
  // requests, two pauses.
  const std::string url = "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v/Orvel_Node.zip";

  const Fetched fetched = fetch(url);
  ASSERT_FALSE(fetched.result.has_value());
  EXPECT_TRUE(fetched.result.error().text().starts_with("error sending request for url (" + url + ".manifest.json): "))
      << fetched.result.error().text();
  EXPECT_EQ(fetched.sleeps.size(), 2u);
}

// verify_archive_checksum

class VerifyArchiveChecksumTest : public ::testing::Test {
 protected:
  Path archive() const { return dir_ / "Orvel_Node_win32_x64_2.5.01.zip"; }
  TempDir dir_;
};

TEST_F(VerifyArchiveChecksumTest, MatchesTheDigestInEitherCase) {
  write_test_file(archive(), "abc");
  EXPECT_TRUE(verify_archive_checksum({std::string(kAbcDigest), "v"}, archive()).has_value());
  EXPECT_TRUE(verify_archive_checksum({upper(kAbcDigest), "v"}, archive()).has_value());

  // Larger than one read, so the chunks must be fed in order.
  write_test_file(archive(), std::string(1'000'000, 'a'));
  // One million bytes take 16 reads of 65,536 bytes, the last holding 16,960, so every chunk must
  // be fed in order.
  EXPECT_TRUE(verify_archive_checksum({std::string(kMillionADigest), "v"}, archive()).has_value());
}

TEST_F(VerifyArchiveChecksumTest, OneChangedByteIsAMismatchNamingTheArchive) {
  std::string contents(1'000'000, 'a');
  // The changed byte lies in the eleventh chunk, well inside the file, and must still change the
  // digest.
  contents[700'000] = 'b';
  write_test_file(archive(), contents);

  const Status verified = verify_archive_checksum({std::string(kMillionADigest), "v"}, archive());
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().text(), "Archive checksum mismatch: " + archive().string());
}

TEST_F(VerifyArchiveChecksumTest, FileSystemErrorsAreReturned) {
  // No file is written yet, so opening fails with ENOENT, which comes back unchanged.
  const Status missing = verify_archive_checksum({std::string(kAbcDigest), "v"}, archive());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), testing::os_error(ENOENT));

  write_test_file(archive(), "abc");
  FaultEnv fault_env;
  ScopedEnv scoped(fault_env);
  // Only the read fails, after a successful open, so the error comes from inside sha256_of_file's
  // loop.
  fault_env.fail_call(EnvCall::Read, testing::os_error(EIO));
  const Status unreadable = verify_archive_checksum({std::string(kAbcDigest), "v"}, archive());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), testing::os_error(EIO));
}

}  // namespace
}  // namespace orvel
