#pragma once

// OpenSSL handles of Ed25519 keys, shared by this folder's OpenSSL files.

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "signing/signing.h"

namespace orvel::signing {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null only when OpenSSL cannot allocate.
[[nodiscard]] inline Pkey ed25519_pkey(const PublicKey& key) {
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()));
}
[[nodiscard]] inline Pkey ed25519_pkey(const PrivateKey& key) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
}

// OpenSSL keeps a queue of errors per thread that other users of the library
// in the same thread (the TLS connections) read; a failure that we report as
// a value must not leave its entries behind.
inline void forget_openssl_errors() { ERR_clear_error(); }

}  // namespace orvel::signing
