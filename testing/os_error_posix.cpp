/*
 * Builds the system error for an errno value directly with posix_error, unchanged.
 */
#include "testing/os_error.h"

#include "core/error_posix.h"

namespace orvel::testing {

Error os_error(int errno_value) { return posix_error(errno_value); }

}  // namespace orvel::testing
