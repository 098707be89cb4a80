#pragma once

// Release signatures: Ed25519 keys, signed statements in DSSE envelopes
// ("Dead Simple Signing Envelope"), and the two statements a release carries:
// one for the package index, one per archive.
//
// An envelope is the JSON object
//   {"payloadType": T, "payload": base64(P), "signatures": [{"keyid": K, "sig": base64(S)}]}
// where S is the Ed25519 signature of pre_authentication_encoding(T, P) and K
// the signing key's id. Base64 is the standard alphabet with padding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvel::signing {

inline constexpr std::string_view kIndexPayloadType = "application/vnd.orvel.index+json";
inline constexpr std::string_view kArchivePayloadType = "application/vnd.orvel.archive+json";
// A signature file is named like the document it signs, plus this.
inline constexpr std::string_view kSignatureSuffix = ".sig";
// Largest signature file read: an envelope of a short statement and a few
// signatures.
inline constexpr std::uint64_t kMaxEnvelopeBytes = 64 * 1024;
// Signatures of an envelope past this many are not checked.
inline constexpr std::size_t kMaxSignaturesChecked = 16;

struct PublicKey {
  std::array<std::uint8_t, 32> raw{};
  // Lower-case hex SHA-256 of the 32 raw bytes.
  std::string id;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The 32-byte seed of an Ed25519 key and its public half.
struct PrivateKey {
  std::array<std::uint8_t, 32> seed{};
  PublicKey public_key;
};

// --- keys -------------------------------------------------------------------

[[nodiscard]] PublicKey public_key_from_raw(const std::array<std::uint8_t, 32>& raw);
// Every "-----BEGIN PUBLIC KEY-----" block of the text (SubjectPublicKeyInfo
// of an Ed25519 key, as `openssl pkey -pubout` writes it). Fails when a block
// is not such a key, or when there is none.
[[nodiscard]] Result<std::vector<PublicKey>> parse_public_keys_pem(std::string_view pem);
// A "-----BEGIN PRIVATE KEY-----" block (PKCS#8 of an Ed25519 key, as
// `openssl genpkey -algorithm ed25519` writes it).
[[nodiscard]] Result<PrivateKey> parse_private_key_pem(std::string_view pem);
[[nodiscard]] std::string public_key_pem(const PublicKey& key);
[[nodiscard]] std::string private_key_pem(const PrivateKey& key);
// A new key from the system's random source.
[[nodiscard]] Result<PrivateKey> generate_private_key();

// --- Ed25519 and DSSE -------------------------------------------------------

// "DSSEv1" SP len(type) SP type SP len(payload) SP payload, lengths in ASCII
// decimal.
[[nodiscard]] std::string pre_authentication_encoding(std::string_view payload_type, std::string_view payload);
[[nodiscard]] std::array<std::uint8_t, 64> sign(const PrivateKey& key, std::string_view message);
[[nodiscard]] bool verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, nothing else allowed.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

// The envelope's JSON text, signed by `key`.
[[nodiscard]] std::string make_envelope(std::string_view payload_type, std::string_view payload, const PrivateKey& key);
// The payload of an envelope whose type is `payload_type` and which carries at
// least one signature by one of `trusted` that verifies; signatures by other
// keys are ignored. Any other envelope (malformed, another type, no good
// signature) fails; the error's text says why, for tests and logs only.
[[nodiscard]] Result<std::string> verified_payload(std::string_view envelope, std::string_view payload_type,
                                                   std::span<const PublicKey> trusted);
// The payload of a well-formed envelope of type `payload_type`, its
// signatures not checked: only for a publisher reading back what it wrote
// itself (the counter of the last index statement, whatever key signed it).
[[nodiscard]] Result<std::string> unverified_payload(std::string_view envelope, std::string_view payload_type);

// --- statements -------------------------------------------------------------
// Payloads are read strictly: an object, every key below present once with
// the right type, other keys ignored; hex digests in either case.
//   index:   {"index_sha256": hex, "counter": integer >= 1, "expires": UTC time}
//   archive: {"module": text, "platform": text, "version": text,
//             "sha256": hex, "size": integer >= 0}

struct IndexStatement {
  std::string index_sha256;       // lower-case hex
  std::uint64_t counter = 0;      // >= 1
  std::string expires;            // "YYYY-MM-DDTHH:MM:SSZ"
  std::int64_t expires_unix = 0;  // the same instant, seconds since 1970 (UTC)
};

struct ArchiveStatement {
  std::string module;
  std::string platform;
  std::string version;
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
};

[[nodiscard]] Result<IndexStatement> parse_index_statement(std::string_view payload);
[[nodiscard]] Result<ArchiveStatement> parse_archive_statement(std::string_view payload);
// The payload texts. An index statement's time is written from `expires`.
[[nodiscard]] std::string index_statement_json(const IndexStatement& statement);
[[nodiscard]] std::string archive_statement_json(const ArchiveStatement& statement);
// "YYYY-MM-DDTHH:MM:SSZ" to seconds since 1970 and back (UTC, proleptic
// Gregorian); anything else fails. Instants before year 0000 or after 9999
// are written as the first or last second of that range.
[[nodiscard]] Result<std::int64_t> parse_utc_timestamp(std::string_view text);
[[nodiscard]] std::string format_utc_timestamp(std::int64_t unix_seconds);

// --- the build's keys -------------------------------------------------------

// The public keys built into this program (CMake's ORVEL_TRUSTED_KEYS); empty
// for a build without keys, which then runs unsigned as before.
[[nodiscard]] std::span<const PublicKey> built_in_keys();

}  // namespace orvel::signing
