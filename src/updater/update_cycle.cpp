#include "updater/update_cycle.h"

#include <algorithm>
#include <array>

#include "archives/download.h"
#include "config/log_size.h"
#include "config/trust_state.h"
#include "core/file_tree.h"
#include "core/lock.h"
#include "core/transaction.h"
#include "json/text.h"
#include "logging/logging.h"
#include "net/https_client.h"
#include "updater/recovery.h"
#include "updater/release_signatures.h"

namespace orvel {
namespace {

constexpr std::string_view kConfigDirectory = "configs";
constexpr std::string_view kConfigFileName = "Orvel_Updater_Config.json";
constexpr std::string_view kLogDirectory = "logs";
constexpr std::string_view kLogFileName = "Orvel_Updater_Log.txt";
constexpr std::string_view kWindowsExecutableSuffix = ".exe";

std::string server_text(std::string_view text) { return json::shorten_text(text, json::kMaxQuotedBytes); }

Error with_server_text_cut(const Error& error) {
  return Error(error.kind(), server_text(error.text()), error.os_code());
}

// The updater's own entries beside the modules in the installation root: a
// module of such a name would be swapped in over them. Compared ignoring case,
// as Windows file systems compare names.
bool is_reserved_module_name(std::string_view name) {
  const std::string windows_executable = std::string(kExecutableName) + std::string(kWindowsExecutableSuffix);
  const std::array<std::string_view, 7> reserved = {
      kConfigDirectory, kLogDirectory,   kDownloadCacheDirectory, kReadmeFileName,
      kLockFileName,    kExecutableName, windows_executable,
  };
  const bool transaction_name =
      json::equal_ignoring_ascii_case(name.substr(0, kTransactionPrefix.size()), kTransactionPrefix);
  return transaction_name || std::ranges::any_of(reserved, [name](std::string_view entry) {
           return json::equal_ignoring_ascii_case(name, entry);
         });
}

// The first candidate wins; when no separate data root is set both name the
// same file, which is harmless.
Result<SharedLogger> open_run_logger(const RunPaths& paths) {
  const std::array<Path, 2> candidates = {paths.config_path, paths.second_config_path};
  return Logger::open(paths.log_path, resolve_max_log_size_mb(candidates));
}

Result<SharedHttpsClient> build_https_client(const RunOptions& options) {
  HttpsClientSettings settings;
  if (!options.extra_ca_file.empty()) settings.extra_ca_file = options.extra_ca_file;
  return HttpsClient::create(std::move(settings));
}

// Signed mode's check of the index, built on the highest counter this
// installation has accepted; unsigned, no check and counter 0.
struct IndexTrust {
  IndexCheck check;
  std::uint64_t accepted_counter = 0;
};

Result<IndexTrust> index_trust(const RunOptions& options, const SharedHttpsClient& client, const Path& trust_path,
                               Logger& logger) {
  if (options.trusted_keys.empty()) return IndexTrust{};
  auto accepted = load_index_counter(trust_path, logger);
  if (!accepted) return fail(accepted.error());
  return IndexTrust{make_index_check(client, options.trusted_keys, *accepted), *accepted};
}

// A counter that could not be recorded leaves the older one in force: the
// run goes on, and the next accepted index records it again.
void record_index_counter(std::uint64_t counter, const IndexTrust& trust, const Path& trust_path, Logger& logger) {
  if (counter <= trust.accepted_counter) return;
  if (auto saved = save_index_counter(trust_path, counter); !saved) {
    logger.warn("Could not record the package index counter: " + saved.error().text());
  }
}

// In signed mode "latest" never moves a module back: an index that lists only
// older versions can carry a good signature all the same (a release that
// withdrew the newer one, or a signing mistake), and going back would undo
// what the newer version fixed. A version pinned in the configuration is the
// operator's choice and is installed.
bool is_refused_downgrade(const ModuleConfig& entry, std::string_view resolved, const PipelineContext& context) {
  return !context.trusted_keys.empty() && entry.requiredVersion == "latest" &&
         version_rank(resolved) < version_rank(entry.currentVersion);
}

// Every configured module in byte order of its name; all decisions are made
// before any download starts.
struct Decisions {
  std::vector<ModuleJob> jobs;
  std::vector<std::string> failures;
};

// Also enters every configured module in the report, as the decision leaves
// it; the pipeline settles the jobs' entries.
Decisions decide_modules(const UpdaterConfig& config, const PackageIndex& index, const PipelineContext& context,
                         RunReport& report) {
  Decisions decisions;
  for (const auto& [name, entry] : config.modules) {
    ModuleReport& outcome = report.module(name);
    outcome.version_before = entry.currentVersion;
    outcome.version_after = entry.currentVersion;
    auto decision = decide_module(name, entry, index, context);
    if (!decision) {
      decisions.failures.push_back(decision.error().text());
      outcome.decision = ModuleDecision::Failed;
      outcome.error = decision.error().text();
    } else if (*decision) {
      decisions.jobs.push_back(std::move(**decision));
      outcome.decision = ModuleDecision::Failed;  // until the pipeline installs it
    } else {
      outcome.decision = entry.enabled ? ModuleDecision::UpToDate : ModuleDecision::Disabled;
    }
  }
  return decisions;
}

Status report_outcome(const std::vector<std::string>& failures, Logger& logger) {
  if (failures.empty()) {
    logger.info("");
    logger.info("Finished!");
    return {};
  }
  std::string message = "Update failed: ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) message += "; ";
    message += failures[i];
  }
  logger.error(message);
  return fail_other(std::move(message));
}

}  // namespace

