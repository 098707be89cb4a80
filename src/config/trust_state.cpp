/*
 * Reads and writes the trust file, which holds one unsigned counter. load_index_counter treats a
 * missing file as 0 and reports any other read failure as an error naming the path. It turns
 * invalid UTF-8, or a record that parse_trust_state refuses, into a warning and 0.
 * save_index_counter writes trust_state_text through write_file_durably.
 */
#include "config/trust_state.h"

#include "core/file_tree.h"
#include "json/strict_json.h"
#include "json/text.h"

namespace orvel {
namespace {

constexpr std::string_view kCounterKey = "indexCounter";

// indexCounter is required and must be a JSON unsigned integer; finish() then refuses anything
// after the record.
json::ParseResult<std::uint64_t> parse_trust_state(std::string_view text) {
  std::uint64_t counter = 0;
  const json::Field fields[] = {
      {kCounterKey, json::Presence::Required,
       [&counter](json::Reader& reader) -> json::ParseResult<void> {
         auto value = reader.read_value();
         if (!value) return std::unexpected(value.error());
         if (!value->is_number_unsigned()) {
           return std::unexpected(
               reader.error("invalid value for `" + std::string(kCounterKey) + "`: expected a non-negative integer"));
         }
         counter = value->get<std::uint64_t>();
         return {};
       }},
  };
  json::Reader reader(text);
  auto read = json::read_record(reader, {.expected = "a trust record", .fields = fields});
  if (read) read = reader.finish();
  if (!read) return std::unexpected(read.error());
  return counter;
}

}  // namespace

std::string trust_state_text(std::uint64_t counter) {
  return "{\"" + std::string(kCounterKey) + "\": " + std::to_string(counter) + "}";
}

Result<std::uint64_t> load_index_counter(const Path& path, Logger& logger) {
  auto text = read_whole_file(path);
  if (!text) {
    // NotFound alone does not count as missing: the path must also be absent, otherwise the
    // failure is returned.
    if (text.error().kind() == ErrorKind::NotFound && !path_exists(path)) return 0;
    return fail(text.error().kind(), "Cannot read trust file " + path_to_utf8(path) + ": " + text.error().text());
  }
  std::string reason;
  if (!json::is_valid_utf8(*text)) {
    reason = "stream did not contain valid UTF-8";
  } else if (auto counter = parse_trust_state(*text)) {
    return *counter;
  } else {
    reason = counter.error().text();
  }
  // The reason is shortened to kMaxQuotedBytes before it is logged.
  logger.warn("Trust file " + path_to_utf8(path) +
              " is broken, counting from index counter 0: " + json::shorten_text(reason, json::kMaxQuotedBytes));
  return 0;
}

Status save_index_counter(const Path& path, std::uint64_t counter) {
  return write_file_durably(path, trust_state_text(counter));
}

}  // namespace orvel
