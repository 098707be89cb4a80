#include "archives/download.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "core/file_tree.h"
#include "logging/logging.h"

namespace orvel {
namespace {

constexpr std::size_t kProgressBarWidth = 50;
// How much written body may wait in the page cache before its writeback is
// started. Writing back while the rest arrives overlaps the disk with the
// network, so the closing sync only waits for the last piece.
constexpr std::uint64_t kWritebackBytes = 8 * 1'048'576;

using Clock = std::chrono::steady_clock;

// Removes a file that may not exist.
Status remove_if_present(const Path& path) {
  auto removed = env().remove_file(path);
  if (!removed && removed.error().kind() != ErrorKind::NotFound) return removed;
  return {};
}

// floor(scale x fraction) as an unsigned count: negative (and NaN) gives 0,
// values past the 64-bit range saturate.
std::uint64_t scaled_floor(double scale, double fraction) {
  const double value = std::floor(scale * fraction);
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::string progress_bar(double fraction) {
  const std::uint64_t filled = scaled_floor(kProgressBarWidth, fraction);
  std::string bar(filled, '>');
  if (filled < kProgressBarWidth) bar.append(kProgressBarWidth - filled, '_');
  return bar;
}

double elapsed_seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The body as it arrives, through one buffer of kDownloadBufferBytes: a read
// is complete when the buffer is full or the body has ended, and each read is
// written to the partial file, counted and shown. The client hands data over
// in whatever pieces the connection delivers (TLS records are at most 16 KiB),
// so filling the buffer first keeps one progress line per 64 KiB read
// whatever the transport does.
class BodyWriter {
 public:
  BodyWriter(FileHandle& file, std::optional<std::uint64_t> announced)
      : file_(file), announced_(announced), buffer_(kDownloadBufferBytes), start_(Clock::now()) {}

  Status take(std::span<const std::byte> data) {
    while (!data.empty()) {
      const std::size_t count = std::min(data.size(), buffer_.size() - filled_);
      std::copy_n(data.begin(), count, buffer_.begin() + static_cast<std::ptrdiff_t>(filled_));
      filled_ += count;
      data = data.subspan(count);
      if (filled_ == buffer_.size()) {
        if (auto written = complete_read(); !written) return written;
      }
    }
    return {};
  }

  // The body has ended: the last, short read, then the closing line unless
  // the last update already showed 100 %.
  Status finish() {
    if (filled_ > 0) {
      if (auto written = complete_read(); !written) return written;
    }
    const bool complete_line_shown = announced_ && total_ >= *announced_;
    if (!complete_line_shown) report_progress(0.0, 1.0);
    return {};
  }

 private:
  Status complete_read() {
    if (auto written = env().write(file_, std::span(buffer_).first(filled_)); !written) return written;
    total_ += filled_;
    filled_ = 0;
    start_writeback_when_due();
    report_progress(rate(), fraction());
    return {};
  }

  void start_writeback_when_due() {
    if (total_ - writeback_start_ < kWritebackBytes) return;
    // Only a hint: a failure here shows again, and is reported, by the sync
    // that ends the download.
    (void)env().start_writeback(file_, writeback_start_, total_ - writeback_start_);
    writeback_start_ = total_;
  }

  double rate() const {
    const double seconds = elapsed_seconds(start_);
    if (seconds <= 0) return 0.0;
    return static_cast<double>(total_) / seconds / 1000.0;
  }

  double fraction() const {
    if (!announced_ || *announced_ == 0) return 0.0;
    return std::min(static_cast<double>(total_) / static_cast<double>(*announced_), 1.0);
  }

  FileHandle& file_;
  std::optional<std::uint64_t> announced_;
  std::vector<std::byte> buffer_;
  std::size_t filled_ = 0;
  Clock::time_point start_;
  std::uint64_t total_ = 0;
  std::uint64_t writeback_start_ = 0;
};

Error larger_than_signed(const DownloadRequest& request) {
  return Error(ErrorKind::InvalidInput, "Archive is larger than its signature says: " + redact_url(request.url));
}

bool exceeds(std::optional<std::uint64_t> limit, std::uint64_t bytes) { return limit && bytes > *limit; }

// The request, the partial file created once the headers are in, the body
// with progress, and the sync. The partial file stays on failure.
Status fetch_to_partial_file(const DownloadRequest& request, const Path& partial) {
  std::optional<FileHandle> file;
  std::optional<BodyWriter> writer;
  std::uint64_t received = 0;
  auto on_head = [&](const ResponseHead& head) -> Result<HttpsClient::BodyReceiver> {
    if (auto ok = head.error_for_status(); !ok) return fail(ok.error());
    if (head.content_length && exceeds(request.max_bytes, *head.content_length)) {
      return fail(larger_than_signed(request));
    }
    if (const auto expected = head.content_length ? head.content_length : request.max_bytes) {
      auto room = ensure_free_space(request.dir, *expected, "download " + request.module);
      if (!room) return fail(room.error());
    }
    auto created = env().open_file(partial, OpenMode::CreateTruncate);
    if (!created) return fail(created.error());
    file.emplace(std::move(*created));
    BodyWriter& body = writer.emplace(*file, head.content_length);
    return [&body, &received, &request](std::span<const std::byte> data) -> Status {
      // Counted before anything is written: no byte past the limit reaches
      // the disk.
      received += data.size();
      if (exceeds(request.max_bytes, received)) return fail(larger_than_signed(request));
      return body.take(data);
    };
  };
  if (auto fetched = request.client->get_streaming(request.url, {}, on_head); !fetched) return fetched;
  if (!writer) return fail_other("no response for " + redact_url(request.url));
  if (auto finished = writer->finish(); !finished) return finished;
  return env().sync(*file);
}

Status check_minimum_size(const DownloadRequest& request, const Path& partial, const Path& archive) {
  auto status = env().status(partial, FollowLinks::No);
  if (!status) return fail(status.error());
  if (status->size >= request.min_archive_bytes) return {};
  // The server answers an unknown module, version or platform with a small
  // page instead of an archive; nothing of it may stay behind.
  if (auto removed = env().remove_file(partial); !removed) return removed;
  if (auto removed = remove_if_present(archive); !removed) return removed;
  return fail(ErrorKind::Other,
              request.module + " | No module for version " + request.version + " on " + request.platform);
}

}  // namespace

Path archive_path(const Path& dir, std::string_view module, std::string_view platform, std::string_view version) {
  std::string name;
  name.append(module).append("_").append(platform).append("_").append(version).append(".zip");
  return dir / name;
}

Path partial_download_path(const Path& archive) {
  Path partial = archive;
  partial += ".downloading";
  return partial;
}

Result<Path> download_archive(const DownloadRequest& request) {
  if (auto created = create_directory_with_parents(request.dir); !created) return fail(created.error());
  const Path archive = archive_path(request.dir, request.module, request.platform, request.version);
  const Path partial = partial_download_path(archive);
  if (auto removed = remove_if_present(partial); !removed) return fail(removed.error());
  if (auto fetched = fetch_to_partial_file(request, partial); !fetched) return fail(fetched.error());
  if (auto checked = check_minimum_size(request, partial, archive); !checked) return fail(checked.error());
  if (auto removed = remove_if_present(archive); !removed) return fail(removed.error());
  if (auto renamed = env().rename(partial, archive); !renamed) return fail(renamed.error());
  return archive;
}

void report_progress(double rate_kb_per_second, double fraction) {
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.2f", rate_kb_per_second);
  const std::uint64_t percent = std::min<std::uint64_t>(scaled_floor(100, fraction), 4'294'967'295u);
  const std::string line =
      "Downloading " + std::string(rate) + " KB/s:" + progress_bar(fraction) + "(" + std::to_string(percent) + "%)";
  print_status_line(line, fraction >= 1.0 ? EndLine::Yes : EndLine::No);
}

Status clean_abandoned_downloads(const Path& dir) {
  return remove_chosen_files(dir, [](const DirEntry& entry) {
    return entry.kind != EntryKind::Symlink && entry.name.ends_with(kPartialDownloadSuffix);
  });
}

}  // namespace orvel
