#pragma once

// Windows errors as error values: the one place where system error codes are
// sorted into categories. Only Windows platform code (and Windows-only tests)
// include it.

#include "core/error.h"

namespace orvel {

// A Windows error code (the type behind DWORD), kept free of <windows.h> so
// that including this header does not bring the system's macros along.
using WindowsErrorCode = unsigned long;

// The error of a Windows error code, with the system's message:
// "{message} (os error {code})".
[[nodiscard]] Error windows_error(WindowsErrorCode code);

// The error GetLastError() reports for the calling thread.
[[nodiscard]] Error last_windows_error();

// The category of a Windows error code (docs/platform.md has the table).
[[nodiscard]] ErrorKind error_kind_from_windows(WindowsErrorCode code);

}  // namespace orvel
