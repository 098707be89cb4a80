/*
 * Makes test keys and certificates with OpenSSL at run time: a self-signed P-256 authority and
 * server certificates it signs, handed out as PEM text, and reads such text back into OpenSSL
 * objects. Anonymous helpers create a key, fill in a certificate's serial, validity and names, add
 * extensions in OpenSSL's configuration notation and write PEM. The authority keeps its key and
 * certificate in Impl to sign with. The shared authority and server certificate are built on first
 * use and reused for the rest of the process.
 */
#include "testing/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace orvel::testing {

ParsedCertificate parse_certificate(const PemCertificate& pem) {
  // The buffers only read the PEM text, which must outlive them; text that fails to parse leaves
  // that pointer null instead of throwing.
  BIO* certificate_text = BIO_new_mem_buf(pem.certificate.data(), static_cast<int>(pem.certificate.size()));
  BIO* key_text = BIO_new_mem_buf(pem.private_key.data(), static_cast<int>(pem.private_key.size()));
  ParsedCertificate parsed{{PEM_read_bio_X509(certificate_text, nullptr, nullptr, nullptr), X509_free},
                           {PEM_read_bio_PrivateKey(key_text, nullptr, nullptr, nullptr), EVP_PKEY_free}};
  BIO_free(certificate_text);
  BIO_free(key_text);
  return parsed;
}

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Test set-up failing is a broken test environment, not a case to handle.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr make_key() {
  // EC keys are made in microseconds, RSA keys take far longer per test.
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // Issuer and subject go into the context so that values such as "hash" and "keyid:always" can
  // reach the keys they refer to.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  // X509_add_ext stores its own copy, so the built extension is freed here.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

CertPtr make_certificate(std::string_view common_name, EVP_PKEY* key, X509* issuer, std::chrono::seconds valid_from,
                         std::chrono::seconds valid_until) {
  CertPtr cert(X509_new());
  require(cert != nullptr, "allocation");
  // Version numbers count from zero: 2 means an X.509 v3 certificate, the version that carries
  // extensions.
  X509_set_version(cert.get(), 2);
  // Distinct serial numbers keep certificates of one issuer apart in stores.
  static std::atomic<long> next_serial{1};
  long serial = next_serial++;
  unsigned char random_part = 0;
  RAND_bytes(&random_part, 1);
  // The counter makes serials differ within the process and the low byte is random: the third
  // certificate with random byte 17 gets 3 * 256 + 17 = 785.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial * 256 + random_part);
  // Both times are offsets in seconds from now: with the defaults, one hour ago to seven days
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(valid_from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_until.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer, making it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The data points into the BIO's memory, so it is copied out before the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCertificateAuthority::Impl {
  KeyPtr key;
  CertPtr cert;
  std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(std::string_view common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key();
  // Only the default validity window is taken from CertificateOptions; the name comes from the
  // argument.
  const CertificateOptions validity;
  impl_->cert = make_certificate(common_name, impl_->key.get(), nullptr, validity.valid_from, validity.valid_until);
  X509* cert = impl_->cert.get();
  // The certificate is its own issuer; all extensions go in before signing because the signature
  // covers them.
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  require(X509_sign(cert, impl_->key.get(), EVP_sha256()) > 0, "signing authority");
  impl_->pem = to_pem(cert);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&&) noexcept = default;

const std::string& TestCertificateAuthority::certificate_pem() const { return impl_->pem; }

PemCertificate TestCertificateAuthority::issue_server_certificate(const CertificateOptions& options) const {
  // Each server certificate gets a fresh key and is signed with the authority's key.
  KeyPtr key = make_key();
  CertPtr cert =
      make_certificate(options.common_name, key.get(), impl_->cert.get(), options.valid_from, options.valid_until);
  X509* issuer = impl_->cert.get();
  add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), issuer, NID_subject_alt_name, options.alternative_names.c_str());
  add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // keyid:always copies the authority's subject key identifier, which the authority constructor
  // added.
  add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  require(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "signing server certificate");
  return {to_pem(cert.get()), to_pem(key.get())};
}

const TestCertificateAuthority& test_authority() {
  // Function-local statics are built once, on the first call, even when several threads call at
  // once.
  static const TestCertificateAuthority authority("Test Authority");
  return authority;
}

const PemCertificate& test_server_certificate() {
  static const PemCertificate certificate = test_authority().issue_server_certificate();
  return certificate;
}

}  // namespace orvel::testing
