#pragma once

// Signed mode: what ties the server's documents to the release keys built into
// the program. The package index must come with a statement, signed by a
// trusted key, that covers its exact bytes, has not expired and is not older
// than the newest index this installation accepted; each archive with one that
// names its module, platform and version, its size and its digest.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/package_index.h"
#include "net/https_client.h"
#include "signing/signing.h"

namespace orvel {

// Checks the envelope of an index's signature file against the index bytes
// exactly as received, at `now` (seconds since 1970, UTC), for an installation
// that has accepted counters up to `highest_accepted`; the statement's counter,
// or the refusal: "Package index signature is invalid", "Package index has
// expired ({expires})" or "Package index is older than one already seen
// (counter {n} < {m})".
[[nodiscard]] Result<std::uint64_t> check_index_signature(std::string_view index_body, std::string_view envelope,
                                                          std::span<const signing::PublicKey> trusted,
                                                          std::uint64_t highest_accepted, std::int64_t now);

// The check fetch_package_index runs on each index: "{index address}.sig"
// asked for as the index is (a failure of that request is "Package index
// signature is missing", with the cause unless the answer was 404), then
// check_index_signature at the current time.
[[nodiscard]] IndexCheck make_index_check(SharedHttpsClient client, std::vector<signing::PublicKey> trusted,
                                          std::uint64_t highest_accepted);

// The signed statement of the archive at `archive_url`: "{archive_url}.sig"
// asked for as the manifest is. A 4xx answer is "Archive signature is
// missing"; an envelope without a good signature by a trusted key, or with no
// archive statement in it, "Archive signature is invalid"; a statement for
// another archive "Archive signature does not match {module} {platform}
// {version}". Requests that never got an answer or 5xx answers fail with the
// client's error once the attempts are used up.
[[nodiscard]] Result<signing::ArchiveStatement> fetch_archive_statement(
    HttpsClient& client, std::string_view archive_url, std::string_view module, std::string_view platform,
    std::string_view version, std::span<const signing::PublicKey> trusted);

}  // namespace orvel
