#pragma once

// The module update pipeline: a download thread fetches and verifies one
// module ahead while the main thread extracts, checks and installs the
// previous one through the install transaction.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "logging/logging.h"
#include "net/https_client.h"
#include "core/transaction.h"

namespace orvel {

// One module to install at one version.
struct ModuleJob {
  std::string module;
  std::string version;

  friend bool operator==(const ModuleJob&, const ModuleJob&) = default;
};

// Read-only values shared by the decisions, the pipeline and the download thread.
struct PipelineContext {
  Path install_root;
  Path download_dir;  // install_root / ".staging"
  std::string platform;
  std::string download_base;
  SharedHttpsClient client;
  SharedLogger logger;
  std::uint64_t min_archive_bytes = 1'048'576;
};

inline constexpr std::string_view kDownloadCacheDirectory = ".staging";
inline constexpr int kDownloadAttempts = 3;
inline constexpr std::chrono::seconds kDownloadRetryPause{2};

// Everything the download thread needs, copied or shared when it starts.
struct DownloadInputs {
  Path download_dir;
  std::string platform;
  std::string download_base;
  SharedHttpsClient client;
  SharedLogger logger;
  std::uint64_t min_archive_bytes;
  ModuleJob job;
};

// A started download thread not yet waited for.
class PendingDownload {
 public:
  PendingDownload(ModuleJob job, std::thread thread, std::shared_ptr<std::optional<Result<Path>>> result);
  PendingDownload(PendingDownload&&) noexcept = default;
  PendingDownload& operator=(PendingDownload&&) noexcept = default;
  ~PendingDownload();

  [[nodiscard]] const ModuleJob& job() const { return job_; }
  // Joins the thread: the verified archive, the thread's error, or
  // "Download thread panicked" when the thread ended abnormally.
  [[nodiscard]] Result<Path> wait();

 private:
  ModuleJob job_;
  std::thread thread_;
  std::shared_ptr<std::optional<Result<Path>>> result_;
};

// Starts the download thread for `job`. Fails with "failed to spawn thread"
// when the system refuses to start it.
[[nodiscard]] Result<PendingDownload> spawn_download(const PipelineContext& context, const ModuleJob& job);

// The body of the download thread: the manifest first, then a cached archive
// reused when it still verifies, else up to three downloads, each verified.
[[nodiscard]] Result<Path> fetch_module_archive(const DownloadInputs& inputs);

// Brings every job's module to its version. The outer error ends the run at
// once (a download thread could not be started); the inner status is the
// pipeline's summary: every failed job as "{module}: {error}", joined with "; ".
[[nodiscard]] std::expected<Status, Error> update_modules(const std::vector<ModuleJob>& jobs,
                                                          const PipelineContext& context, UpdaterConfig& config,
                                                          const Path& config_path);

// Finishes an installation whose new tree is live and whose version is
// already recorded. A failure only defers the cleanup to the next run's
// recovery, so it is logged as a warning and never fails the caller.
void finish_installation(const Installation& installation, Logger& logger);

}  // namespace orvel
