/*
 * Tests check_index_signature directly against a table of envelopes, then make_index_check and
 * fetch_archive_statement against a local HTTPS test server. One release key, generated once per
 * process, signs every good statement, and the trusted lists hold only its public key. The fetch
 * fixture writes the test authority's certificate to a temp dir so the client accepts the server,
 * and it fixes the fault env's clock at kNow so expiry is judged against that second. The env
 * records every sleep, which shows how many retries waited and for how long.
 */
#include "updater/release_signatures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/fault_env.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"
#include "testing/test_helpers.h"

namespace orvel {
namespace {

using testing::answer;
using testing::FaultEnv;
using testing::HttpsTestServer;
using testing::ScriptedResponse;
using testing::sha256_hex;
using testing::TempDir;

constexpr std::int64_t kNow = 1'750'000'000;  // 2025-06-15T15:06:40Z
// The index bytes whose SHA-256 the statements carry, so changing a single byte, such as an added
// line end, breaks the match.
const std::string kIndex = R"({"1.3.0": {"linux_x64": {"Orvel_Node": ""}}})";

// Each call makes a fresh key, which the cases use as "another key". A failed generation is
// recorded as a test failure, but a default key is still returned so the calling expression can go
// on.
signing::PrivateKey new_key() {
  auto key = signing::generate_private_key();
  EXPECT_TRUE(key) << key.error().text();
  return key.value_or(signing::PrivateKey{});
}

const signing::PrivateKey& release_key() {
  // A function-local static is generated on first use only, so every envelope and trusted list in
  // this file refers to the same pair.
  static const signing::PrivateKey key = new_key();
  return key;
}

std::string signed_index_statement(const signing::IndexStatement& statement,
                                   const signing::PrivateKey& key = release_key()) {
  // The payload type is part of what is signed, so index_statement_json wrapped under
  // kArchivePayloadType is refused below.
  return signing::make_envelope(signing::kIndexPayloadType, signing::index_statement_json(statement), key);
}

signing::IndexStatement statement_for(const std::string& index, std::uint64_t counter, std::int64_t expires) {
  // The expiry is the given second formatted as a UTC timestamp; kNow - 1 gives the
  // "2025-06-15T15:06:39Z" that the expired case expects.
  return {.index_sha256 = sha256_hex(index), .counter = counter, .expires = signing::format_utc_timestamp(expires)};
}

// The limits themselves pass: a counter equal to the highest accepted (the
// same index fetched again) and an index in its last second.
TEST(IndexSignatureTest, AcceptsUpToTheLimitsAndRefusesPastThem) {
  const signing::IndexStatement good = statement_for(kIndex, 7, kNow + 60);
  signing::IndexStatement upper_case_digest = good;
  // A copy of the good statement with its hex digest upper-cased; the expected "7" shows that the
  // digest comparison ignores letter case.
  for (char& c : upper_case_digest.index_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string index;
    std::string envelope;
    std::uint64_t highest_accepted;
    std::string outcome;  // the counter, or the refusal
  };
  const Case cases[] = {
      {"good", kIndex, signed_index_statement(good), 0, "7"},
      {"counter equal to the highest accepted", kIndex, signed_index_statement(good), 7, "7"},
      {"counter below the highest accepted", kIndex, signed_index_statement(good), 8,
       "Package index is older than one already seen (counter 7 < 8)"},
      {"expiring this second", kIndex, signed_index_statement(statement_for(kIndex, 7, kNow)), 0, "7"},
      {"expired a second ago", kIndex, signed_index_statement(statement_for(kIndex, 7, kNow - 1)), 0,
       "Package index has expired (2025-06-15T15:06:39Z)"},
      {"digest in upper case", kIndex, signed_index_statement(upper_case_digest), 0, "7"},
      {"index with a line end added", kIndex + "\n", signed_index_statement(good), 0,
       "Package index signature is invalid"},
      {"signed by another key", kIndex, signed_index_statement(good, new_key()), 0,
       "Package index signature is invalid"},
      {"statement signed as an archive's", kIndex,
       signing::make_envelope(signing::kArchivePayloadType, signing::index_statement_json(good), release_key()), 0,
       "Package index signature is invalid"},
      {"payload that is no index statement", kIndex,
       signing::make_envelope(signing::kIndexPayloadType, R"({"counter": 7})", release_key()), 0,
       "Package index signature is invalid"},
      {"no envelope", kIndex, "<html>Not here</html>", 0, "Package index signature is invalid"},
  };
  // Only the release key is trusted, so an envelope signed by new_key() has no signature that
  // counts.
  const std::vector<signing::PublicKey> trusted = {release_key().public_key};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counter = check_index_signature(c.index, c.envelope, trusted, c.highest_accepted, kNow);
    // Success and refusal are compared as one text, so a single column of the table covers both.
    EXPECT_EQ(counter ? std::to_string(*counter) : counter.error().text(), c.outcome);
  }
}

// A server answering the index's and the archive's signature files.
class SignatureFetchTest : public ::testing::Test {
 protected:
  SignatureFetchTest() {
    testing::write_test_file(dir_ / "ca.pem", testing::test_authority().certificate_pem());
    HttpsClientSettings settings;
    settings.extra_ca_file = dir_ / "ca.pem";
    // value_or(nullptr) keeps a failed creation from ending the constructor; SetUp then stops the
    // test with an assertion.
    client_ = HttpsClient::create(std::move(settings)).value_or(nullptr);
    // The index check takes its current time from the env, so expiry in these tests is measured
    // against kNow.
    env_.set_unix_time(kNow);
  }
  void SetUp() override { ASSERT_NE(client_, nullptr); }

