/*
 * Checks that the staged tree of Orvel_Node or Orvel_Server holds a non-empty executable directly
 * in the staging directory. The file name gets ".exe" when the platform starts with "win32_".
 */
#include "archives/executable_check.h"

namespace orvel {

std::string executable_name(std::string_view module, std::string_view platform) {
  std::string name(module);
  if (platform.size() >= 6 && platform.starts_with("win32_")) name += ".exe";
  return name;
}

Status check_module_executable(std::string_view module, std::string_view platform, const Path& staging_dir) {
  if (module != "Orvel_Node" && module != "Orvel_Server") return {};
  const Path executable = staging_dir / executable_name(module, platform);
  auto status = env().status(executable, FollowLinks::Yes);
  // A failed lookup, a directory or an empty file all fall through to the error.
  if (status && status->kind == EntryKind::File && status->size > 0) return {};
  return fail_other("Archive is missing its executable: " + path_to_utf8(executable));
}

}  // namespace orvel
