// Signed envelopes: the pre-authentication encoding that binds the payload to
// its type, and the envelope's JSON, written and checked.

#include <algorithm>
#include <utility>

#include "json/strict_json.h"
#include "json/text.h"
#include "signing/signing.h"

namespace orvel::signing {

namespace {

// One signature as read: keyid is matched against PublicKey::id, sig is still base64.
struct EnvelopeSignature {
  std::string keyid;
  std::string sig;
};

struct Envelope {
  std::string payload_type;
  // Kept as read; opened_envelope decodes it.
  std::string payload;                        // base64
  std::vector<EnvelopeSignature> signatures;  // the first kMaxSignaturesChecked only
};

// A text from the envelope as an error may quote it: one line, bounded.
std::string shown(std::string_view text) {
  return json::escape_control_characters(json::shorten_text(text, json::kMaxQuotedBytes));
}

// Only an array is accepted; an object gets its own type error here, and anything else is refused
// by begin_object_or_array.
json::ParseResult<void> read_signatures(json::Reader& reader, std::vector<EnvelopeSignature>& signatures) {
  constexpr std::string_view kExpected = "a sequence of signatures";
  auto container = reader.begin_object_or_array(kExpected);
  if (!container) return std::unexpected(container.error());
  if (*container == json::Reader::Container::Object) {
    return std::unexpected(reader.error("invalid type: map, expected " + std::string(kExpected)));
  }
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    // next_element gives false at the end of the array; an empty array leaves signatures empty,
    // and verified_payload then reports no trusted signature.
    if (!*more) return {};
    EnvelopeSignature signature;
    const json::Field fields[] = {json::string_field("keyid", signature.keyid),
                                  json::string_field("sig", signature.sig)};
    // An element that fails to read ends the whole envelope with that error.
    if (auto read = json::read_record(reader, {.expected = "a signature", .fields = fields}); !read) return read;
    // The rest are read (the whole envelope must be well-formed) but not kept:
    // verifying is the costly part, and a release has only a few signers.
    if (signatures.size() < kMaxSignaturesChecked) signatures.push_back(std::move(signature));
  }
}

Result<Envelope> read_envelope(std::string_view text) {
  Envelope envelope;
  const json::Field fields[] = {
      json::string_field("payloadType", envelope.payload_type),
      json::string_field("payload", envelope.payload),
      {"signatures", json::Presence::Required,
       [&envelope](json::Reader& reader) { return read_signatures(reader, envelope.signatures); }},
  };
  json::Reader reader(text);
  auto read = json::read_record(reader, {.expected = "a signature envelope", .fields = fields});
  // finish() runs only after the record was read without error.
  if (read) read = reader.finish();
  // The reader's message may quote envelope text, so it goes through shown().
  if (!read) return fail(ErrorKind::InvalidInput, "malformed envelope: " + shown(read.error().text()));
  return envelope;
}

// A sig that is not valid base64 counts as not verifying, the same as a wrong signature.
bool verifies(const PublicKey& key, std::string_view message, std::string_view signature_base64) {
  auto signature = base64_decode(signature_base64);
  if (!signature) return false;
  return verify(key, message, std::span(reinterpret_cast<const std::uint8_t*>(signature->data()), signature->size()));
}

}  // namespace

// Each part is preceded by its byte count, so type and payload cannot trade bytes: type "t" with
// payload "ab" gives "DSSEv1 1 t 2 ab", while "t 2" with "ab" gives "DSSEv1 3 t 2 2 ab".
std::string pre_authentication_encoding(std::string_view payload_type, std::string_view payload) {
  std::string encoding = "DSSEv1 ";
  encoding.append(std::to_string(payload_type.size())).append(" ").append(payload_type);
  encoding.append(" ").append(std::to_string(payload.size())).append(" ").append(payload);
  return encoding;
}

std::string make_envelope(std::string_view payload_type, std::string_view payload, const PrivateKey& key) {
  // The encoding is signed, not the bare payload, so the signature also binds the payload type.
  const auto signature = sign(key, pre_authentication_encoding(payload_type, payload));
  const std::string_view signature_bytes(reinterpret_cast<const char*>(signature.data()), signature.size());
  std::string text = "{\"payloadType\":";
  json::append_string(text, payload_type);
  text += ",\"payload\":";
  json::append_string(text, base64_encode(payload));
  // Always exactly one signature, named by key.public_key.id.
  text += ",\"signatures\":[{\"keyid\":";
  json::append_string(text, key.public_key.id);
  text += ",\"sig\":";
  json::append_string(text, base64_encode(signature_bytes));
  text += "}]}";
  return text;
}

namespace {

// The envelope read and its payload decoded, the signatures not yet looked at.
Result<std::pair<Envelope, std::string>> opened_envelope(std::string_view envelope_text,
                                                         std::string_view payload_type) {
  // The size is checked before any parsing, so an oversized text is never read.
  if (envelope_text.size() > kMaxEnvelopeBytes) {
    return fail(ErrorKind::InvalidInput, "envelope larger than " + std::to_string(kMaxEnvelopeBytes) + " bytes");
  }
  auto envelope = read_envelope(envelope_text);
  if (!envelope) return fail(envelope.error());
  // A payload of another type is refused before its signatures are looked at.
  if (envelope->payload_type != payload_type) {
    return fail(ErrorKind::InvalidInput, "envelope payload type is \"" + shown(envelope->payload_type) +
                                             "\", expected \"" + std::string(payload_type) + "\"");
  }
  // Strict decoding, so a payload has one accepted text form.
  auto payload = base64_decode(envelope->payload);
  if (!payload) return fail(ErrorKind::InvalidInput, "malformed envelope: payload: " + payload.error().text());
  return std::pair{std::move(*envelope), std::move(*payload)};
}

}  // namespace

// The same checks as verified_payload except the signatures, which are never looked at.
Result<std::string> unverified_payload(std::string_view envelope_text, std::string_view payload_type) {
  auto opened = opened_envelope(envelope_text, payload_type);
  if (!opened) return fail(opened.error());
  return std::move(opened->second);
}

Result<std::string> verified_payload(std::string_view envelope_text, std::string_view payload_type,
                                     std::span<const PublicKey> trusted) {
  auto opened = opened_envelope(envelope_text, payload_type);
  if (!opened) return fail(opened.error());
  auto& [envelope, payload] = *opened;

  // Rebuilt from the expected type and the decoded payload, which is what make_envelope signs.
  const std::string message = pre_authentication_encoding(payload_type, payload);
  const PublicKey* failed_key = nullptr;
  for (const EnvelopeSignature& signature : envelope.signatures) {
    auto key = std::ranges::find(trusted, signature.keyid, &PublicKey::id);
    // Signatures by keys outside `trusted` are skipped, not counted as failures.
    if (key == trusted.end()) continue;
    // One verifying trusted signature is enough; later ones are not checked.
    if (verifies(*key, message, signature.sig)) return std::move(payload);
    // Only the first trusted key that failed is kept, and it is the one the error names.
    if (failed_key == nullptr) failed_key = &*key;
  }
  if (failed_key != nullptr) {
    return fail(ErrorKind::InvalidInput, "envelope signature by trusted key " + failed_key->id + " does not verify");
  }
  return fail(ErrorKind::InvalidInput, "envelope has no signature by a trusted key");
}

}  // namespace orvel::signing
