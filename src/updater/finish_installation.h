#pragma once

#include "core/transaction.h"
#include "logging/logging.h"

namespace orvel {

// Finishes an installation whose new tree is live and whose version is
// already recorded. A failure only defers the cleanup to the next run's
// recovery, so it is logged as a warning and never fails the caller.
void finish_installation(const Installation& installation, Logger& logger);

}  // namespace orvel
