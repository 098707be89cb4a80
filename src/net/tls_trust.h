#pragma once

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "core/error.h"

namespace orvel {

// Certificates the client trusts for its servers beyond the system's own, held
// in the form the platform's TLS library takes them.
class ExtraTrust;
using SharedExtraTrust = std::shared_ptr<const ExtraTrust>;

// Reads the certificates of a PEM text. Fails when it holds none.
[[nodiscard]] Result<SharedExtraTrust> parse_extra_trust(std::string_view pem);

// Sets a transfer handle's certificate checks: the platform's defaults, plus
// the extra certificates when there are any. `trust` must outlive the transfer.
void apply_tls_trust(CURL* handle, const ExtraTrust* trust);

// Points a transfer handle at the system's trusted certificates in the way
// that costs least per connection. Every new connection builds its trust
// store anew, and parsing a whole system bundle costs more than the rest of a
// small request together.
void apply_system_trust(CURL* handle);

}  // namespace orvel
