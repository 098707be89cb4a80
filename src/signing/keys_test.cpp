#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "signing/signing.h"
#include "signing/test_vector.h"

namespace orvel::signing {
namespace {

using testing::test_data;
using testing::test_private_key;

PublicKey only_public_key(const std::string& pem) {
  auto keys = parse_public_keys_pem(pem);
  if (!keys) throw std::runtime_error(keys.error().text());
  if (keys->size() != 1) throw std::runtime_error("expected one key");
  return keys->front();
}

TEST(KeyPemTest, ReadsAndWritesTheFilesOpensslWrote) {
  const std::string public_pem = test_data("ed25519_public.pem");
  const std::string private_pem = test_data("ed25519_private.pem");
  const PublicKey public_key = only_public_key(public_pem);
  EXPECT_EQ(public_key.id, test_data("key_id.txt"));
  EXPECT_EQ(public_key_pem(public_key), public_pem);

  auto private_key = parse_private_key_pem(private_pem);
  ASSERT_TRUE(private_key) << private_key.error().text();
  EXPECT_EQ(private_key->public_key, public_key);
  EXPECT_EQ(private_key_pem(*private_key), private_pem);
}

TEST(KeyPemTest, ReadsEveryKeyOfAFileInOrder) {
  const PublicKey first = only_public_key(test_data("ed25519_public.pem"));
  const PublicKey second = only_public_key(test_data("other_public.pem"));
  ASSERT_NE(first, second);

  auto keys = parse_public_keys_pem(test_data("two_public_keys.pem"));
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(*keys, (std::vector<PublicKey>{first, second}));
}

// Text around the blocks, as people annotate key files, and Windows line
// ends.
TEST(KeyPemTest, ReadsKeysBetweenCommentsAndCarriageReturns) {
  std::string crlf;
  for (char c : test_data("other_public.pem")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::string text = "Release key 2024\n" + test_data("ed25519_public.pem") + "\nRelease key 2025\r\n" + crlf +
                           "-----BEGIN CERTIFICATE-----\nnot read\n-----END CERTIFICATE-----\n";
  auto keys = parse_public_keys_pem(text);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(*keys, (std::vector<PublicKey>{only_public_key(test_data("ed25519_public.pem")),
                                           only_public_key(test_data("other_public.pem"))}));
}

enum class Reading { PublicKeys, PrivateKey };

struct RefusedKeyText {
  std::string name;
  Reading reading;
  std::function<std::string()> text;
  std::string error;
};

void PrintTo(const RefusedKeyText& refused, std::ostream* out) { *out << refused.name; }

class KeyPemRefusalTest : public ::testing::TestWithParam<RefusedKeyText> {};

TEST_P(KeyPemRefusalTest, RefusesTheText) {
  const std::string text = GetParam().text();
  if (GetParam().reading == Reading::PublicKeys) {
    auto keys = parse_public_keys_pem(text);
    ASSERT_FALSE(keys) << keys->size() << " keys read";
    EXPECT_EQ(keys.error().text(), GetParam().error);
  } else {
    auto key = parse_private_key_pem(text);
    ASSERT_FALSE(key) << "read key " << key->public_key.id;
    EXPECT_EQ(key.error().text(), GetParam().error);
  }
}

// The public key file with its base64 body changed by `change`.
std::string changed_body(const std::function<void(std::string&)>& change) {
  const std::string pem = test_data("ed25519_public.pem");
  const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
  const std::size_t body_end = pem.find("\n-----END");
  std::string body = pem.substr(begin.size(), body_end - begin.size());
  change(body);
  return begin + body + pem.substr(body_end);
}

const std::string kNoEndLine = "\"-----BEGIN PUBLIC KEY-----\" block 1 has no \"-----END PUBLIC KEY-----\" line";

INSTANTIATE_TEST_SUITE_P(
    , KeyPemRefusalTest,
    ::testing::Values(
        RefusedKeyText{"RsaPublicKey", Reading::PublicKeys, [] { return test_data("rsa_public.pem"); },
                       "public key 1: not an Ed25519 public key"},
        RefusedKeyText{"RsaPublicKeySecond", Reading::PublicKeys,
                       [] { return test_data("ed25519_public.pem") + test_data("rsa_public.pem"); },
                       "public key 2: not an Ed25519 public key"},
        RefusedKeyText{"RsaPrivateKey", Reading::PrivateKey, [] { return test_data("rsa_private.pem"); },
                       "private key: not an Ed25519 private key"},
        RefusedKeyText{"PrivateKeyForPublicKeys", Reading::PublicKeys, [] { return test_data("ed25519_private.pem"); },
                       "no public key: no \"-----BEGIN PUBLIC KEY-----\" line"},
        RefusedKeyText{"NoText", Reading::PublicKeys, [] { return std::string(); },
                       "no public key: no \"-----BEGIN PUBLIC KEY-----\" line"},
        RefusedKeyText{"PublicKeyForPrivateKey", Reading::PrivateKey, [] { return test_data("ed25519_public.pem"); },
                       "no private key: no \"-----BEGIN PRIVATE KEY-----\" line"},
        RefusedKeyText{"TwoPrivateKeys", Reading::PrivateKey,
                       [] { return test_data("ed25519_private.pem") + test_data("other_private.pem"); },
                       "more than one private key"},
        RefusedKeyText{"CutOff", Reading::PublicKeys,
                       [] {
                         const std::string pem = test_data("ed25519_public.pem");
                         return pem.substr(0, pem.find("-----END"));
                       },
                       kNoEndLine},
        // A block without its end line is not taken to end at the next
        // block's.
        RefusedKeyText{"EndLineMissingBeforeNextBlock", Reading::PublicKeys,
                       [] {
                         const std::string pem = test_data("ed25519_public.pem");
                         return pem.substr(0, pem.find("-----END")) + test_data("other_public.pem");
                       },
                       kNoEndLine},
        RefusedKeyText{"BodyNotBase64", Reading::PublicKeys,
                       [] { return changed_body([](std::string& body) { body[5] = '!'; }); },
                       "public key 1: malformed PEM block"},
        RefusedKeyText{"BodyNotAKeyStructure", Reading::PublicKeys,
                       [] { return changed_body([](std::string& body) { body = base64_encode("not a key"); }); },
                       "public key 1: malformed PEM block"},
        RefusedKeyText{
            "SecondBlockDamaged", Reading::PublicKeys,
            [] { return test_data("ed25519_public.pem") + changed_body([](std::string& body) { body.erase(8, 4); }); },
            "public key 2: malformed PEM block"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(GenerateKeyTest, MakesDistinctKeysThatSignAndReadBack) {
  auto first = generate_private_key();
  auto second = generate_private_key();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->seed, second->seed);
  EXPECT_NE(first->public_key, second->public_key);
  EXPECT_EQ(first->public_key, public_key_from_raw(first->public_key.raw));

  EXPECT_TRUE(verify(first->public_key, "message", sign(*first, "message")));
  EXPECT_FALSE(verify(second->public_key, "message", sign(*first, "message")));

  auto read_back = parse_private_key_pem(private_key_pem(*first));
  ASSERT_TRUE(read_back) << read_back.error().text();
  EXPECT_EQ(read_back->seed, first->seed);
  EXPECT_EQ(read_back->public_key, first->public_key);
  EXPECT_EQ(only_public_key(public_key_pem(first->public_key)), first->public_key);
}

}  // namespace
}  // namespace orvel::signing
