// Ed25519 keys through OpenSSL: ids, PEM files in the forms `openssl pkey`
// reads and writes, and new keys.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "signing/hex.h"
#include "signing/pem_blocks.h"
#include "signing/pkey_openssl.h"
#include "signing/signing.h"

namespace orvel::signing {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// Larger blocks are no Ed25519 key (those are about a hundred bytes) and are
// not handed to OpenSSL's int-sized buffers.
constexpr std::size_t kMaxPemBlockBytes = 64 * 1024;

// Our keys are never encrypted: refusing every passphrase keeps OpenSSL from
// asking for one on the terminal.
int refuse_passphrase(char*, int, int, void*) { return -1; }

// The key of one PEM block, or null.
template <class Read>
Pkey read_pem_block(std::string_view block, Read read) {
  if (block.size() > kMaxPemBlockBytes) return nullptr;
  const Bio bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  Pkey key(bio ? read(bio.get(), nullptr, refuse_passphrase, nullptr) : nullptr);
  forget_openssl_errors();
  return key;
}

bool is_ed25519(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519; }

Result<PublicKey> public_key_of(const EVP_PKEY* key) {
  std::array<std::uint8_t, 32> raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
    forget_openssl_errors();
    return fail_other("the Ed25519 public key cannot be read");
  }
  return public_key_from_raw(raw);
}

Result<PrivateKey> private_key_of(const EVP_PKEY* key) {
  PrivateKey private_key;
  std::size_t length = private_key.seed.size();
  if (EVP_PKEY_get_raw_private_key(key, private_key.seed.data(), &length) != 1 || length != private_key.seed.size()) {
    forget_openssl_errors();
    return fail_other("the Ed25519 private key cannot be read");
  }
  auto public_key = public_key_of(key);
  if (!public_key) return fail(public_key.error());
  private_key.public_key = std::move(*public_key);
  return private_key;
}

// What `write` put into a memory BIO; empty when OpenSSL cannot allocate.
template <class Write>
std::string written_pem(Write write) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) {
    forget_openssl_errors();
    return {};
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

PublicKey public_key_from_raw(const std::array<std::uint8_t, 32>& raw) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // Fails only when OpenSSL cannot allocate; the key then has an empty id,
  // which names no signature's key.
  if (EVP_Digest(raw.data(), raw.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    forget_openssl_errors();
    return {raw, {}};
  }
  return {raw, lower_hex(digest)};
}

Result<PublicKey> public_key_of_block(std::string_view block) {
  const Pkey key = read_pem_block(block, PEM_read_bio_PUBKEY);
  if (!key) return fail(ErrorKind::InvalidInput, "malformed PEM block");
  if (!is_ed25519(key.get())) return fail(ErrorKind::InvalidInput, "not an Ed25519 public key");
  return public_key_of(key.get());
}

Result<PrivateKey> private_key_of_block(std::string_view block) {
  const Pkey key = read_pem_block(block, PEM_read_bio_PrivateKey);
  if (!key) return fail(ErrorKind::InvalidInput, "private key: malformed PEM block");
  if (!is_ed25519(key.get())) return fail(ErrorKind::InvalidInput, "private key: not an Ed25519 private key");
  return private_key_of(key.get());
}

std::string public_key_pem(const PublicKey& key) {
  const Pkey pkey = ed25519_pkey(key);
  return written_pem([&pkey](BIO* bio) { return pkey && PEM_write_bio_PUBKEY(bio, pkey.get()) == 1; });
}

std::string private_key_pem(const PrivateKey& key) {
  const Pkey pkey = ed25519_pkey(key);
  return written_pem([&pkey](BIO* bio) {
    return pkey && PEM_write_bio_PKCS8PrivateKey(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

Result<PrivateKey> generate_private_key() {
  const PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* generated = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &generated) != 1) {
    forget_openssl_errors();
    return fail_other("cannot generate an Ed25519 key");
  }
  const Pkey key(generated);
  return private_key_of(key.get());
}

}  // namespace orvel::signing
