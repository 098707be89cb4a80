#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "net/tls_trust.h"

namespace orvel {

namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

class ExtraTrust {
 public:
  std::vector<X509Ptr> certificates;
};

Result<SharedExtraTrust> parse_extra_trust(std::string_view pem) {
  auto trust = std::make_shared<ExtraTrust>();
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail_other("out of memory");
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    trust->certificates.emplace_back(cert);
  }
  // The loop ends on "no start line"; that is the normal end, not an error to keep.
  ERR_clear_error();
  if (trust->certificates.empty()) return fail_other("no PEM certificate");
  return trust;
}

namespace {

// libcurl has already loaded the system store into the context; the extra
// certificates are added beside it, so servers of either are trusted.
CURLcode add_extra_certificates(CURL*, void* ssl_ctx, void* user) {
  const auto* trust = static_cast<const ExtraTrust*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : trust->certificates) {
    // A certificate already in the store (a reused context) is not an error.
    X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

void apply_tls_trust(CURL* handle, const ExtraTrust* trust) {
  if (trust == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, add_extra_certificates);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<ExtraTrust*>(trust));
}

void apply_system_trust(CURL* handle) {
  // The system's certificate tool writes the same certificates both as the
  // bundle and as the hashed directory. From the directory OpenSSL reads only
  // the issuers a server's chain names, when it needs them; the bundle it
  // would parse whole for every connection. A libcurl built without a
  // directory keeps its bundle.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->capath == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, info->capath);
}

}  // namespace orvel
