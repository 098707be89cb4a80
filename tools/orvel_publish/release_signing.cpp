/*
 * Creates and loads the publisher's key pair and writes signed statements beside a release's
 * files: each archive gets a signature holding its statement, and the site's index.json gets one
 * whose counter rises by one per signing. make_signing_key writes the pair that read_signing_key
 * later loads, and the loaded private key is passed to write_archive_signature and sign_index.
 * Each statement is wrapped by signing::make_envelope under its payload type and written, with a
 * trailing newline, next to the signed file under the signature suffix.
 */
#include "orvel_publish/release_signing.h"

#include "archives/manifest.h"
#include "core/file_tree.h"

namespace orvel::publish {

namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr std::string_view kIndexFileName = "index.json";

// Appends signing::kSignatureSuffix to the document's UTF-8 path, so the signature sits in the
// same directory as the file it covers.
Path signature_path(const Path& document) {
  return Path(path_to_utf8(document) + std::string(signing::kSignatureSuffix));
}

// Opens with the caller's mode, writes all of contents and then syncs; a failure at any step is
// returned and the later steps are skipped.
Status write_new_file(const Path& path, std::string_view contents, OpenMode mode) {
  auto file = env().open_file(path, mode);
  if (!file) return fail_other("Cannot create " + path_to_utf8(path) + ": " + file.error().text());
  if (auto written = env().write(*file, std::as_bytes(std::span(contents.data(), contents.size()))); !written) {
    return written;
  }
  return env().sync(*file);
}

// The counter of the index statement already in the tree; 0 when there is
// none. A statement that cannot be read stops the signing: starting again at
// 1 would make every updater that saw it refuse the release.
Result<std::uint64_t> previous_counter(const Path& signature) {
  // With no signature, sign_index adds one to this 0, so the first statement carries counter 1.
  if (!path_exists(signature)) return std::uint64_t{0};
  auto envelope = read_whole_file(signature);
  if (!envelope) return fail(envelope.error());
  // The signature is not checked here; only the payload type and the statement's counter are read.
  auto payload = signing::unverified_payload(*envelope, signing::kIndexPayloadType);
  if (!payload) return fail_other("Cannot read " + path_to_utf8(signature) + ": " + payload.error().text());
  auto statement = signing::parse_index_statement(*payload);
  if (!statement) return fail_other("Cannot read " + path_to_utf8(signature) + ": " + statement.error().text());
  return statement->counter;
}

}  // namespace

// The key is generated before the directory and existence checks. The private file is written
// before the public one, so if the public write fails the private file remains and a later call
// refuses because a file exists.
Result<signing::PublicKey> make_signing_key(const Path& dir) {
  auto key = signing::generate_private_key();
  if (!key) return fail(key.error());
  if (auto made = create_directory_with_parents(dir); !made) return fail(made.error());
  const Path private_file = dir / std::string(kSigningKeyFileName);
  const Path public_file = dir / std::string(kPublicKeyFileName);
  // Either file existing refuses the whole call, even when its partner is absent.
  if (path_exists(private_file) || path_exists(public_file)) {
    return fail_other("A signing key already exists in " + path_to_utf8(dir) + "; refusing to replace it");
  }
  if (auto written = write_new_file(private_file, signing::private_key_pem(*key), OpenMode::CreateNewPrivate);
      !written) {
    return fail(written.error());
  }
  if (auto written = write_new_file(public_file, signing::public_key_pem(key->public_key), OpenMode::CreateNew);
      !written) {
    return fail(written.error());
  }
  return key->public_key;
}

// Read and parse failures both get the key file's path in front of the underlying error text.
Result<signing::PrivateKey> read_signing_key(const Path& file) {
  auto pem = read_whole_file(file);
  if (!pem) return fail_other("Cannot read the signing key " + path_to_utf8(file) + ": " + pem.error().text());
  auto key = signing::parse_private_key_pem(*pem);
  if (!key) return fail_other("Cannot read the signing key " + path_to_utf8(file) + ": " + key.error().text());
  return key;
}

// Archive statements carry no counter, so no earlier signature is read before this one is written.
Status write_archive_signature(const Path& archive, const signing::ArchiveStatement& statement,
                               const signing::PrivateKey& key) {
  const std::string envelope =
      signing::make_envelope(signing::kArchivePayloadType, signing::archive_statement_json(statement), key);
  return write_file_durably(signature_path(archive), envelope + "\n");
}

Result<signing::IndexStatement> sign_index(const Path& site, const signing::PrivateKey& key,
                                           std::int64_t expires_in_days) {
  // Bounds are inclusive: 1 and kMaxExpiryDays pass, while 0 or kMaxExpiryDays + 1 fail before any
  // file is read.
  if (expires_in_days < 1 || expires_in_days > kMaxExpiryDays) {
    return fail_other("The expiry must be 1 to " + std::to_string(kMaxExpiryDays) + " days");
  }
  const Path index = site / std::string(kIndexFileName);
  // The digest covers index.json as it is on disk at this moment, so the index must be complete
  // before signing.
  auto digest = sha256_of_file(index);
  if (!digest) return fail_other("Cannot sign " + path_to_utf8(index) + ": " + digest.error().text());
  const Path signature = signature_path(index);
  // A signature that cannot be read stops signing here, before anything is written, so the old
  // file stays as it was.
  auto counter = previous_counter(signature);
  if (!counter) return fail(counter.error());

  signing::IndexStatement statement;
  statement.index_sha256 = *digest;
  statement.counter = *counter + 1;
  // For example, 7 days adds 7 * 86400 = 604800 seconds to the current time; the readable
  // timestamp is formatted from the same number, so the two fields agree.
  statement.expires_unix = env().unix_time_now() + expires_in_days * kSecondsPerDay;
  statement.expires = signing::format_utc_timestamp(statement.expires_unix);
  const std::string envelope =
      signing::make_envelope(signing::kIndexPayloadType, signing::index_statement_json(statement), key);
  // The statement is returned only after the durable write succeeds, so it matches what is on
  // disk.
  if (auto written = write_file_durably(signature, envelope + "\n"); !written) return fail(written.error());
  return statement;
}

}  // namespace orvel::publish