  TempDir dir_;
  FaultEnv env_;
  // Declared after env_, so env_ is built before ScopedEnv installs it and is destroyed only after
  // it is uninstalled.
  ScopedEnv scoped_{env_};
  HttpsTestServer server_;
  SharedHttpsClient client_;
  const std::vector<signing::PublicKey> trusted_ = {release_key().public_key};
};

// The index's signature file is asked for once per attempt; a failed request
// keeps its cause, except for a plain 404.
TEST_F(SignatureFetchTest, IndexSignatureThatCannotBeFetchedIsMissing) {
  const std::string signature_url = server_.url("/index.json.sig");
  struct Case {
    ScriptedResponse answer;
    std::string refusal;
  };
  // A 404 gives the bare refusal, a 503 keeps the client's status text with the address, and a
  // body one byte past kMaxEnvelopeBytes fails while decoding, before any signature check.
  const Case cases[] = {
      {answer(404), "Package index signature is missing"},
      {answer(503), "Package index signature is missing: HTTP status server error (503 Service Unavailable) for url (" +
                        signature_url + ")"},
      {answer(200, std::string(signing::kMaxEnvelopeBytes + 1, ' ')),
       "Package index signature is missing: error decoding response body: response body of 65537 bytes exceeds the "
       "limit of 65536 bytes"},
  };
  // Built once with highest_accepted 0, so no counter is refused as a replay, and the same check
  // object serves every case.
  const IndexCheck check = make_index_check(client_, trusted_, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    server_.respond("/index.json.sig", c.answer);
    const int before = server_.request_count("/index.json.sig");
    auto counter = check(server_.url("/index.json"), kIndex);
    ASSERT_FALSE(counter);
    EXPECT_EQ(counter.error().text(), c.refusal);
    EXPECT_EQ(server_.request_count("/index.json.sig"), before + 1);
  }
  EXPECT_TRUE(env_.sleeps().empty());

  // After the failures the same check succeeds; expires equals kNow, so an index in its last
  // second passes and its counter 3 comes back.
  server_.respond("/index.json.sig", answer(200, signed_index_statement(statement_for(kIndex, 3, kNow))));
  auto counter = check(server_.url("/index.json"), kIndex);
  ASSERT_TRUE(counter) << counter.error().text();
  EXPECT_EQ(*counter, 3u);
}

// The archive's signature file is asked for as its manifest is: up to three
// attempts 2 s apart while no answer or a 5xx comes, and a 4xx means there is
// none.
TEST_F(SignatureFetchTest, ArchiveSignatureIsAskedForLikeTheManifest) {
  const std::string archive = server_.url("/dl/1.3.0/linux_x64/Orvel_Node.zip");
  const std::string signature_path = "/dl/1.3.0/linux_x64/Orvel_Node.zip.sig";
  // The digest of "zip" and size 3 never meet real archive bytes; fetch_archive_statement is only
  // expected to check the envelope and the module, platform and version it names.
  const signing::ArchiveStatement statement{
      .module = "Orvel_Node", .platform = "linux_x64", .version = "1.3.0", .sha256 = sha256_hex("zip"), .size = 3};
  const ScriptedResponse good = answer(
      200,
      signing::make_envelope(signing::kArchivePayloadType, signing::archive_statement_json(statement), release_key()));
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> answers;
    std::string failure;  // empty: the statement comes back
    int requests;
  };
  // Two 5xx answers and then the envelope take three requests; a lone 500 is served again on each
  // attempt and fails after three; a 404 or a 403 stops after one.
  const Case cases[] = {
      {"two server errors, then the signature", {answer(503), answer(502), good}, "", 3},
      {"server errors only",
       {answer(500)},
       "HTTP status server error (500 Internal Server Error) for url (" + server_.url(signature_path) + ")",
       3},
      {"not found", {answer(404)}, "Archive signature is missing", 1},
      {"forbidden", {answer(403)}, "Archive signature is missing", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.respond_in_turn(signature_path, c.answers);
    // The counts are taken before each call so that requests and sleeps from earlier cases do not
    // count.
    const int before = server_.request_count(signature_path);
    const std::size_t sleeps_before = env_.sleeps().size();

    auto fetched = fetch_archive_statement(*client_, archive, "Orvel_Node", "linux_x64", "1.3.0", trusted_);
    if (c.failure.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().text();
      EXPECT_EQ(fetched->sha256, statement.sha256);
      EXPECT_EQ(fetched->size, 3u);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().text(), c.failure);
    }
    EXPECT_EQ(server_.request_count(signature_path), before + c.requests);
    const auto sleeps = env_.sleeps();
    // The new sleeps must be requests − 1 waits of 2 s each: three requests give two waits, and a
    // single 4xx request gives none.
    EXPECT_EQ(std::vector(sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before), sleeps.end()),
              std::vector<std::chrono::nanoseconds>(static_cast<std::size_t>(c.requests - 1), std::chrono::seconds(2)));
  }
}

}  // namespace
}  // namespace orvel
