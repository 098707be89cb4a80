#pragma once

// The report of the last run, for fleets that watch many installations:
// "logs/last-run.json" with what the run did to each module, and
// "logs/orvel_updater.prom" with the figures a metrics collector scrapes (the
// text format of a textfile collector: written whole, then moved into place).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace orvel {

inline constexpr std::string_view kRunReportFileName = "last-run.json";
inline constexpr std::string_view kMetricsFileName = "orvel_updater.prom";

enum class ModuleDecision { Disabled, UpToDate, Installed, Failed };

// Seconds spent in each phase of one module's update; 0 for a phase not run.
struct PhaseSeconds {
  double download = 0;  // the release documents and the archive's body
  double verify = 0;    // size, digest and the archive's structure
  double extract = 0;   // extraction into staging and the executable check
  double install = 0;   // the swap into place and recording the version
};

struct ModuleReport {
  std::string name = {};
  ModuleDecision decision = ModuleDecision::Disabled;
  std::string version_before = {};
  std::string version_after = {};
  std::uint64_t bytes_downloaded = 0;
  bool cached_archive_reused = false;
  PhaseSeconds seconds = {};
  std::string error = {};  // empty unless failed
};

struct RunReport {
  std::int64_t started = 0;  // seconds since 1970 (UTC)
  std::int64_t finished = 0;
  int exit_code = 0;
  std::string platform = {};  // empty when the run ended before knowing it
  std::string error = {};     // why the run failed; empty when it did not
  std::vector<ModuleReport> modules = {};
  // Where the report goes (data root / "logs"); none when the run ended before
  // its roots were known, and then nothing is written.
  std::optional<Path> directory = {};

  // The entry of `name`, added when there is none yet.
  ModuleReport& module(const std::string& name);
};

[[nodiscard]] std::string_view decision_name(ModuleDecision decision);

// The two files' texts.
[[nodiscard]] std::string run_report_json(const RunReport& report);
[[nodiscard]] std::string run_report_metrics(const RunReport& report);

// Writes both files into report.directory (made when missing), each whole,
// flushed and moved into place; nothing when there is no directory.
[[nodiscard]] Status write_run_report(const RunReport& report);

}  // namespace orvel
