/*
 * Runs the installation's finish step and reports a failed result only through the logger,
 * returning nothing.
 */
#include "updater/finish_installation.h"

namespace orvel {

void finish_installation(const Installation& installation, Logger& logger) {
  if (auto finished = installation.finish(); !finished) {
    // The error's text is appended so the log shows why cleanup was not done.
    logger.warn("Installation completed; cleanup deferred until next run: " + finished.error().text());
  }
}

}  // namespace orvel
