#pragma once

// Errors exactly as the system's Env reports them, named by their POSIX errno
// value, so fault-injection tests read the same on every platform.

#include "core/error.h"

namespace orvel::testing {

// The system error of `errno_value` (on Windows: of the Windows code that
// means the same).
[[nodiscard]] Error os_error(int errno_value);

}  // namespace orvel::testing
