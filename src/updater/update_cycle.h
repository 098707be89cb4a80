#pragma once

// One update run from the banner to the outcome.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/package_index.h"
#include "core/env.h"
#include "updater/pipeline.h"
#include "updater/program.h"

namespace orvel {

// The files of a run, derived from its roots.
struct RunPaths {
  Path config_path;         // configuration root / configs / Orvel_Updater_Config.json
  Path log_path;            // data root / logs / Orvel_Updater_Log.txt
  Path second_config_path;  // data root / configs / Orvel_Updater_Config.json (log size only)
  Path trust_path;          // configuration root / configs / Orvel_Updater_Trust.json (signed mode)
};

[[nodiscard]] RunPaths run_paths(const RootPaths& roots);

// Whether module `name` needs work: nothing to do (disabled, or up to date),
// a job, or a decision error (the name is one of the updater's own entries in
// the installation root, in any letter case; the name or the chosen version is
// no valid path component; the index has no such module for the required
// version on the platform; or, in signed mode, "latest" resolves to a version
// ranked below the current one). Logs the decision's lines, with the versions
// cut to a sane length.
[[nodiscard]] Result<std::optional<ModuleJob>> decide_module(const std::string& name, ModuleConfig entry,
                                                             const PackageIndex& index, const PipelineContext& context);

// Runs the whole cycle once. Owns every resource of the run and releases
// them before returning; an error that ends the run is returned unchanged.
[[nodiscard]] Status run_update(const RunOptions& options);

}  // namespace orvel
