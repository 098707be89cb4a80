#pragma once

// Start-up recovery of installations that an earlier run left unfinished.
//
// Run while the installation lock is held, before the log exists:
//   auto recovered = recover_interrupted_installations(roots.install_root);
//   ... open the logger, load the configuration ...
//   record_recovered_installations(*recovered, config, config_path, *logger);

#include <string>
#include <vector>

#include "config/config.h"
#include "core/transaction.h"
#include "logging/logging.h"

namespace orvel {

// An installation whose new tree was found live: its version still has to be
// recorded and its transaction finished.
struct RecoveredInstall {
  std::string module;  // the transaction directory's name after the prefix
  Installation installation;
  std::string version;  // the journal's version
};

// Recovers every transaction directory of the installation root, in listing
// order. Any error ends the scan and is returned unchanged: an unreadable
// root, a transaction directory whose suffix is no valid module name (empty
// included), a file occupying such a name, or a failed recovery.
[[nodiscard]] Result<std::vector<RecoveredInstall>> recover_interrupted_installations(const Path& install_root);

// For each recovered installation in scan order: records its version when the
// configuration lists the module (and saves the configuration; a failed save
// is returned), finishes the transaction (a failure is only a warning), and
// logs "{module} | Recovered completed installation".
[[nodiscard]] Status record_recovered_installations(const std::vector<RecoveredInstall>& recovered,
                                                    UpdaterConfig& config, const Path& config_path, Logger& logger);

}  // namespace orvel
