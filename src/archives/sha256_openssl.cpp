/*
 * Computes a SHA-256 digest step by step through OpenSSL's EVP interface. start creates and
 * initialises the context, update feeds bytes any number of times, and finish turns the digest
 * into lowercase hex. State owns the EVP context and frees it when the Sha256 holding it is
 * destroyed.
 */
#include <openssl/evp.h>

#include "archives/sha256.h"

namespace orvel {

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  auto state = std::make_unique<State>();
  // A null context from a failed allocation and a failed initialisation both end in the same
  // error, and no Sha256 is made.
  if (!state->context || EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr) != 1) {
    return fail_other("SHA-256 digest cannot be started");
  }
  return Sha256(std::move(state));
}

Status Sha256::update(std::span<const std::byte> data) {
  if (EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) return fail_other("SHA-256 digest failed");
  return {};
}

Result<std::string> Sha256::finish() {
  // EVP_MAX_MD_SIZE fits any digest; for SHA-256 `length` comes back as 32, so the hex text has 64
  // characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) return fail_other("SHA-256 digest failed");
  return to_lower_hex(std::span(digest, length));
}

}  // namespace orvel
