#include "updater/update_cycle.h"

#include <array>

#include "lock.h"
#include "logging/logging.h"

namespace orvel {
namespace {

constexpr std::string_view kConfigDirectory = "configs";
constexpr std::string_view kConfigFileName = "Orvel_Updater_Config.json";
constexpr std::string_view kLogDirectory = "logs";
constexpr std::string_view kLogFileName = "Orvel_Updater_Log.txt";

// The first candidate wins; when no separate data root is set both name the
// same file, which is harmless.
Result<SharedLogger> open_run_logger(const RunPaths& paths) {
  const std::array<Path, 2> candidates = {paths.config_path, paths.second_config_path};
  return Logger::open(paths.log_path, resolve_max_log_size_mb(candidates));
}

}  // namespace

RunPaths run_paths(const RootPaths& roots) {
  return {
      .config_path = roots.config_root / kConfigDirectory / kConfigFileName,
      .log_path = roots.data_root / kLogDirectory / kLogFileName,
      .second_config_path = roots.data_root / kConfigDirectory / kConfigFileName,
  };
}

// Every resource lives in a local of this function, so each return releases
// what was taken so far: the logger first, then the installation lock.
Status run_update([[maybe_unused]] const RunOptions& options) {
  print_banner();

  const auto roots = detect_roots();
  if (!roots) return fail(roots.error());
  if (auto created = create_directory_with_parents(roots->install_root); !created) return created;

  // Nothing inside the installation root is touched before the lock is held.
  auto lock = lock_installation(roots->install_root);
  if (!lock) return fail(lock.error());

  // Cleaning abandoned downloads in "{install_root}/.staging" comes with the
  // archive work; its failure will only be reported once the logger exists.

  // The recovery scan of ".orvel-update-*" transaction directories comes with
  // the transaction work; any error there ends the run.

  if (auto created = create_directory_with_parents(roots->data_root); !created) return created;
  if (auto written = ensure_readme(roots->install_root); !written) return written;

  const RunPaths paths = run_paths(*roots);
  auto logger = open_run_logger(paths);
  if (!logger) return fail(logger.error());

  // ---- TEMPORARY END OF THE RUN ----
  // Replaced by the next steps once the configuration and the package index
  // exist: load the configuration, record recovered versions, fix the
  // platform, log both identity lines, build the HTTPS client, fetch the
  // index, decide every module and run the pipeline.
  (*logger)->info(version_message());
  return {};
  // ---- END OF TEMPORARY BLOCK ----
}

}  // namespace orvel
