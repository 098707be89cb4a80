#pragma once

// The remote configuration endpoint, the package index it points to, the
// resolution of "latest" against that index, and the archive address scheme.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "logging/logging.h"
#include "net/https_client.h"

namespace orvel {

// The reply of the configuration endpoint: where the index is, and the prefix
// of every archive address.
struct UpdaterConfigResponse {
  std::string pkgIndex;
  std::string url;

  friend bool operator==(const UpdaterConfigResponse&, const UpdaterConfigResponse&) = default;
};

// version -> platform -> module name -> text. Only the presence of a path
// matters; every level is ordered by the bytes of its keys.
using ModuleEntries = std::map<std::string, std::string>;
using PlatformEntries = std::map<std::string, ModuleEntries>;
using PackageIndex = std::map<std::string, PlatformEntries>;

struct FetchedPackageIndex {
  std::string download_base;  // the reply's "url", unchanged
  PackageIndex index;
  // The counter the index check vouched for; 0 when there was no check.
  std::uint64_t index_counter = 0;
};

// Vouches for an index before it is read: given the index's address and its
// bytes exactly as received, the counter of the signed statement that covers
// them, or the refusal, which fails the attempt like any other failure.
using IndexCheck = std::function<Result<std::uint64_t>(std::string_view index_url, std::string_view index_body)>;

// Largest bodies read: the endpoint's reply is a few hundred bytes, the index
// grows with every release but stays far below its cap.
inline constexpr std::uint64_t kMaxConfigReplyBytes = 1ull << 20;
inline constexpr std::uint64_t kMaxPackageIndexBytes = 64ull << 20;

// A body that is not such a document fails with the client's body-decoding
// error, without a cause.
[[nodiscard]] Result<UpdaterConfigResponse> parse_updater_config_response(std::string_view body);
[[nodiscard]] Result<PackageIndex> parse_package_index(std::string_view body);

// A GET as every request of an index attempt makes it: asking for JSON, the
// body capped at `max_bytes`. A status of 400 or above is left to the caller.
[[nodiscard]] Result<HttpResponse> get_index_document(HttpsClient& client, std::string_view url,
                                                      std::uint64_t max_bytes);

// Asks the endpoint, then fetches the index and, when there is a check, has it
// vouch for the index, as one attempt; up to `attempts` attempts, each failure
// logged at ERROR (a retry notice, then the failure's text) and followed by
// `retry_pause`. After the last attempt, an error saying the retries are used
// up, followed by the last failure's text.
[[nodiscard]] Result<FetchedPackageIndex> fetch_package_index(HttpsClient& client, std::string_view config_url,
                                                              std::uint32_t attempts,
                                                              std::chrono::nanoseconds retry_pause, Logger& logger,
                                                              const IndexCheck& check = {});

// The version to install for `required`: anything but exactly "latest" is
// returned unchanged; "latest" is the highest-ranked version that lists the
// module for the platform (the later in byte order among equal ranks), or
// nothing when none does.
[[nodiscard]] std::optional<std::string> resolve_required_version(const PackageIndex& index, std::string_view platform,
                                                                  std::string_view module, std::string_view required);

// The digits of a version read as one number once the dots are removed
// ("2.17.01" -> 21701); 0 when that is not a signed 64-bit decimal.
[[nodiscard]] std::int64_t version_rank(std::string_view version);

// base + version + "/" + platform + "/" + module + ".zip"; nothing is
// inserted after the base, which therefore ends with "/" when it names a
// directory.
[[nodiscard]] std::string archive_url(std::string_view download_base, std::string_view version,
                                      std::string_view platform, std::string_view module);

}  // namespace orvel