Result<std::optional<ModuleJob>> decide_module(const std::string& name, ModuleConfig entry, const PackageIndex& index,
                                               const PipelineContext& context) {
  Logger& logger = *context.logger;
  if (!entry.enabled) {
    logger.info(name + " | Not required, skipping!");
    return std::nullopt;
  }
  if (is_reserved_module_name(name)) {
    return fail(ErrorKind::InvalidInput, name + " | Module name is reserved by the updater");
  }
  if (auto valid = validate_path_component(name); !valid) return fail(valid.error());
  logger.info("");
  logger.info("");

  auto version = resolve_required_version(index, context.platform, name, entry.requiredVersion);
  if (!version) {
    return fail_other(name + " | No module for version " + entry.requiredVersion + " on " + context.platform);
  }
  if (auto valid = validate_path_component(*version); !valid) return fail(with_server_text_cut(valid.error()));
  // Both versions may be the server's: the required one from the index, the
  // current one recorded from an earlier index.
  const std::string shown_version = server_text(*version);
  const std::string shown_current_version = server_text(entry.currentVersion);
  logger.info(name + " | Current version: " + shown_current_version + " | Required version: " + shown_version);
  if (is_refused_downgrade(entry, *version, context)) {
    return fail_other(name + " | Refusing to downgrade from " + shown_current_version + " to " + shown_version);
  }

  if (!path_exists(context.install_root / name)) {
    logger.warn(name + " | Does not exist! Updating to version: " + shown_version + "!");
    return ModuleJob{name, *version};
  }
  if (entry.currentVersion == *version) {
    logger.info(name + " | Up to date! Version: " + shown_current_version + "!");
    // A run killed after installing but before dropping the archive (its
    // installation then completed by recovery, or already finished) left the
    // archive in the cache, where nothing would ever use or remove it. A
    // failed removal is tried again by the next run.
    (void)env().remove_file(archive_path(context.download_dir, name, context.platform, *version));
    return std::nullopt;
  }
  logger.warn(name + " | Not the required version! Updating to version: " + shown_version + "!");
  return ModuleJob{name, *version};
}

RunPaths run_paths(const RootPaths& roots) {
  return {
      .config_path = roots.config_root / kConfigDirectory / kConfigFileName,
      .log_path = roots.data_root / kLogDirectory / kLogFileName,
      .second_config_path = roots.data_root / kConfigDirectory / kConfigFileName,
      .trust_path = roots.config_root / kConfigDirectory / kTrustFileName,
  };
}

