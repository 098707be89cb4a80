/*
 * Verifies signed release metadata against a list of trusted keys. For the package index, the
 * signature file is fetched from the index URL plus a fixed suffix. Its envelope is verified and
 * parsed into a statement, and the statement's digest, expiry and counter are checked against the
 * downloaded body, the current time and the highest counter already accepted. The accepted counter
 * is returned so the caller can raise that floor. make_index_check binds the client, keys and
 * floor into a callable taking the index URL and body. Archive statements are fetched the same way
 * and must name the expected module, platform and version.
 */
#include "updater/release_signatures.h"

#include <cstddef>
#include <string>
#include <utility>

#include "archives/manifest.h"
#include "archives/sha256.h"

namespace orvel {
namespace {

// Fixed refusal texts; index and archive failures use separate wording.
constexpr std::string_view kIndexSignatureMissing = "Package index signature is missing";
constexpr std::string_view kIndexSignatureInvalid = "Package index signature is invalid";
constexpr std::string_view kArchiveSignatureMissing = "Archive signature is missing";
constexpr std::string_view kArchiveSignatureInvalid = "Archive signature is invalid";

// Every refusal has kind InvalidInput, whatever caused it.
Error refusal(std::string_view text) { return Error(ErrorKind::InvalidInput, std::string(text)); }

// The suffix is appended to the document URL as is, so each signature sits next to its document.
std::string signature_url(std::string_view document_url) {
  return std::string(document_url) + std::string(signing::kSignatureSuffix);
}

// Hashes the whole body in a single update; start and update failures are passed up unchanged.
Result<std::string> sha256_of_bytes(std::string_view bytes) {
  auto digest = Sha256::start();
  if (!digest) return fail(digest.error());
  if (auto added = digest->update(std::as_bytes(std::span(bytes.data(), bytes.size()))); !added) {
    return fail(added.error());
  }
  return digest->finish();
}

// Keeps the cause's text after ": ", but the kind becomes InvalidInput.
Error missing_index_signature(const Error& cause) {
  return refusal(std::string(kIndexSignatureMissing) + ": " + cause.text());
}

// The envelope of the index's signature file. The cause of a failed request
// is kept, except for the plain "not there".
Result<std::string> fetch_index_envelope(HttpsClient& client, std::string_view index_url) {
  // The response body is limited to kMaxEnvelopeBytes.
  auto response = get_index_document(client, signature_url(index_url), signing::kMaxEnvelopeBytes);
  if (!response) return fail(missing_index_signature(response.error()));
  // Tested before error_for_status, so a 404 gives the bare message while other error statuses
  // keep their cause.
  if (response->status == 404) return fail(refusal(kIndexSignatureMissing));
  if (auto answered = response->error_for_status(); !answered) return fail(missing_index_signature(answered.error()));
  return std::move(response->body);
}

// 400 to 499 inclusive.
bool is_client_error(int status) { return status >= 400 && status <= 499; }

}  // namespace

// The checks run in order: signature, statement, digest, expiry, counter; the first failure
// decides. A bad signature, an unparsable statement and a digest mismatch share one message, and
// only a failure to compute the digest keeps its own error.
Result<std::uint64_t> check_index_signature(std::string_view index_body, std::string_view envelope,
                                            std::span<const signing::PublicKey> trusted, std::uint64_t highest_accepted,
                                            std::int64_t now) {
  auto payload = signing::verified_payload(envelope, signing::kIndexPayloadType, trusted);
  if (!payload) return fail(refusal(kIndexSignatureInvalid));
  auto statement = signing::parse_index_statement(*payload);
  if (!statement) return fail(refusal(kIndexSignatureInvalid));
  auto digest = sha256_of_bytes(index_body);
  if (!digest) return fail(digest.error());
  // Both digests are lower-case: the statement's as read, ours as made.
  if (*digest != statement->index_sha256) return fail(refusal(kIndexSignatureInvalid));
  // Strictly earlier than now: with expires_unix 1000, a now of 1000 is accepted and 1001 is
  // refused.
  if (statement->expires_unix < now) {
    return fail(refusal("Package index has expired (" + statement->expires + ")"));
  }
  // An equal counter passes, so fetching the same index again succeeds; a counter of 4 against 5
  // is refused with "(counter 4 < 5)".
  if (statement->counter < highest_accepted) {
    return fail(refusal("Package index is older than one already seen (counter " + std::to_string(statement->counter) +
                        " < " + std::to_string(highest_accepted) + ")"));
  }
  return statement->counter;
}

IndexCheck make_index_check(SharedHttpsClient client, std::vector<signing::PublicKey> trusted,
                            std::uint64_t highest_accepted) {
  // Captures by value: the shared client, the moved key list, and the floor as it was at creation.
  // A raised floor needs a new check.
  return [client = std::move(client), trusted = std::move(trusted), highest_accepted](
             std::string_view index_url, std::string_view index_body) -> Result<std::uint64_t> {
    auto envelope = fetch_index_envelope(*client, index_url);
    if (!envelope) return fail(envelope.error());
    // The time is read on each call, not when the check is made.
    return check_index_signature(index_body, *envelope, trusted, highest_accepted, env().unix_time_now());
  };
}

Result<signing::ArchiveStatement> fetch_archive_statement(HttpsClient& client, std::string_view archive_url,
                                                          std::string_view module, std::string_view platform,
                                                          std::string_view version,
                                                          std::span<const signing::PublicKey> trusted) {
  auto response = get_release_document(client, signature_url(archive_url), signing::kMaxEnvelopeBytes);
  // Unlike the index path, transport errors here are returned unchanged.
  if (!response) return fail(response.error());
  // Any 4xx status counts as a missing signature and is checked before error_for_status; other
  // error statuses keep their own error.
  if (is_client_error(response->status)) return fail(refusal(kArchiveSignatureMissing));
  if (auto answered = response->error_for_status(); !answered) return fail(answered.error());

  auto payload = signing::verified_payload(response->body, signing::kArchivePayloadType, trusted);
  if (!payload) return fail(refusal(kArchiveSignatureInvalid));
  auto statement = signing::parse_archive_statement(*payload);
  if (!statement) return fail(refusal(kArchiveSignatureInvalid));
  // All three fields must match exactly, so a valid signature for another module, platform or
  // version is refused.
  if (statement->module != module || statement->platform != platform || statement->version != version) {
    return fail(refusal("Archive signature does not match " + std::string(module) + " " + std::string(platform) + " " +
                        std::string(version)));
  }
  return std::move(*statement);
}

}  // namespace orvel
