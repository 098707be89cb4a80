#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "signing/signing.h"
#include "signing/test_vector.h"

namespace orvel::signing {
namespace {

using testing::as_bytes;
using testing::as_text;
using testing::test_data;
using testing::test_private_key;

std::string decoded(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) throw std::runtime_error(bytes.error().text());
  return *bytes;
}

// --- the vector made with the openssl command line ----------------------------

class TestVectorTest : public ::testing::Test {
 protected:
  const PrivateKey key_ = test_private_key("ed25519_private.pem");
  const std::string payload_ = test_data("payload.json");
  const std::string pae_ = test_data("pae.bin");
  const std::string signature_ = decoded(test_data("signature.b64"));
  const std::string envelope_ = test_data("envelope.json");
};

TEST_F(TestVectorTest, EncodesTheBytesThatWereSigned) {
  EXPECT_EQ(pre_authentication_encoding(kIndexPayloadType, payload_), pae_);
}

TEST_F(TestVectorTest, VerifiesTheSignatureOpensslMade) {
  EXPECT_TRUE(verify(key_.public_key, pae_, as_bytes(signature_)));
}

// Ed25519 signatures are deterministic: the same key and message give the
// same bytes in every implementation.
TEST_F(TestVectorTest, SignsAsOpensslSigned) { EXPECT_EQ(as_text(sign(key_, pae_)), signature_); }

TEST_F(TestVectorTest, KeyIdIsTheDigestOfTheRawPublicKey) { EXPECT_EQ(key_.public_key.id, test_data("key_id.txt")); }

TEST_F(TestVectorTest, ReadsTheEnvelopeAssembledByHand) {
  const PublicKey trusted[] = {key_.public_key};
  auto payload = verified_payload(envelope_, kIndexPayloadType, trusted);
  ASSERT_TRUE(payload) << payload.error().text();
  EXPECT_EQ(*payload, payload_);
}

// A publisher reads back its own last statement whatever key signed it; the
// type is still checked.
TEST_F(TestVectorTest, UnverifiedPayloadChecksOnlyTheFormAndType) {
  auto payload = unverified_payload(envelope_, kIndexPayloadType);
  ASSERT_TRUE(payload) << payload.error().text();
  EXPECT_EQ(*payload, payload_);
  EXPECT_FALSE(unverified_payload(envelope_, kArchivePayloadType));
  EXPECT_FALSE(unverified_payload("{}", kIndexPayloadType));
}

TEST_F(TestVectorTest, WritesTheSameEnvelope) {
  const std::string envelope = make_envelope(kIndexPayloadType, payload_, key_);
  EXPECT_EQ(envelope + "\n", envelope_);
  const PublicKey trusted[] = {key_.public_key};
  auto payload = verified_payload(envelope, kIndexPayloadType, trusted);
  ASSERT_TRUE(payload) << payload.error().text();
  EXPECT_EQ(*payload, payload_);
}

TEST(VerifyTest, RefusesEveryChangeOfKeyMessageOrSignature) {
  const PrivateKey key = test_private_key("ed25519_private.pem");
  const PrivateKey other = test_private_key("other_private.pem");
  const auto signature = sign(key, "message");
  ASSERT_TRUE(verify(key.public_key, "message", signature));

  EXPECT_FALSE(verify(other.public_key, "message", signature));
  EXPECT_FALSE(verify(key.public_key, "messagE", signature));
  EXPECT_FALSE(verify(key.public_key, "message", std::span(signature).first(63)));
  std::vector<std::uint8_t> longer(signature.begin(), signature.end());
  longer.push_back(0);
  EXPECT_FALSE(verify(key.public_key, "message", longer));
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
    auto changed = signature;
    changed[at] ^= 0x01;
    EXPECT_FALSE(verify(key.public_key, "message", changed)) << "byte " << at;
  }
}

// --- envelopes refused and accepted ------------------------------------------
// Every envelope below is checked against the vector's key as the one trusted
// key, for the index payload type.

struct Keys {
  PrivateKey trusted = test_private_key("ed25519_private.pem");
  PrivateKey other = test_private_key("other_private.pem");
  std::string payload = test_data("payload.json");
};

struct Entry {
  std::string keyid;
  std::string sig;  // base64
};

Entry signed_by(const PrivateKey& key, std::string_view payload) {
  const auto signature = sign(key, pre_authentication_encoding(kIndexPayloadType, payload));
  return {key.public_key.id, base64_encode(as_text(signature))};
}

