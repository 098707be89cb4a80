#pragma once

// The release manifest published beside each archive (its SHA-256 digest) and
// the digest check of a downloaded archive.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "logging/logging.h"
#include "net/https_client.h"

namespace orvel {

// The release manifest, "{archive address}.manifest.json". Members keep the
// document's key names.
struct Manifest {
  std::string zipSha256;  // 64 hexadecimal digits, either case
  std::string version;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// "{archive_url}.manifest.json".
[[nodiscard]] std::string manifest_url(std::string_view archive_url);

inline constexpr int kManifestAttempts = 3;
inline constexpr std::chrono::seconds kManifestRetryPause{2};
// A manifest is two short strings; anything near this size is not one.
inline constexpr std::uint64_t kMaxManifestBytes = 1'048'576;
inline constexpr std::size_t kChecksumChunkBytes = 65'536;

// A document published beside an archive, asked for as the manifest is:
// failed requests and 5xx answers are tried again, kManifestAttempts in all,
// kManifestRetryPause apart; a body that cannot be read fails at once. The
// last answer is returned whatever its status.
[[nodiscard]] Result<HttpResponse> get_release_document(HttpsClient& client, std::string_view url,
                                                        std::uint64_t max_bytes);

// The manifest of the archive at `archive_url`, or none when the release has
// none (404, logged as a warning). Asked for through get_release_document;
// statuses of 400 or above other than 404 give the client's status error. A
// body that is no manifest gives the client's body-decoding error; a manifest
// for another version or with a malformed digest gives an invalid-manifest
// error.
[[nodiscard]] Result<std::optional<Manifest>> fetch_manifest(HttpsClient& client, std::string_view archive_url,
                                                             std::string_view expected_version, Logger& logger);
// As fetch_manifest, without the warning: for callers to whom a release
// without a manifest is nothing to report.
[[nodiscard]] Result<std::optional<Manifest>> fetch_manifest_if_published(HttpsClient& client,
                                                                          std::string_view archive_url,
                                                                          std::string_view expected_version);

// Reads a manifest body and checks it against the expected version.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view body, std::string_view expected_version);

// The SHA-256 digest of a file as 64 lower-case hexadecimal digits, read in
// chunks of kChecksumChunkBytes.
[[nodiscard]] Result<std::string> sha256_of_file(const Path& path);

// Streams the archive through SHA-256 and compares with the manifest's digest
// ignoring letter case: fails with checksum_mismatch(archive) when they differ.
[[nodiscard]] Status verify_archive_checksum(const Manifest& manifest, const Path& archive);

// "Archive checksum mismatch: {archive}".
[[nodiscard]] Error checksum_mismatch(const Path& archive);

}  // namespace orvel
