/*
 * Tests the key pair, the signatures a signed publish writes, and the rules on the index counter
 * and expiry. Each test gets a fresh TempDir, with a key pair made and loaded in SetUp.
 * signed_request builds a one-module release under that directory, and statement_in reads a
 * signature file the way an updater does, verifying it against the fixture's public key before
 * parsing.
 */
#include "orvel_publish/release_signing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archives/manifest.h"
#include "orvel_publish/publisher.h"
#include "testing/temp_dir.h"

namespace orvel::publish {
namespace {

using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

class ReleaseSigningTest : public ::testing::Test {
 protected:
  // ASSERT stops setup on the first failure, so key_ is set only after the key was both made and
  // read back.
  void SetUp() override {
    auto made = make_signing_key(dir_ / "keys");
    ASSERT_TRUE(made) << made.error().text();
    auto key = read_signing_key(dir_ / "keys" / std::string(kSigningKeyFileName));
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
  }

  // The module is a small shell script that echoes its version, so each version's content differs;
  // expires_in_days 7 is the value the first test checks the index expiry against.
  PublishRequest signed_request(const std::string& version) {
    const auto module = dir_ / "modules" / version / "Orvel_Node";
    write_test_file(module / "Orvel_Node", "#!/bin/sh\necho " + version + "\n");
    return {.base_url = "https://127.0.0.1:8443/",
            .out_dir = dir_ / "site",
            .version = version,
            .platform = "linux_x64",
            .module_dirs = {module},
            .signing_key = key_,
            .expires_in_days = 7};
  }

  // The statement a trusted updater reads from `signature`.
  template <class Parse>
  auto statement_in(const std::filesystem::path& signature, std::string_view type, Parse parse) {
    // Only the fixture's own public key is trusted, so a statement signed by any other key fails
    // verification.
    const signing::PublicKey trusted[] = {key_.public_key};
    auto payload = signing::verified_payload(read_test_file(signature), type, trusted);
    EXPECT_TRUE(payload) << payload.error().text();
    // On a failed verification the EXPECT records it, and parse is handed an empty string so the
    // caller's own check reports the rest.
    return parse(payload.value_or(""));
  }

  TempDir dir_;
  signing::PrivateKey key_;
};

TEST_F(ReleaseSigningTest, KeygenWritesAPairThatBelongsTogetherAndNeverReplacesIt) {
  const auto keys = dir_ / "keys";
  auto published = signing::parse_public_keys_pem(read_test_file(keys / std::string(kPublicKeyFileName)));
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(published->front(), key_.public_key);
  // A second call on the same directory must fail with the exact refusal text.
  auto again = make_signing_key(keys);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "A signing key already exists in " + path_to_utf8(keys) + "; refusing to replace it");
}

TEST_F(ReleaseSigningTest, SignedReleaseCarriesVerifiableStatementsAndEachPublishRaisesTheCounter) {
  // This publish is the first signing of the index, so its statement must carry counter 1.
  ASSERT_TRUE(publish(signed_request("1.0.0")));
  const auto site = dir_ / "site";
  const auto archive = site / "1.0.0" / "linux_x64" / "Orvel_Node.zip";
  auto archive_statement =
      statement_in(archive.string() + ".sig", signing::kArchivePayloadType, signing::parse_archive_statement);
  ASSERT_TRUE(archive_statement) << archive_statement.error().text();
  EXPECT_EQ(archive_statement->module, "Orvel_Node");
  EXPECT_EQ(archive_statement->platform, "linux_x64");
  EXPECT_EQ(archive_statement->version, "1.0.0");
  EXPECT_EQ(archive_statement->sha256, sha256_of_file(archive).value_or(""));
  EXPECT_EQ(archive_statement->size, std::filesystem::file_size(archive));

  auto first = statement_in(site / "index.json.sig", signing::kIndexPayloadType, signing::parse_index_statement);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->counter, 1u);
  EXPECT_EQ(first->index_sha256, sha256_of_file(site / "index.json").value_or(""));
  // Expiry is compared to now with a 60-second tolerance for time passing between publish and this
  // check; 7 days is 604800 seconds.
  EXPECT_NEAR(static_cast<double>(first->expires_unix - env().unix_time_now()), 7.0 * 24 * 3600, 60.0);

  // Counter 3 follows from three signings, each reading the one before: the 1.0.0 publish gives 1,
  // the 1.1.0 publish gives 2, and the direct sign_index call gives 3.
  ASSERT_TRUE(publish(signed_request("1.1.0")));
  auto renewed = sign_index(site, key_, 30);
  ASSERT_TRUE(renewed) << renewed.error().text();
  auto last = statement_in(site / "index.json.sig", signing::kIndexPayloadType, signing::parse_index_statement);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->counter, 3u);
  EXPECT_EQ(last->index_sha256, sha256_of_file(site / "index.json").value_or(""));
}

TEST_F(ReleaseSigningTest, RefusesToRestartTheCounterOrToSignForLong) {
  ASSERT_TRUE(publish(signed_request("1.0.0")));
  const auto site = dir_ / "site";
  // Replaces the index signature with text that is not an envelope, so its counter cannot be read.
  write_test_file(site / "index.json.sig", "not an envelope");
  auto damaged = sign_index(site, key_, 30);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().text().starts_with("Cannot read " + path_to_utf8(site / "index.json.sig") + ": "))
      << damaged.error().text();
  // The damaged file is unchanged, showing the refusal came before any write.
  EXPECT_EQ(read_test_file(site / "index.json.sig"), "not an envelope");

  // 3651 days is one past the limit, and the message names the inclusive range.
  auto too_long = sign_index(site, key_, kMaxExpiryDays + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "The expiry must be 1 to 3650 days");
}

}  // namespace
}  // namespace orvel::publish
