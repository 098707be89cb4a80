#pragma once

// The installation lock: one updater per installation root.

#include <string_view>

#include "core/env.h"

namespace orvel {

inline constexpr std::string_view kLockFileName = ".orvel-updater.lock";

// Holds the exclusive lock on "{install_root}/.orvel-updater.lock" while it
// lives. The kernel drops the lock when the handle closes or the process dies.
class InstallationLock {
 public:
  explicit InstallationLock(FileHandle handle) : handle_(std::move(handle)) {}
  InstallationLock(InstallationLock&&) noexcept = default;
  InstallationLock& operator=(InstallationLock&&) noexcept = default;

 private:
  FileHandle handle_;
};

// Opens (creating, never truncating) the lock file and tries the lock once.
// Errors: the open's system error unchanged, or "Cannot lock installation
// (another updater may be running): {reason}".
[[nodiscard]] Result<InstallationLock> lock_installation(const Path& install_root);

}  // namespace orvel
