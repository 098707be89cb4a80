#pragma once

// Signing a release tree: the publisher's key pair, one statement beside each
// archive ("{archive}.sig") and the index statement ("index.json.sig"), each
// in a signed envelope the updater checks against the keys built into it.

#include <cstdint>
#include <string_view>

#include "core/env.h"
#include "signing/signing.h"

namespace orvel::publish {

inline constexpr std::string_view kSigningKeyFileName = "signing-key.pem";
inline constexpr std::string_view kPublicKeyFileName = "signing-key.pub.pem";
inline constexpr std::int64_t kDefaultExpiryDays = 30;
inline constexpr std::int64_t kMaxExpiryDays = 3650;

// Writes a new key pair into `dir`: the private key readable by its owner
// only, and the public key to build the updater with. Never replaces a key.
[[nodiscard]] Result<signing::PublicKey> make_signing_key(const Path& dir);

[[nodiscard]] Result<signing::PrivateKey> read_signing_key(const Path& file);

// "{archive}.sig": the archive's statement signed by `key`.
[[nodiscard]] Status write_archive_signature(const Path& archive, const signing::ArchiveStatement& statement,
                                             const signing::PrivateKey& key);

// Signs `site`/index.json as it is now: the counter one above that of the
// statement already there (1 for the first), valid for `expires_in_days`
// from now.
[[nodiscard]] Result<signing::IndexStatement> sign_index(const Path& site, const signing::PrivateKey& key,
                                                         std::int64_t expires_in_days);

}  // namespace orvel::publish
