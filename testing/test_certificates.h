#pragma once

// Certificates made at test time: a certificate authority and server
// certificates for 127.0.0.1 and localhost signed by it. Nothing is stored in
// the repository, so nothing expires or leaks.

#include <openssl/types.h>
#include <chrono>

#include <memory>
#include <string>
#include <string_view>

namespace orvel::testing {

// A certificate and its private key, both as PEM text.
struct PemCertificate {
  std::string certificate;
  std::string private_key;
};

// What a server certificate says about itself. The defaults make a
// certificate that a client connecting to 127.0.0.1 or localhost accepts.
struct CertificateOptions {
  std::string common_name = "127.0.0.1";
  // The subjectAltName entries, in OpenSSL's notation.
  std::string alternative_names = "IP:127.0.0.1,DNS:localhost";
  // The validity window, relative to the moment of issue; both in the past
  // make an expired certificate.
  std::chrono::seconds valid_from = -std::chrono::hours(1);
  std::chrono::seconds valid_until = std::chrono::days(7);
};

// A certificate and its key read from PEM text for a TLS library; either is
// null when its text cannot be read. TLS contexts take their own references,
// so these may go as soon as the context has them.
struct ParsedCertificate {
  std::unique_ptr<X509, void (*)(X509*)> certificate;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key;
};
[[nodiscard]] ParsedCertificate parse_certificate(const PemCertificate& pem);

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(std::string_view common_name);
  ~TestCertificateAuthority();
  TestCertificateAuthority(TestCertificateAuthority&&) noexcept;
  TestCertificateAuthority& operator=(TestCertificateAuthority&&) noexcept;

  // The authority's own certificate: what a client must trust.
  [[nodiscard]] const std::string& certificate_pem() const;
  // A server certificate signed by this authority; by default valid now for
  // 127.0.0.1 and localhost.
  [[nodiscard]] PemCertificate issue_server_certificate(const CertificateOptions& options = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The authority that tests trust unless they say otherwise, and the server
// certificate it issued; made once per test process.
[[nodiscard]] const TestCertificateAuthority& test_authority();
[[nodiscard]] const PemCertificate& test_server_certificate();

}  // namespace orvel::testing
