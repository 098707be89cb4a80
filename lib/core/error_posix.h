#pragma once

// POSIX errors as error values: the one place where errno codes are sorted
// into categories. Only POSIX platform code (and POSIX-only tests) include it.

#include "core/error.h"

namespace orvel {

// The error of an errno value, with the system's message:
// "{strerror text} (os error {code})".
[[nodiscard]] Error posix_error(int code);

// The category of an errno value (docs/platform.md has the table).
[[nodiscard]] ErrorKind error_kind_from_errno(int code);

}  // namespace orvel
