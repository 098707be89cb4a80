#pragma once

// Downloading one module archive into the download cache, with a live
// progress line, so that a half-written download never carries the archive's
// final name; and removing downloads an earlier run abandoned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "net/https_client.h"

namespace orvel {

// What one download attempt needs.
struct DownloadRequest {
  SharedHttpsClient client;
  std::string module;
  std::string url;
  std::string version;
  std::string platform;
  Path dir;  // the download cache
  std::uint64_t min_archive_bytes = 1'048'576;
  // The archive's size as its signature gives it: a larger body is cut off.
  std::optional<std::uint64_t> max_bytes{};
};

inline constexpr std::size_t kDownloadBufferBytes = 65'536;
// Marks a download in progress or abandoned; nothing else uses it.
inline constexpr std::string_view kPartialDownloadSuffix = ".zip.downloading";

// "{dir}/{module}_{platform}_{version}.zip"
[[nodiscard]] Path archive_path(const Path& dir, std::string_view module, std::string_view platform,
                                std::string_view version);

// The archive path with ".downloading" appended: where the body is written
// until it is complete and synced.
[[nodiscard]] Path partial_download_path(const Path& archive);

// One attempt, never retried or resumed here. The body goes to the partial
// file (a stale one is removed before the request), is synced, checked
// against `min_archive_bytes` and only then renamed over the archive path.
// Errors: the file-system's, the client's (transport, status, body), the
// no-module error naming the module, version and platform for a body below
// the minimum, after which neither the partial file nor the archive remains,
// or, as soon as a length announced or the bytes received pass `max_bytes`,
// "Archive is larger than its signature says: {url}".
[[nodiscard]] Result<Path> download_archive(const DownloadRequest& request);

// Prints "Downloading {rate} KB/s:{bar}({percent}%)" as the status line, the
// rate with two decimals and a bar of floor(50 x fraction) ">" padded with "_"
// to 50; the line is ended once `fraction` reaches 1.0.
void report_progress(double rate_kb_per_second, double fraction);

// Deletes every file in `dir` whose name ends with ".zip.downloading"
// (byte for byte); directories and links are left alone. A missing
// directory is success; the first listing or deletion error is returned.
[[nodiscard]] Status clean_abandoned_downloads(const Path& dir);

}  // namespace orvel
