#include <string>

#include "net/tls_trust.h"

namespace orvel {

namespace {

constexpr std::string_view kCertificateHeader = "-----BEGIN CERTIFICATE-----";

}  // namespace

// Schannel takes extra certificates only as its whole set of trusted roots
// (a CA file or blob), not beside the Windows store.
class ExtraTrust {
 public:
  std::string pem;
};

Result<SharedExtraTrust> parse_extra_trust(std::string_view pem) {
  if (pem.find(kCertificateHeader) == std::string_view::npos) return fail_other("no PEM certificate");
  auto trust = std::make_shared<ExtraTrust>();
  trust->pem = std::string(pem);
  return trust;
}

void apply_tls_trust(CURL* handle, const ExtraTrust* trust) {
  // Schannel asks for revocation information by default; a private CA usually
  // publishes none. Best effort still refuses a certificate known revoked.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (trust == nullptr) return;
  curl_blob blob{const_cast<char*>(trust->pem.data()), trust->pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

// Schannel reads the Windows store itself, as the system keeps it.
void apply_system_trust(CURL*) {}

}  // namespace orvel
