// The statements a release signs: read strictly (each key once, with its
// type), written in one fixed form.

#include <utility>

#include "json/strict_json.h"
#include "json/text.h"
#include "signing/hex.h"
#include "signing/signing.h"

namespace orvel::signing {

namespace {

constexpr std::size_t kSha256HexDigits = 64;

json::Field sha256_field(std::string_view key, std::string& target) {
  return {key, json::Presence::Required, [key, &target](json::Reader& reader) -> json::ParseResult<void> {
            auto text = reader.read_string();
            if (!text) return std::unexpected(text.error());
            auto digest = lower_hex_digits(*text, kSha256HexDigits);
            if (!digest) {
              return std::unexpected(
                  reader.error("invalid value for `" + std::string(key) + "`: expected 64 hexadecimal digits"));
            }
            target = std::move(*digest);
            return {};
          }};
}

// Only integers written without fraction or exponent, at least `minimum`.
json::Field integer_field(std::string_view key, std::uint64_t& target, std::uint64_t minimum) {
  return {key, json::Presence::Required, [key, &target, minimum](json::Reader& reader) -> json::ParseResult<void> {
            auto value = reader.read_value();
            if (!value) return std::unexpected(value.error());
            if (!value->is_number_unsigned() || value->get<std::uint64_t>() < minimum) {
              const std::string wanted =
                  minimum == 0 ? "a non-negative integer" : "an integer of at least " + std::to_string(minimum);
              return std::unexpected(reader.error("invalid value for `" + std::string(key) + "`: expected " + wanted));
            }
            target = value->get<std::uint64_t>();
            return {};
          }};
}

json::Field timestamp_field(std::string_view key, std::string& text_target, std::int64_t& unix_target) {
  return {key, json::Presence::Required,
          [key, &text_target, &unix_target](json::Reader& reader) -> json::ParseResult<void> {
            auto text = reader.read_string();
            if (!text) return std::unexpected(text.error());
            auto instant = parse_utc_timestamp(*text);
            if (!instant) {
              return std::unexpected(
                  reader.error("invalid value for `" + std::string(key) + "`: " + instant.error().text()));
            }
            text_target = std::move(*text);
            unix_target = *instant;
            return {};
          }};
}

// `name` in the error's first words, `expected` in type errors ("an index
// statement").
Status read_statement(std::string_view payload, std::string_view name, std::string_view expected,
                      std::span<const json::Field> fields) {
  json::Reader reader(payload);
  auto read = json::read_record(reader, {.expected = expected, .fields = fields});
  if (read) read = reader.finish();
  if (!read) {
    return fail(ErrorKind::InvalidInput,
                "malformed " + std::string(name) + ": " +
                    json::escape_control_characters(json::shorten_text(read.error().text(), json::kMaxQuotedBytes)));
  }
  return {};
}

}  // namespace

Result<IndexStatement> parse_index_statement(std::string_view payload) {
  IndexStatement statement;
  const json::Field fields[] = {
      sha256_field("index_sha256", statement.index_sha256),
      integer_field("counter", statement.counter, 1),
      timestamp_field("expires", statement.expires, statement.expires_unix),
  };
  auto read = read_statement(payload, "index statement", "an index statement", fields);
  if (!read) return fail(read.error());
  return statement;
}

Result<ArchiveStatement> parse_archive_statement(std::string_view payload) {
  ArchiveStatement statement;
  const json::Field fields[] = {
      json::string_field("module", statement.module),   json::string_field("platform", statement.platform),
      json::string_field("version", statement.version), sha256_field("sha256", statement.sha256),
      integer_field("size", statement.size, 0),
  };
  auto read = read_statement(payload, "archive statement", "an archive statement", fields);
  if (!read) return fail(read.error());
  return statement;
}

std::string index_statement_json(const IndexStatement& statement) {
  std::string text = "{\"index_sha256\":";
  json::append_string(text, statement.index_sha256);
  text += ",\"counter\":" + std::to_string(statement.counter) + ",\"expires\":";
  json::append_string(text, statement.expires);
  text += '}';
  return text;
}

std::string archive_statement_json(const ArchiveStatement& statement) {
  std::string text = "{\"module\":";
  json::append_string(text, statement.module);
  text += ",\"platform\":";
  json::append_string(text, statement.platform);
  text += ",\"version\":";
  json::append_string(text, statement.version);
  text += ",\"sha256\":";
  json::append_string(text, statement.sha256);
  text += ",\"size\":" + std::to_string(statement.size) + '}';
  return text;
}

}  // namespace orvel::signing
