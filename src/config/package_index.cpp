/*
 * Fetches the package index in two requests: the configuration endpoint's reply names the index
 * address and the archive prefix, then the index itself is fetched, optionally vouched for by the
 * caller's check, and parsed into three nested ordered maps. fetch_package_index repeats that
 * attempt with logging and a pause after each failure. Separately, resolve_required_version picks
 * a version from a parsed index by version_rank, and archive_url joins the parts of a download
 * address.
 */
#include "config/package_index.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "json/strict_json.h"

namespace orvel {

namespace {

// The reader's own message stays out of the error: the reply is the server's
// business, and what matters to the operator is that it was not usable.
const char* const kDecodeError = "error decoding response body";

// Reads one JSON object into a map, each value by read_value; next_key yields an empty optional at
// the closing brace, so "{}" gives an empty map, and the first error from any level is returned
// unchanged.
template <class Value, class ReadValue>
json::ParseResult<std::map<std::string, Value>> read_map(json::Reader& reader, const ReadValue& read_value) {
  if (auto opened = reader.begin_object("a map"); !opened) return std::unexpected(opened.error());
  std::map<std::string, Value> entries;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return entries;
    auto value = read_value(reader);
    if (!value) return std::unexpected(value.error());
    // A repeated key keeps its later value as a whole; nothing is merged.
    entries.insert_or_assign(std::move(**key), std::move(*value));
  }
}

// A status of 400 or above is the request's failure.
Result<std::string> get_json(HttpsClient& client, std::string_view url, std::uint64_t max_bytes) {
  auto response = get_index_document(client, url, max_bytes);
  if (!response) return fail(response.error());
  if (auto accepted = response->error_for_status(); !accepted) return fail(accepted.error());
  return std::move(response->body);
}

Result<FetchedPackageIndex> fetch_once(HttpsClient& client, std::string_view config_url, const IndexCheck& check) {
  auto reply_body = get_json(client, config_url, kMaxConfigReplyBytes);
  if (!reply_body) return fail(reply_body.error());
  auto reply = parse_updater_config_response(*reply_body);
  if (!reply) return fail(reply.error());

  auto index_body = get_json(client, reply->pkgIndex, kMaxPackageIndexBytes);
  if (!index_body) return fail(index_body.error());
  std::uint64_t counter = 0;
  // Checked before it is read: nothing of an index that is not vouched for
  // is looked at.
  if (check) {
    // The check sees the very bytes that are parsed below, so the counter vouches for exactly what
    // ends up in the index.
    auto vouched = check(reply->pkgIndex, *index_body);
    if (!vouched) return fail(vouched.error());
    counter = *vouched;
  }
  auto index = parse_package_index(*index_body);
  if (!index) return fail(index.error());
  return FetchedPackageIndex{std::move(reply->url), std::move(*index), counter};
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<UpdaterConfigResponse> parse_updater_config_response(std::string_view body) {
  UpdaterConfigResponse reply;
  const json::Field fields[] = {json::string_field("pkgIndex", reply.pkgIndex), json::string_field("url", reply.url)};
  json::Reader reader(body);
  auto read = json::read_record(
      reader, {.expected = "struct UpdaterConfigResponse", .fields = fields, .array_form = json::ArrayForm::Accepted});
  if (read) read = reader.finish();
  // Any failure, whether from the read or from finish, is reported with the same message; finish
  // runs only after a successful read.
  if (!read) return fail_other(kDecodeError);
  return reply;
}

Result<PackageIndex> parse_package_index(std::string_view body) {
  json::Reader reader(body);
  // Three nested read_map levels: version, then platform, then module name mapped to a string; a
  // leaf that is not a string fails the whole index.
  auto index = read_map<PlatformEntries>(reader, [](json::Reader& versions) {
    return read_map<ModuleEntries>(versions, [](json::Reader& platforms) {
      return read_map<std::string>(platforms, [](json::Reader& modules) { return modules.read_string(); });
    });
  });
  if (!index) return fail_other(kDecodeError);
  if (auto finished = reader.finish(); !finished) return fail_other(kDecodeError);
  return std::move(*index);
}

Result<HttpResponse> get_index_document(HttpsClient& client, std::string_view url, std::uint64_t max_bytes) {
  GetOptions options;
  options.headers.push_back({"content-Type", "application/json"});
  options.max_body_bytes = max_bytes;
  return client.get(url, options);
}

Result<FetchedPackageIndex> fetch_package_index(HttpsClient& client, std::string_view config_url,
                                                std::uint32_t attempts, std::chrono::nanoseconds retry_pause,
                                                Logger& logger, const IndexCheck& check) {
  std::optional<Error> last_error;
  // With attempts of 0 the loop never runs and the error carries no cause; with 3 failing attempts
  // there are 3 fetches, 6 log lines and 3 pauses.
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    auto fetched = fetch_once(client, config_url, check);
    if (fetched) return fetched;
    logger.error("Failed to get package index, retrying");
    logger.error(fetched.error().text());
    last_error = std::move(fetched.error());
    // The pause follows the last attempt too: the run's timing stays the same
    // whichever attempt was the last.
    env().sleep_for(retry_pause);
  }
  if (!last_error) return fail_other("Failed to get package index after retries");
  return fail_other("Failed to get package index after retries: " + last_error->text());
}

std::optional<std::string> resolve_required_version(const PackageIndex& index, std::string_view platform,
                                                    std::string_view module, std::string_view required) {
  if (required != "latest") return std::string(required);
  const std::string* best = nullptr;
  std::int64_t best_rank = 0;
  for (const auto& [version, platforms] : index) {
    // The maps use plain std::less<std::string>, so lookups need a std::string key rather than the
    // view.
    auto modules = platforms.find(std::string(platform));
    if (modules == platforms.end() || !modules->second.contains(std::string(module))) continue;
    // Versions are visited in ascending byte order; "1.1.0" and "1.10" both rank 110, and "1.10"
    // comes later, so it wins. A version that does not rank, such as "beta", counts as 0 and still
    // beats negative ranks.
    std::int64_t rank = version_rank(version);
    // ">=" so that among equal ranks the later version in byte order wins.
    if (best == nullptr || rank >= best_rank) {
      best = &version;
      best_rank = rank;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::int64_t version_rank(std::string_view version) {
  std::string digits;
  digits.reserve(version.size());
  for (char c : version) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view text = digits;
  bool negative = false;
  // Dots are dropped before the sign is looked at, so "-1.2" ranks -12, while "1.-2" becomes
  // "1-2", which is not all digits and ranks 0.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return 0;
  // Parsing the sign with the digits lets the most negative value through.
  std::string_view signed_text = negative ? std::string_view(digits).substr(digits.size() - text.size() - 1) : text;
  std::int64_t rank = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), rank);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return rank;
}

std::string archive_url(std::string_view download_base, std::string_view version, std::string_view platform,
                        std::string_view module) {
  std::string url;
  // The 6 extra bytes are the two slashes and ".zip"; with base "b/", version "1.2", platform
  // "linux" and module "core" the result is "b/1.2/linux/core.zip".
  url.reserve(download_base.size() + version.size() + platform.size() + module.size() + 6);
  url.append(download_base).append(version).append("/").append(platform).append("/").append(module).append(".zip");
  return url;
}

}  // namespace orvel
