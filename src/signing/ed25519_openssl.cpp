// Ed25519 signatures through OpenSSL. Ed25519 hashes the message itself, so
// the digest-sign calls get no digest and the whole message in one call.

#include <openssl/evp.h>

#include "signing/pkey_openssl.h"
#include "signing/signing.h"

namespace orvel::signing {

namespace {

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

const unsigned char* bytes_of(std::string_view message) {
  return reinterpret_cast<const unsigned char*>(message.data());
}

}  // namespace

std::array<std::uint8_t, 64> sign(const PrivateKey& key, std::string_view message) {
  std::array<std::uint8_t, 64> signature{};
  const Pkey pkey = ed25519_pkey(key);
  const MdContext context(EVP_MD_CTX_new());
  std::size_t length = signature.size();
  const bool signed_ok =
      pkey && context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestSign(context.get(), signature.data(), &length, bytes_of(message), message.size()) == 1 &&
      length == signature.size();
  // Only a failed allocation gets here; all zeros is a signature that
  // verifies under no key, so the failure shows where it is checked.
  if (!signed_ok) {
    forget_openssl_errors();
    signature.fill(0);
  }
  return signature;
}

bool verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  const Pkey pkey = ed25519_pkey(key);
  const MdContext context(EVP_MD_CTX_new());
  const bool verified =
      pkey && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(), bytes_of(message), message.size()) == 1;
  if (!verified) forget_openssl_errors();
  return verified;
}

}  // namespace orvel::signing
