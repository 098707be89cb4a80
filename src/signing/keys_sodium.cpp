// Ed25519 keys through libsodium: ids, and PEM files in the forms `openssl
// pkey` reads and writes. An Ed25519 key has one DER encoding of fixed
// length, so each form is a fixed prefix followed by the 32 key bytes.

#include <algorithm>

#include "signing/hex.h"
#include "signing/pem_blocks.h"
#include "signing/signing.h"
#include "signing/sodium_init.h"

namespace orvel::signing {

namespace {

// SubjectPublicKeyInfo { AlgorithmIdentifier { 1.3.101.112 }, BIT STRING (32 bytes) }
constexpr std::array<std::uint8_t, 12> kPublicKeyPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                           0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// PrivateKeyInfo { version 0, AlgorithmIdentifier { 1.3.101.112 }, OCTET STRING { OCTET STRING (32 bytes) } }
constexpr std::array<std::uint8_t, 16> kPrivateKeyPrefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                            0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::size_t kPemLineLength = 64;

// The DER bytes of one block: the text between its marker lines, without line
// breaks, as strict base64.
Result<std::string> block_der(std::string_view block) {
  const std::size_t body_start = block.find('\n');
  const std::size_t body_end = block.rfind("-----END");
  if (body_start == std::string_view::npos || body_end == std::string_view::npos || body_end < body_start) {
    return fail(ErrorKind::InvalidInput, "malformed PEM block");
  }
  std::string base64;
  for (char c : block.substr(body_start + 1, body_end - body_start - 1)) {
    if (c != '\r' && c != '\n') base64.push_back(c);
  }
  auto der = base64_decode(base64);
  if (!der) return fail(ErrorKind::InvalidInput, "malformed PEM block");
  return der;
}

// The 32 key bytes when `der` is `prefix` followed by exactly them.
template <std::size_t N>
std::optional<std::array<std::uint8_t, 32>> key_bytes_after(std::string_view der,
                                                            const std::array<std::uint8_t, N>& prefix) {
  if (der.size() != N + 32) return std::nullopt;
  if (!std::equal(prefix.begin(), prefix.end(), der.begin(),
                  [](std::uint8_t expected, char actual) { return expected == static_cast<std::uint8_t>(actual); })) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> key{};
  std::transform(der.begin() + N, der.end(), key.begin(), [](char c) { return static_cast<std::uint8_t>(c); });
  return key;
}

// Whether `der` is one whole DER SEQUENCE: a key of another kind is, random
// bytes are not, and the two are reported apart.
bool is_der_sequence(std::string_view der) {
  if (der.size() < 2 || static_cast<std::uint8_t>(der[0]) != 0x30) return false;
  const auto first = static_cast<std::uint8_t>(der[1]);
  if (first < 0x80) return der.size() == 2u + first;
  const std::size_t length_bytes = first & 0x7f;
  if (length_bytes == 0 || length_bytes > 3 || der.size() < 2 + length_bytes) return false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | static_cast<std::uint8_t>(der[2 + i]);
  return der.size() == 2 + length_bytes + length;
}

// The error for a block whose DER is not the expected key.
std::string not_the_key(std::string_view der, std::string_view what) {
  return is_der_sequence(der) ? "not an Ed25519 " + std::string(what) : std::string("malformed PEM block");
}

template <std::size_t N>
std::string pem_of(std::string_view label, const std::array<std::uint8_t, N>& prefix,
                   const std::array<std::uint8_t, 32>& key) {
  std::string der(prefix.begin(), prefix.end());
  der.append(key.begin(), key.end());
  const std::string base64 = base64_encode(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t at = 0; at < base64.size(); at += kPemLineLength) {
    pem.append(base64, at, kPemLineLength).push_back('\n');
  }
  return pem + "-----END " + std::string(label) + "-----\n";
}

Result<PrivateKey> private_key_from_seed(const std::array<std::uint8_t, 32>& seed) {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  const bool derived = sodium_ready() && crypto_sign_seed_keypair(public_key, secret_key, seed.data()) == 0;
  sodium_memzero(secret_key, sizeof secret_key);
  if (!derived) return fail_other("the Ed25519 private key cannot be read");
  std::array<std::uint8_t, 32> raw{};
  std::copy(std::begin(public_key), std::end(public_key), raw.begin());
  return PrivateKey{seed, public_key_from_raw(raw)};
}

}  // namespace

PublicKey public_key_from_raw(const std::array<std::uint8_t, 32>& raw) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  // Fails only when the library cannot start; the key then has an empty id,
  // which names no signature's key.
  if (!sodium_ready() || crypto_hash_sha256(digest.data(), raw.data(), raw.size()) != 0) return {raw, {}};
  return {raw, lower_hex(digest)};
}

Result<PublicKey> public_key_of_block(std::string_view block) {
  auto der = block_der(block);
  if (!der) return fail(der.error());
  const auto raw = key_bytes_after(*der, kPublicKeyPrefix);
  if (!raw) return fail(ErrorKind::InvalidInput, not_the_key(*der, "public key"));
  return public_key_from_raw(*raw);
}

Result<PrivateKey> private_key_of_block(std::string_view block) {
  auto der = block_der(block);
  if (!der) return fail(ErrorKind::InvalidInput, "private key: " + der.error().text());
  const auto seed = key_bytes_after(*der, kPrivateKeyPrefix);
  if (!seed) return fail(ErrorKind::InvalidInput, "private key: " + not_the_key(*der, "private key"));
  return private_key_from_seed(*seed);
}

std::string public_key_pem(const PublicKey& key) { return pem_of("PUBLIC KEY", kPublicKeyPrefix, key.raw); }

std::string private_key_pem(const PrivateKey& key) { return pem_of("PRIVATE KEY", kPrivateKeyPrefix, key.seed); }

Result<PrivateKey> generate_private_key() {
  if (!sodium_ready()) return fail_other("cannot generate an Ed25519 key");
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  return private_key_from_seed(seed);
}

}  // namespace orvel::signing
