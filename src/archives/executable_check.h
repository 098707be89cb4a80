#pragma once

// The check that a staged module tree holds the module's executable.

#include <string>
#include <string_view>

#include "core/env.h"

namespace orvel {

// "Orvel_Node.exe" on platforms starting with "win32_", else the bare module name.
[[nodiscard]] std::string executable_name(std::string_view module, std::string_view platform);

// Only "Orvel_Node" and "Orvel_Server" are checked: their executable must be a
// non-empty regular file directly in `staging_dir`, else a missing-executable
// error naming the expected path. Other modules pass unlooked.
[[nodiscard]] Status check_module_executable(std::string_view module, std::string_view platform,
                                             const Path& staging_dir);

}  // namespace orvel
