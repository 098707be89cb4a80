#pragma once

// The local configuration file "configs/Orvel_Updater_Config.json".

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "logging/logging.h"

namespace orvel {

struct ModuleConfig {
  bool enabled = true;
  std::string requiredVersion = "latest";
  std::string currentVersion;

  friend bool operator==(const ModuleConfig&, const ModuleConfig&) = default;
};

struct UpdaterConfig {
  std::string platform_arch = "default";
  std::map<std::string, ModuleConfig> modules;  // byte order of names
  std::map<std::string, nlohmann::json> extra;  // every other top-level member

  friend bool operator==(const UpdaterConfig&, const UpdaterConfig&) = default;
};

[[nodiscard]] std::map<std::string, ModuleConfig> default_modules();
[[nodiscard]] UpdaterConfig default_config();

// Creates the file with defaults when nothing is there; a broken file is left
// untouched and reported as "Cannot load config {path}; preserving it:
// {error}. Fix the file, or delete it to use defaults" (also logged at ERROR).
[[nodiscard]] Result<UpdaterConfig> load_config(const Path& path, Logger& logger);

// Writes the whole record in its written form through write_file_durably.
[[nodiscard]] Status save_config(const Path& path, const UpdaterConfig& config);

// The written form: two-blank indentation, fixed member order, no final line end.
[[nodiscard]] std::string config_to_text(const UpdaterConfig& config);

}  // namespace orvel
