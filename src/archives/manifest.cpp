/*
 * Fetches the release manifest published beside an archive, checks it, and verifies a downloaded
 * archive against its digest. fetch_manifest wraps fetch_manifest_if_published, which builds the
 * manifest address and asks for it through get_release_document's retry loop. A 404 becomes "no
 * manifest"; any other usable answer goes to parse_manifest. verify_archive_checksum streams the
 * file through sha256_of_file and compares the result with the manifest's digest. Errors from the
 * environment, the client and the hasher are passed on unchanged.
 */
#include "archives/manifest.h"

#include <algorithm>
#include <memory>

#include "archives/sha256.h"
#include "json/strict_json.h"
#include "json/text.h"

namespace orvel {
namespace {

constexpr std::string_view kNoManifestWarning = "Release has no manifest; using legacy ZIP validation";
constexpr std::string_view kInvalidManifest = "Invalid release manifest or version mismatch";
// The client's text for a body it could not read; an unusable manifest body
// is reported the same way, without the reader's own message: the body is the
// server's business, and what matters to the operator is that it was not
// usable.
constexpr std::string_view kBodyDecodeError = "error decoding response body";

// Only 500 to 599 are retried by get_release_document; a 404 or 403 is returned on the first
// answer.
bool is_server_error(int status) { return status >= 500 && status <= 599; }

// The client fails `get` either before any response arrived (worth another
// attempt) or while reading the body (final); only its texts tell them apart.
bool is_body_error(const Error& error) { return error.text().starts_with(kBodyDecodeError); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks only length and digit set: 63 or 65 digits fail here, and so does a leading "g" followed
// by 63 digits.
bool is_sha256_text(std::string_view text) { return text.size() == 64 && std::ranges::all_of(text, is_hex_digit); }

}  // namespace

Result<std::string> sha256_of_file(const Path& path) {
  auto file = env().open_file(path, OpenMode::Read);
  if (!file) return fail(file.error());
  auto digest = Sha256::start();
  if (!digest) return fail(digest.error());
  std::vector<std::byte> buffer(kChecksumChunkBytes);
  for (;;) {
    auto count = env().read(*file, buffer);
    if (!count) return fail(count.error());
    // A read of zero bytes marks the end of the file, so an empty file gives the digest of no
    // data.
    if (*count == 0) break;
    if (auto added = digest->update(std::span(buffer).first(*count)); !added) return fail(added.error());
  }
  return digest->finish();
}

Result<Manifest> parse_manifest(std::string_view body, std::string_view expected_version) {
  Manifest manifest;
  const json::Field fields[] = {json::string_field("zipSha256", manifest.zipSha256),
                                json::string_field("version", manifest.version)};
  json::Reader reader(body);
  auto read = json::read_record(
      reader, {.expected = "struct Manifest", .fields = fields, .array_form = json::ArrayForm::Accepted});
  // finish refuses anything after the record, so a valid object followed by " {}" fails.
  if (read) read = reader.finish();
  // Any parse failure is replaced by the fixed body-decoding text, and the reader's own message is
  // dropped.
  if (!read) return fail_other(std::string(kBodyDecodeError));
  // The version must match byte for byte: "2.5.1" or "2.5.01 " is refused when "2.5.01" is
  // expected.
  if (manifest.version != expected_version || !is_sha256_text(manifest.zipSha256)) {
    return fail(ErrorKind::InvalidInput, std::string(kInvalidManifest));
  }
  return manifest;
}

Result<HttpResponse> get_release_document(HttpsClient& client, std::string_view url, std::uint64_t max_bytes) {
  const GetOptions options{.headers = {}, .max_body_bytes = max_bytes};
  for (int attempt = 1;; ++attempt) {
    // With three attempts, answers of 503, 503, 200 give three requests and two pauses. Three 503s
    // return the third 503 response itself, which the caller turns into a status error.
    const bool last_attempt = attempt >= kManifestAttempts;
    auto response = client.get(url, options);
    if (!response) {
      // A body-read failure comes after an answer arrived, so it is final even on the first
      // attempt.
      if (is_body_error(response.error()) || last_attempt) return fail(response.error());
    } else if (!is_server_error(response->status) || last_attempt) {
      return response;
    }
    env().sleep_for(kManifestRetryPause);
  }
}

Result<std::optional<Manifest>> fetch_manifest_if_published(HttpsClient& client, std::string_view archive_url,
                                                            std::string_view expected_version) {
  const std::string url = manifest_url(archive_url);
  auto response = get_release_document(client, url, kMaxManifestBytes);
  if (!response) return fail(response.error());
  // This is checked before error_for_status so that a missing manifest means legacy validation
  // rather than an error.
  if (response->status == 404) return std::nullopt;
  if (auto ok = response->error_for_status(); !ok) return fail(ok.error());
  auto manifest = parse_manifest(response->body, expected_version);
  if (!manifest) return fail(manifest.error());
  return std::optional<Manifest>(std::move(*manifest));
}

Result<std::optional<Manifest>> fetch_manifest(HttpsClient& client, std::string_view archive_url,
                                               std::string_view expected_version, Logger& logger) {
  auto manifest = fetch_manifest_if_published(client, archive_url, expected_version);
  if (manifest && !*manifest) logger.warn(kNoManifestWarning);
  return manifest;
}

Status verify_archive_checksum(const Manifest& manifest, const Path& archive) {
  auto digest = sha256_of_file(archive);
  if (!digest) return fail(digest.error());
  // The computed digest is lower case, while the manifest may carry upper-case digits.
  if (!json::equal_ignoring_ascii_case(*digest, manifest.zipSha256)) return fail(checksum_mismatch(archive));
  return {};
}

Error checksum_mismatch(const Path& archive) {
  return Error(ErrorKind::InvalidInput, "Archive checksum mismatch: " + path_to_utf8(archive));
}

std::string manifest_url(std::string_view archive_url) { return std::string(archive_url) + ".manifest.json"; }

}  // namespace orvel