std::string envelope_of(std::string_view payload_base64, const std::vector<Entry>& signatures,
                        std::string_view type = kIndexPayloadType) {
  std::string text = "{\"payloadType\":\"" + std::string(type) + "\",\"payload\":\"" + std::string(payload_base64) +
                     "\",\"signatures\":[";
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (i > 0) text += ",";
    text += "{\"keyid\":\"" + signatures[i].keyid + "\",\"sig\":\"" + signatures[i].sig + "\"}";
  }
  return text + "]}";
}

std::string padded_to(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

struct EnvelopeCase {
  std::string name;
  std::function<std::string(const Keys&)> envelope;
  // Absent: accepted, giving the vector's payload. "{trusted}" stands for the
  // trusted key's id.
  std::optional<std::string> error = std::nullopt;
};

void PrintTo(const EnvelopeCase& c, std::ostream* out) { *out << c.name; }

class VerifiedPayloadTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(VerifiedPayloadTest, AcceptsOnlyAGoodSignatureByATrustedKey) {
  const Keys keys;
  const PublicKey trusted[] = {keys.trusted.public_key};
  const std::string envelope = GetParam().envelope(keys);
  auto payload = verified_payload(envelope, kIndexPayloadType, trusted);
  if (!GetParam().error) {
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(*payload, keys.payload);
    return;
  }
  ASSERT_FALSE(payload) << envelope;
  std::string error = *GetParam().error;
  if (auto at = error.find("{trusted}"); at != std::string::npos) error.replace(at, 9, keys.trusted.public_key.id);
  EXPECT_EQ(payload.error().text(), error);
}

const std::string kNotVerified = "envelope signature by trusted key {trusted} does not verify";
const std::string kNoTrustedSignature = "envelope has no signature by a trusted key";

INSTANTIATE_TEST_SUITE_P(
    , VerifiedPayloadTest,
    ::testing::Values(
        EnvelopeCase{"OtherKeysIgnored",
                     [](const Keys& k) {
                       const Entry good = signed_by(k.trusted, k.payload);
                       return "{\"note\":{\"a\":[1]},\"payloadType\":\"" + std::string(kIndexPayloadType) +
                              "\",\"payload\":\"" + base64_encode(k.payload) + "\",\"signatures\":[{\"keyid\":\"" +
                              good.keyid + "\",\"sig\":\"" + good.sig + "\",\"note\":null}],\"note\":2}";
                     }},
        EnvelopeCase{"WrongPayloadType",
                     [](const Keys& k) { return make_envelope(kArchivePayloadType, k.payload, k.trusted); },
                     "envelope payload type is \"application/vnd.orvel.archive+json\", expected "
                     "\"application/vnd.orvel.index+json\""},
        EnvelopeCase{"PayloadTypeQuotedOnOneLine",
                     [](const Keys& k) {
                       return envelope_of(base64_encode(k.payload), {signed_by(k.trusted, k.payload)}, "a\\nb");
                     },
                     "envelope payload type is \"a\\nb\", expected \"application/vnd.orvel.index+json\""},
        EnvelopeCase{"PayloadByteChanged",
                     [](const Keys& k) {
                       std::string changed = k.payload;
                       changed[40] ^= 0x01;
                       return envelope_of(base64_encode(changed), {signed_by(k.trusted, k.payload)});
                     },
                     kNotVerified},
        EnvelopeCase{"SignatureByteChanged",
                     [](const Keys& k) {
                       auto signature = sign(k.trusted, pre_authentication_encoding(kIndexPayloadType, k.payload));
                       signature[10] ^= 0x80;
                       return envelope_of(base64_encode(k.payload),
                                          {{k.trusted.public_key.id, base64_encode(as_text(signature))}});
                     },
                     kNotVerified},
        EnvelopeCase{"SignatureNotBase64",
                     [](const Keys& k) {
                       Entry entry = signed_by(k.trusted, k.payload);
                       entry.sig[0] = '!';
                       return envelope_of(base64_encode(k.payload), {entry});
                     },
                     kNotVerified},
        EnvelopeCase{"UnknownKeyOnly",
                     [](const Keys& k) { return make_envelope(kIndexPayloadType, k.payload, k.other); },
                     kNoTrustedSignature},
        EnvelopeCase{"UnknownKeyThenTrustedKey",
                     [](const Keys& k) {
                       return envelope_of(base64_encode(k.payload),
                                          {signed_by(k.other, k.payload), signed_by(k.trusted, k.payload)});
                     }},
        EnvelopeCase{"BadSignatureThenGoodOne",
                     [](const Keys& k) {
                       Entry bad = signed_by(k.other, k.payload);
                       bad.keyid = k.trusted.public_key.id;
                       return envelope_of(base64_encode(k.payload), {bad, signed_by(k.trusted, k.payload)});
                     }},
        EnvelopeCase{"TrustedKeyIdOnAnotherKeysSignature",
                     [](const Keys& k) {
                       Entry forged = signed_by(k.other, k.payload);
                       forged.keyid = k.trusted.public_key.id;
                       return envelope_of(base64_encode(k.payload), {forged});
                     },
                     kNotVerified},
        EnvelopeCase{"NoSignatures", [](const Keys& k) { return envelope_of(base64_encode(k.payload), {}); },
                     kNoTrustedSignature},
        EnvelopeCase{"SixteenthSignatureChecked",
                     [](const Keys& k) {
                       std::vector<Entry> entries(kMaxSignaturesChecked - 1, signed_by(k.other, k.payload));
                       entries.push_back(signed_by(k.trusted, k.payload));
                       return envelope_of(base64_encode(k.payload), entries);
                     }},
        EnvelopeCase{"SeventeenthSignatureNotChecked",
                     [](const Keys& k) {
                       std::vector<Entry> entries(kMaxSignaturesChecked, signed_by(k.other, k.payload));
                       entries.push_back(signed_by(k.trusted, k.payload));
                       return envelope_of(base64_encode(k.payload), entries);
                     },
                     kNoTrustedSignature},
        EnvelopeCase{"LargestSize",
                     [](const Keys& k) {
                       return padded_to(make_envelope(kIndexPayloadType, k.payload, k.trusted), kMaxEnvelopeBytes);
                     }},
        EnvelopeCase{"OneByteTooLarge",
                     [](const Keys& k) {
                       return padded_to(make_envelope(kIndexPayloadType, k.payload, k.trusted), kMaxEnvelopeBytes + 1);
                     },
                     "envelope larger than 65536 bytes"},
        EnvelopeCase{"PayloadNotBase64",
                     [](const Keys& k) {
                       return envelope_of(base64_encode(k.payload).substr(1), {signed_by(k.trusted, k.payload)});
                     },
                     "malformed envelope: payload: invalid base64: length is not a multiple of 4"},
        EnvelopeCase{"NotJson", [](const Keys&) { return "<html>"; },
                     "malformed envelope: expected value at line 1 column 1"},
        EnvelopeCase{"CutShort",
                     [](const Keys& k) {
                       const std::string envelope = make_envelope(kIndexPayloadType, k.payload, k.trusted);
                       return envelope.substr(0, envelope.size() - 1);
                     },
                     "malformed envelope: EOF while parsing an object at line 1 column 423"},
        EnvelopeCase{"PayloadMissing",
                     [](const Keys& k) {
                       const Entry good = signed_by(k.trusted, k.payload);
                       return "{\"payloadType\":\"" + std::string(kIndexPayloadType) +
                              "\",\"signatures\":[{\"keyid\":\"" + good.keyid + "\",\"sig\":\"" + good.sig + "\"}]}";
                     },
                     "malformed envelope: missing field `payload` at line 1 column 239"},
        EnvelopeCase{"SigMissing",
                     [](const Keys& k) {
                       return "{\"payloadType\":\"" + std::string(kIndexPayloadType) + "\",\"payload\":\"" +
                              base64_encode(k.payload) + "\",\"signatures\":[{\"keyid\":\"" + k.trusted.public_key.id +
                              "\"}]}";
                     },
                     "malformed envelope: missing field `sig` at line 1 column 325"},
        EnvelopeCase{"PayloadTwice",
                     [](const Keys& k) {
                       std::string envelope = make_envelope(kIndexPayloadType, k.payload, k.trusted);
                       return envelope.insert(1, "\"payload\":\"\",");
                     },
                     "malformed envelope: duplicate field `payload` at line 1 column 72"},
        EnvelopeCase{"SignaturesNotASequence",
                     [](const Keys& k) {
                       const Entry good = signed_by(k.trusted, k.payload);
                       return "{\"payloadType\":\"" + std::string(kIndexPayloadType) + "\",\"payload\":\"" +
                              base64_encode(k.payload) + "\",\"signatures\":{\"keyid\":\"" + good.keyid +
                              "\",\"sig\":\"" + good.sig + "\"}}";
                     },
                     "malformed envelope: invalid type: map, expected a sequence of signatures at line 1 column 249"},
        EnvelopeCase{"KeyidNotAString",
                     [](const Keys& k) {
                       return "{\"payloadType\":\"" + std::string(kIndexPayloadType) + "\",\"payload\":\"" +
                              base64_encode(k.payload) + "\",\"signatures\":[{\"keyid\":7,\"sig\":\"\"}]}";
                     },
                     "malformed envelope: invalid type: integer `7`, expected a string at line 1 column 259"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace orvel::signing
