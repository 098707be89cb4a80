// Ed25519 signatures through libsodium, for systems whose own cryptography
// has no Ed25519 (Windows CNG).

#include "signing/signing.h"
#include "signing/sodium_init.h"

namespace orvel::signing {

namespace {

const unsigned char* bytes_of(std::string_view message) {
  return reinterpret_cast<const unsigned char*>(message.data());
}

}  // namespace

std::array<std::uint8_t, 64> sign(const PrivateKey& key, std::string_view message) {
  std::array<std::uint8_t, 64> signature{};
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  // All zeros is a signature that verifies under no key, so a library that
  // cannot start shows where the signature is checked.
  if (!sodium_ready() || crypto_sign_seed_keypair(public_key, secret_key, key.seed.data()) != 0 ||
      crypto_sign_detached(signature.data(), nullptr, bytes_of(message), message.size(), secret_key) != 0) {
    signature.fill(0);
  }
  sodium_memzero(secret_key, sizeof secret_key);
  return signature;
}

bool verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature) {
  if (signature.size() != crypto_sign_BYTES || !sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), bytes_of(message), message.size(), key.raw.data()) == 0;
}

}  // namespace orvel::signing
