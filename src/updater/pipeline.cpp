#include "updater/pipeline.h"

#include <chrono>

#include "archives/download.h"
#include "archives/executable_check.h"
#include "archives/extraction.h"
#include "archives/manifest.h"
#include "archives/zip_check.h"
#include "config/package_index.h"
#include "core/file_tree.h"
#include "json/text.h"
#include "updater/finish_installation.h"
#include "updater/release_signatures.h"

namespace orvel {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `step`, adding the time it took to `seconds`.
template <typename Step>
auto timed(double& seconds, Step&& step) {
  const auto start = Clock::now();
  auto result = step();
  seconds += std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

// Below this size the digest is over before a thread of its own would pay off.
constexpr std::uint64_t kSideBySideDigestBytes = 4 * 1'048'576;

// With a manifest the digest must match and the archive must still pass the
// full ZIP check; without one the ZIP check alone decides.
Status check_one_after_the_other(const Manifest& manifest, const Path& archive) {
  if (auto matches = verify_archive_checksum(manifest, archive); !matches) return matches;
  return validate_archive_legacy(archive);
}

// Both checks read the whole archive and neither needs the other, so for a
// large archive the digest is computed on a thread of its own while the ZIP
// check runs; the digest's verdict still comes first.
Status check_archive(const std::optional<Manifest>& manifest, const Path& archive) {
  if (!manifest) return validate_archive_legacy(archive);
  auto size = env().status(archive, FollowLinks::No);
  if (!size || size->size < kSideBySideDigestBytes) return check_one_after_the_other(*manifest, archive);
  Status digest_matches;
  auto digest_thread = env().start_thread([&] { digest_matches = verify_archive_checksum(*manifest, archive); });
  if (!digest_thread) return check_one_after_the_other(*manifest, archive);
  const Status zip_valid = validate_archive_legacy(archive);
  digest_thread->join();
  if (!digest_matches) return digest_matches;
  return zip_valid;
}

// What an archive must be to be used: a manifest's (or, signed, the
// statement's) digest, and in signed mode exactly the signed size.
struct ArchiveExpectation {
  std::optional<Manifest> manifest;
  std::optional<std::uint64_t> size;
};

Status check_size(std::uint64_t expected, const Path& archive) {
  auto status = env().status(archive, FollowLinks::No);
  if (!status) return fail(status.error());
  if (status->size != expected) return fail(ErrorKind::InvalidInput, "Archive size mismatch: " + path_to_utf8(archive));
  return {};
}

Status check_expected_archive(const ArchiveExpectation& expected, const Path& archive) {
  if (expected.size) {
    if (auto sized = check_size(*expected.size, archive); !sized) return sized;
  }
  return check_archive(expected.manifest, archive);
}

// Signed, the statement alone decides; a manifest is optional, but one that
// names another digest contradicts the signature and fails the module.
Result<ArchiveExpectation> signed_expectation(const DownloadInputs& inputs, std::string_view url) {
  const ModuleJob& job = inputs.job;
  auto manifest = fetch_manifest_if_published(*inputs.client, url, job.version);
  if (!manifest) return fail(manifest.error());
  auto statement =
      fetch_archive_statement(*inputs.client, url, job.module, inputs.platform, job.version, inputs.trusted_keys);
  if (!statement) return fail(statement.error());
  if (*manifest && !json::equal_ignoring_ascii_case((*manifest)->zipSha256, statement->sha256)) {
    return fail(ErrorKind::InvalidInput,
                "Release manifest disagrees with the archive signature: " + redact_url(manifest_url(url)));
  }
  return ArchiveExpectation{Manifest{statement->sha256, job.version}, statement->size};
}

Result<ArchiveExpectation> archive_expectation(const DownloadInputs& inputs, std::string_view url) {
  if (!inputs.trusted_keys.empty()) return signed_expectation(inputs, url);
  auto manifest = fetch_manifest(*inputs.client, url, inputs.job.version, *inputs.logger);
  if (!manifest) return fail(manifest.error());
  return ArchiveExpectation{std::move(*manifest), std::nullopt};
}

std::string cached_name(const Path& archive) {
  const std::string name = path_to_utf8(archive.filename());
  return name.empty() ? "module.zip" : name;
}

// The entries' recorded sizes bound what extraction may write, since no entry
// may inflate past its recorded size.
Status check_room_to_extract(const std::string& module, const Path& archive, const Path& staging) {
  auto content = recorded_content_bytes(archive);
  if (!content) return fail(content.error());
  return ensure_free_space(staging, *content, "extract " + module);
}

class JobFailures {
 public:
  explicit JobFailures(Logger& logger) : logger_(logger) {}

  void record(const ModuleJob& job, const Error& error, ModuleReport& outcome) {
    failures_.push_back(job.module + ": " + error.text());
    logger_.error(job.module + " | " + error.text());
    outcome.decision = ModuleDecision::Failed;
    outcome.error = error.text();
  }

  [[nodiscard]] Status summary() const {
    if (failures_.empty()) return {};
    std::string joined;
    for (const std::string& failure : failures_) {
      if (!joined.empty()) joined += "; ";
      joined += failure;
    }
    return fail_other(std::move(joined));
  }

 private:
  Logger& logger_;
  std::vector<std::string> failures_;
};

void record_download(const DownloadStats& stats, ModuleReport& outcome) {
  outcome.bytes_downloaded = stats.bytes_downloaded;
  outcome.cached_archive_reused = stats.cached_archive_reused;
  outcome.seconds.download = stats.download_seconds;
  outcome.seconds.verify = stats.verify_seconds;
}

// The main thread's share of one job, from the verified archive to "Updated!".
Status install_module(const ModuleJob& job, const Path& archive, const PipelineContext& context, UpdaterConfig& config,
                      const Path& config_path, PhaseSeconds& seconds) {
  Logger& logger = *context.logger;
  auto installation = Installation::open(context.install_root, job.module);
  if (!installation) return fail(installation.error());
  auto staging = installation->prepare_staging();
  if (!staging) return fail(staging.error());
  // A verified archive is kept when there is no room for it yet: the next
  // run can use it once space is freed.
  if (auto room = check_room_to_extract(job.module, archive, *staging); !room) return room;

  logger.info(job.module + " | Unzipping!");
  const Status staged = timed(seconds.extract, [&] {
    Status extracted = extract_archive(archive, *staging);
    if (extracted) extracted = check_module_executable(job.module, context.platform, *staging);
    return extracted;
  });
  if (!staged) {
    // The archive cannot give a working tree: empty the staging directory and
    // drop the archive so the next run downloads a fresh copy.
    if (auto emptied = installation->prepare_staging(); !emptied) {
      logger.warn(job.module + " | Could not clean failed extraction: " + emptied.error().text());
    }
    (void)env().remove_file(archive);
    return staged;
  }

  logger.info(job.module + " | Installing!");
  const Status recorded = timed(seconds.install, [&]() -> Status {
    if (auto installed = installation->install(job.version); !installed) return installed;
    // Recorded before finishing: a run that stops in between leaves a
    // completed transaction whose version the next run's recovery records
    // again.
    if (auto entry = config.modules.find(job.module); entry != config.modules.end()) {
      entry->second.currentVersion = job.version;
      if (auto saved = save_config(config_path, config); !saved) return saved;
    }
    finish_installation(*installation, logger);
    return {};
  });
  if (!recorded) return recorded;

  if (auto removed = env().remove_file(archive); !removed) {
    logger.warn(job.module + " | Installed, but could not remove cached zip: " + removed.error().text());
  }
  logger.info(job.module + " | Updated!");
  return {};
}

}  // namespace

PendingDownload::PendingDownload(ModuleJob job, std::thread thread, std::shared_ptr<std::optional<Result<Path>>> result,
                                 std::shared_ptr<DownloadStats> stats)
    : job_(std::move(job)), thread_(std::move(thread)), result_(std::move(result)), stats_(std::move(stats)) {}

PendingDownload::~PendingDownload() {
  if (thread_.joinable()) thread_.join();
}

Result<Path> PendingDownload::wait() {
  if (thread_.joinable()) thread_.join();
  if (!result_ || !result_->has_value()) return fail_other("Download thread panicked");
  return std::move(**result_);
}

Result<PendingDownload> spawn_download(const PipelineContext& context, const ModuleJob& job) {
  DownloadInputs inputs{context.download_dir,
                        context.platform,
                        context.download_base,
                        context.client,
                        context.logger,
                        context.min_archive_bytes,
                        job,
                        context.trusted_keys,
                        std::make_shared<DownloadStats>()};
  auto stats = inputs.stats;
  auto result = std::make_shared<std::optional<Result<Path>>>();
  auto thread = env().start_thread([inputs = std::move(inputs), result] {
    // Whatever escapes the body leaves the result empty, which the waiting
    // side reports as a panicked thread instead of ending the run.
    try {
      result->emplace(fetch_module_archive(inputs));
    } catch (...) {
    }
  });
  if (!thread) return fail_other("failed to spawn thread");
  return PendingDownload(job, std::move(*thread), std::move(result), std::move(stats));
}

Result<Path> fetch_module_archive(const DownloadInputs& inputs) {
  const ModuleJob& job = inputs.job;
  Logger& logger = *inputs.logger;
  DownloadStats unrecorded;
  DownloadStats& stats = inputs.stats ? *inputs.stats : unrecorded;
  const Path archive = archive_path(inputs.download_dir, job.module, inputs.platform, job.version);
  const std::string url = archive_url(inputs.download_base, job.version, inputs.platform, job.module);

  // The manifest (and signature) come first, always: a cached archive is
  // trusted only as far as the release's current documents vouch for it.
  auto expected = timed(stats.download_seconds, [&] { return archive_expectation(inputs, url); });
  if (!expected) return fail(expected.error());

  if (path_exists(archive)) {
    auto checked = timed(stats.verify_seconds, [&] { return check_expected_archive(*expected, archive); });
    if (checked) {
      logger.info(job.module + " | " + cached_name(archive) + " already exists!");
      stats.cached_archive_reused = true;
      return archive;
    }
    logger.warn(job.module + " | Existing zip is invalid, downloading again: " + checked.error().text());
    if (auto removed = env().remove_file(archive); !removed) return fail(removed.error());
  }

  const DownloadRequest request{.client = inputs.client,
                                .module = job.module,
                                .url = url,
                                .version = job.version,
                                .platform = inputs.platform,
                                .dir = inputs.download_dir,
                                .min_archive_bytes = inputs.min_archive_bytes,
                                .max_bytes = expected->size};
  for (int attempt = 1;; ++attempt) {
    Status attempt_result;
    auto downloaded = timed(stats.download_seconds, [&] { return download_archive(request); });
    if (downloaded) {
      if (auto received = env().status(*downloaded, FollowLinks::No)) stats.bytes_downloaded += received->size;
      attempt_result = timed(stats.verify_seconds, [&] { return check_expected_archive(*expected, *downloaded); });
      if (attempt_result) {
        logger.info(job.module + " | Downloaded and verified!");
        return *downloaded;
      }
    } else {
      attempt_result = fail(downloaded.error());
    }
    (void)env().remove_file(archive);
    if (attempt == kDownloadAttempts) return fail(attempt_result.error());
    logger.warn(job.module + " | Download attempt " + std::to_string(attempt) + "/" +
                std::to_string(kDownloadAttempts) + " failed: " + attempt_result.error().text());
    env().sleep_for(kDownloadRetryPause);
  }
}

Result<JobsSummary> update_modules(const std::vector<ModuleJob>& jobs, const PipelineContext& context,
                                   UpdaterConfig& config, const Path& config_path, RunReport& report) {
  JobFailures failures(*context.logger);
  if (jobs.empty()) return failures.summary();

  auto first = spawn_download(context, jobs.front());
  if (!first) return std::unexpected(first.error());
  std::optional<PendingDownload> pending(std::move(*first));

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const ModuleJob& job = jobs[i];
    ModuleReport& outcome = report.module(job.module);
    Result<Path> archive = pending->wait();
    record_download(pending->stats(), outcome);
    pending.reset();
    // One job of look-ahead: the next download runs while this job installs.
    if (i + 1 < jobs.size()) {
      auto next = spawn_download(context, jobs[i + 1]);
      if (!next) return std::unexpected(next.error());
      pending.emplace(std::move(*next));
    }
    if (!archive) {
      failures.record(job, archive.error(), outcome);
      continue;
    }
    if (auto installed = install_module(job, *archive, context, config, config_path, outcome.seconds); !installed) {
      failures.record(job, installed.error(), outcome);
      continue;
    }
    outcome.decision = ModuleDecision::Installed;
    outcome.version_after = job.version;
  }
  return failures.summary();
}

}  // namespace orvel
