#include "core/lock.h"

#include <string>

namespace orvel {
namespace {

constexpr std::string_view kLockFailurePrefix = "Cannot lock installation (another updater may be running): ";

std::string_view lock_failure_reason(ErrorKind kind) {
  if (kind == ErrorKind::WouldBlock) return "lock acquisition failed because the operation would block";
  return "lock acquisition failed due to I/O error";
}

}  // namespace

Result<InstallationLock> lock_installation(const Path& install_root) {
  // Opened without truncation and never written: whatever the file holds is
  // not ours to change, and its mere presence means nothing.
  auto file = env().open_file(install_root / kLockFileName, OpenMode::OpenOrCreate);
  if (!file) return fail(file.error());
  // Tried once: a second updater must fail at once rather than queue up.
  if (auto locked = env().try_lock_exclusive(*file); !locked) {
    return fail_other(std::string(kLockFailurePrefix) + std::string(lock_failure_reason(locked.error().kind())));
  }
  return InstallationLock(std::move(*file));
}

}  // namespace orvel