namespace {

// The run once the installation is locked. Every resource lives in a local
// of this function, so each return releases what was taken so far: client,
// then logger.
Status run_locked(const RunOptions& options, const RootPaths& roots, RunReport& report) {
  const Path download_dir = roots.install_root / kDownloadCacheDirectory;
  const Status cleaned = clean_abandoned_downloads(download_dir);

  auto recovered = recover_interrupted_installations(roots.install_root);
  if (!recovered) return fail(recovered.error());

  if (auto created = create_directory_with_parents(roots.data_root); !created) return created;
  if (auto written = ensure_readme(roots.install_root); !written) return written;

  const RunPaths paths = run_paths(roots);
  auto opened_logger = open_run_logger(paths);
  if (!opened_logger) return fail(opened_logger.error());
  const SharedLogger logger = std::move(*opened_logger);
  if (!cleaned) logger->warn("Could not clean abandoned downloads: " + cleaned.error().text());
  // A run killed while saving the configuration or its report left a
  // temporary file beside it; nothing else would ever remove it.
  for (const Path& directory : {paths.config_path.parent_path(), paths.log_path.parent_path()}) {
    if (auto swept = remove_abandoned_temp_files(directory); !swept) {
      logger->warn("Could not clean abandoned temporary files: " + swept.error().text());
    }
  }

  auto config = load_config(paths.config_path, *logger);
  if (!config) return fail(config.error());
  if (auto recorded = record_recovered_installations(*recovered, *config, paths.config_path, *logger); !recorded) {
    return recorded;
  }

  const std::string platform = resolve_platform(config->platform_arch, detect_platform());
  if (auto valid = validate_path_component(platform); !valid) return valid;
  report.platform = platform;
  logger->info(version_message());
  logger->info(platform_message(platform));

  auto client = build_https_client(options);
  if (!client) return fail(client.error());
  auto trust = index_trust(options, *client, paths.trust_path, *logger);
  if (!trust) return fail(trust.error());
  auto fetched = fetch_package_index(**client, options.config_url, options.index_attempts, options.index_retry_pause,
                                     *logger, trust->check);
  if (!fetched) return fail(fetched.error());
  record_index_counter(fetched->index_counter, *trust, paths.trust_path, *logger);

  const PipelineContext context{.install_root = roots.install_root,
                                .download_dir = download_dir,
                                .platform = platform,
                                .download_base = fetched->download_base,
                                .client = *client,
                                .logger = logger,
                                .min_archive_bytes = options.min_archive_bytes,
                                .trusted_keys = options.trusted_keys};
  Decisions decisions = decide_modules(*config, fetched->index, context, report);

  auto pipeline = update_modules(decisions.jobs, context, *config, paths.config_path, report);
  if (!pipeline) {
    for (const ModuleJob& job : decisions.jobs) {
      ModuleReport& outcome = report.module(job.module);
      if (outcome.decision == ModuleDecision::Failed && outcome.error.empty()) outcome.error = pipeline.error().text();
    }
    return fail(pipeline.error());
  }
  if (!*pipeline) decisions.failures.push_back(pipeline->error().text());

  return report_outcome(decisions.failures, *logger);
}

// Completes the report with the outcome and writes it; the outcome passes
// through unchanged.
Status finish_run(RunReport& report, Status outcome) {
  report.finished = env().unix_time_now();
  report.exit_code = outcome ? 0 : 1;
  if (!outcome) report.error = outcome.error().text();
  // Each file is replaced whole, so two runs never mix their reports. A
  // failed run's own error says what to fix, and usually why the report could
  // not be written either; only a good run needs the report's failure told.
  if (auto written = write_run_report(report); !written && outcome) {
    env().write_console(ConsoleStream::Err, "Orvel_Updater | Could not write the run report: " +
                                                json::escape_control_characters(written.error().text()) + "\n");
  }
  return outcome;
}

}  // namespace

Status run_update(const RunOptions& options) {
  print_banner();
  RunReport report{.started = env().unix_time_now()};

  const auto roots = detect_roots();
  if (!roots) return finish_run(report, fail(roots.error()));
  report.directory = roots->data_root / kLogDirectory;
  if (auto created = create_directory_with_parents(roots->install_root); !created) {
    return finish_run(report, created);
  }

  // Nothing inside the installation root is touched before the lock is held
  // but the report of a run stopped at the lock, which tells a fleet why it
  // did nothing.
  auto lock = lock_installation(roots->install_root);
  if (!lock) return finish_run(report, fail(lock.error()));
  // Reported before the lock is let go: the next run, which clears what a
  // killed run left in the log directory, never meets this report half
  // written.
  return finish_run(report, run_locked(options, *roots, report));
}

}  // namespace orvel
