#pragma once

// The module update pipeline: a download thread fetches and verifies one
// module ahead while the main thread extracts, checks and installs the
// previous one through the install transaction.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/transaction.h"
#include "logging/logging.h"
#include "net/https_client.h"
#include "signing/signing.h"
#include "updater/run_report.h"

namespace orvel {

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
  // The release keys; with none the run is unsigned.
  std::vector<signing::PublicKey> trusted_keys = {};
};

inline constexpr std::string_view kDownloadCacheDirectory = ".staging";
inline constexpr int kDownloadAttempts = 3;
inline constexpr std::chrono::seconds kDownloadRetryPause{2};

// What the download thread did for its job, read once the thread is joined.
struct DownloadStats {
  std::uint64_t bytes_downloaded = 0;  // archive bodies received whole
  bool cached_archive_reused = false;
  double download_seconds = 0;
  double verify_seconds = 0;
};

// Everything the download thread needs, copied or shared when it starts.
struct DownloadInputs {
  Path download_dir;
  std::string platform;
  std::string download_base;
  SharedHttpsClient client;
  SharedLogger logger;
  std::uint64_t min_archive_bytes;
  ModuleJob job;
  std::vector<signing::PublicKey> trusted_keys = {};
  // Filled by the thread when given.
  std::shared_ptr<DownloadStats> stats = {};
};

// A started download thread not yet waited for.
class PendingDownload {
 public:
  PendingDownload(ModuleJob job, std::thread thread, std::shared_ptr<std::optional<Result<Path>>> result,
                  std::shared_ptr<DownloadStats> stats);
  PendingDownload(PendingDownload&&) noexcept = default;
  PendingDownload& operator=(PendingDownload&&) noexcept = default;
  ~PendingDownload();

  [[nodiscard]] const ModuleJob& job() const { return job_; }
  // Joins the thread: the verified archive, the thread's error, or an error
  // saying the thread ended abnormally when it left no result.
  [[nodiscard]] Result<Path> wait();
  // What the thread did; complete once wait() has returned.
  [[nodiscard]] const DownloadStats& stats() const { return *stats_; }

 private:
  ModuleJob job_;
  std::thread thread_;
  std::shared_ptr<std::optional<Result<Path>>> result_;
  std::shared_ptr<DownloadStats> stats_;
};

// Starts the download thread for `job`. Fails with a thread-start error when
// the system refuses to start it.
[[nodiscard]] Result<PendingDownload> spawn_download(const PipelineContext& context, const ModuleJob& job);

// The body of the download thread: the manifest first (in signed mode with the
// archive's signature, which alone is required), then a cached archive reused
// when it still verifies, else up to three downloads, each verified. Signed,
// an archive verifies only with the signed size and digest, and a download is
// cut off past that size; a manifest must name the same digest.
[[nodiscard]] Result<Path> fetch_module_archive(const DownloadInputs& inputs);

// The outcome of a pipeline that ran every job: success, or every failed job
// as "{module}: {error}", joined with "; ".
using JobsSummary = Status;

// Brings every job's module to its version, recording each job's outcome,
// figures and times in `report`. An error ends the run at once (a download
// thread could not be started); otherwise the jobs' summary.
[[nodiscard]] Result<JobsSummary> update_modules(const std::vector<ModuleJob>& jobs, const PipelineContext& context,
                                                 UpdaterConfig& config, const Path& config_path, RunReport& report);

}  // namespace orvel
