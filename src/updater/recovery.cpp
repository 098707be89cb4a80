#include "updater/recovery.h"

#include <string_view>

#include "json/strict_json.h"
#include "updater/finish_installation.h"

namespace orvel {
namespace {

// Only the name decides; the entry's kind is left to Installation::open,
// which refuses anything but a real directory.
bool names_transaction_directory(std::string_view name) {
  return json::is_valid_utf8(name) && name.size() >= kTransactionPrefix.size() && name.starts_with(kTransactionPrefix);
}

}  // namespace

Result<std::vector<RecoveredInstall>> recover_interrupted_installations(const Path& install_root) {
  auto entries = env().list_directory(install_root);
  if (!entries) return fail(entries.error());
  std::vector<RecoveredInstall> recovered;
  for (const DirEntry& entry : *entries) {
    if (!names_transaction_directory(entry.name)) continue;
    std::string module = entry.name.substr(kTransactionPrefix.size());
    auto installation = Installation::open(install_root, module);
    if (!installation) return fail(installation.error());
    auto outcome = installation->recover();
    if (!outcome) return fail(outcome.error());
    if (*outcome) recovered.push_back({std::move(module), std::move(*installation), std::move((*outcome)->version)});
  }
  return recovered;
}

Status record_recovered_installations(const std::vector<RecoveredInstall>& recovered, UpdaterConfig& config,
                                      const Path& config_path, Logger& logger) {
  for (const RecoveredInstall& install : recovered) {
    // Recorded before finishing: a run that stops in between finds the
    // installation completed again and records the same version.
    if (auto listed = config.modules.find(install.module); listed != config.modules.end()) {
      listed->second.currentVersion = install.version;
      if (auto saved = save_config(config_path, config); !saved) return saved;
    }
    finish_installation(install.installation, logger);
    logger.info(install.module + " | Recovered completed installation");
  }
  return {};
}

}  // namespace orvel
