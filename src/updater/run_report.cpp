/*
 * Turns a RunReport into the two report texts and writes them. run_report_json builds indented
 * JSON by hand with small append helpers that take a depth (two spaces per level) and leave commas
 * and line ends to the caller. run_report_metrics writes gauges in the text exposition format,
 * with label values escaped by label_value. write_run_report creates the directory, then writes
 * the JSON and then the metrics, and stops at the first failure. RunReport::module returns the
 * entry for a name, appending a new one at the end when the name is absent.
 */
#include "updater/run_report.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/file_tree.h"
#include "json/strict_json.h"
#include "json/text.h"
#include "signing/signing.h"
#include "updater/program.h"

namespace orvel {
namespace {

// Milliseconds are as fine as a phase's time means anything.
std::string seconds_text(double seconds) {
  std::array<char, 32> buffer{};
  // Negative values are clamped to 0 and printed with three fixed decimals, so 0.0125 becomes
  // "0.013" and 0.0004 becomes "0.000". A value too long for 32 characters gives the plain "0".
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::max(seconds, 0.0), std::chars_format::fixed, 3);
  if (error != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

void append_member(std::string& out, int depth, std::string_view key) {
  // Depth 3 gives six spaces, the indent of a module's members inside the modules array.
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  json::append_string(out, key);
  out += ": ";
}

void append_string_member(std::string& out, int depth, std::string_view key, std::string_view value) {
  append_member(out, depth, key);
  json::append_string(out, value);
}

// null for an empty text: "no error" reads better than "".
void append_text_or_null(std::string& out, int depth, std::string_view key, std::string_view value) {
  append_member(out, depth, key);
  if (value.empty()) {
    out += "null";
  } else {
    json::append_string(out, value);
  }
}

// The value goes in unquoted; callers pass numbers or true/false already formatted as JSON.
void append_raw_member(std::string& out, int depth, std::string_view key, std::string_view value) {
  append_member(out, depth, key);
  out += value;
}

void append_phases(std::string& out, const PhaseSeconds& seconds) {
  append_member(out, 3, "seconds");
  // The four phases sit on one line as a nested object, each formatted by seconds_text.
  out += "{\"download\": " + seconds_text(seconds.download) + ", \"verify\": " + seconds_text(seconds.verify) +
         ", \"extract\": " + seconds_text(seconds.extract) + ", \"install\": " + seconds_text(seconds.install) + "}";
}

void append_module(std::string& out, const ModuleReport& module) {
  // The module's braces are indented by four spaces by hand; run_report_json puts the ",\n"
  // between modules.
  out += "    {\n";
  append_string_member(out, 3, "name", module.name);
  out += ",\n";
  append_string_member(out, 3, "decision", decision_name(module.decision));
  out += ",\n";
  append_string_member(out, 3, "versionBefore", module.version_before);
  out += ",\n";
  append_string_member(out, 3, "versionAfter", module.version_after);
  out += ",\n";
  append_raw_member(out, 3, "bytesDownloaded", std::to_string(module.bytes_downloaded));
  out += ",\n";
  append_raw_member(out, 3, "cachedArchiveReused", module.cached_archive_reused ? "true" : "false");
  out += ",\n";
  append_phases(out, module.seconds);
  out += ",\n";
  append_text_or_null(out, 3, "error", module.error);
  out += "\n    }";
}

// A label value of the text format: backslash, quotation mark and line feed
// escaped; a text that is not UTF-8 keeps only its ASCII bytes readable.
std::string label_value(std::string_view text) {
  const bool utf8 = json::is_valid_utf8(text);
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      // With line feeds escaped, a value cannot end its sample line and begin a forged metric.
      out += "\\n";
    } else if (!utf8 && static_cast<unsigned char>(c) >= 0x80) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

void append_metric_head(std::string& out, std::string_view name, std::string_view help) {
  // Each family gets its HELP and TYPE lines once, ahead of its samples.
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" gauge\n");
}

}  // namespace

ModuleReport& RunReport::module(const std::string& name) {
  // Searches by name, projecting onto ModuleReport::name. A new entry is appended to the vector,
  // so a later call that adds an entry can invalidate references returned earlier.
  auto found = std::ranges::find(modules, name, &ModuleReport::name);
  if (found != modules.end()) return *found;
  return modules.emplace_back(ModuleReport{.name = name});
}

std::string_view decision_name(ModuleDecision decision) {
  switch (decision) {
    case ModuleDecision::Disabled:
      return "disabled";
    case ModuleDecision::UpToDate:
      return "up to date";
    case ModuleDecision::Installed:
      return "installed";
    case ModuleDecision::Failed:
      return "failed";
  }
  // Reached only for a value outside the four enumerators, which is reported as "failed".
  return "failed";
}

std::string run_report_json(const RunReport& report) {
  std::string out = "{\n";
  append_string_member(out, 1, "started", signing::format_utc_timestamp(report.started));
  out += ",\n";
  append_string_member(out, 1, "finished", signing::format_utc_timestamp(report.finished));
  out += ",\n";
  append_raw_member(out, 1, "exitCode", std::to_string(report.exit_code));
  out += ",\n";
  append_string_member(out, 1, "updaterVersion", kUpdaterVersion);
  out += ",\n";
  append_text_or_null(out, 1, "platform", report.platform);
  out += ",\n";
  append_text_or_null(out, 1, "error", report.error);
  out += ",\n";
  append_member(out, 1, "modules");
  // With no modules the array stays on the key's line as "[]"; otherwise each module goes on its
  // own lines and the bracket closes at two spaces.
  if (report.modules.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < report.modules.size(); ++i) {
      if (i > 0) out += ",\n";
      append_module(out, report.modules[i]);
    }
    out += "\n  ]";
  }
  out += "\n}\n";
  return out;
}

std::string run_report_metrics(const RunReport& report) {
  std::string out;
  append_metric_head(out, "orvel_updater_last_run_end_time_seconds",
                     "When the last run ended, in seconds since 1970 (UTC).");
  out += "orvel_updater_last_run_end_time_seconds " + std::to_string(report.finished) + "\n";
  append_metric_head(out, "orvel_updater_last_run_success", "1 when the last run ended with exit code 0, else 0.");
  out += "orvel_updater_last_run_success " + std::string(report.exit_code == 0 ? "1" : "0") + "\n";
  append_metric_head(out, "orvel_updater_last_run_duration_seconds", "How long the last run took, in seconds.");
  // A finished time earlier than started gives 0 rather than a negative duration; the sample
  // report gives 3.
  out += "orvel_updater_last_run_duration_seconds " +
         std::to_string(std::max<std::int64_t>(report.finished - report.started, 0)) + "\n";
  // With no modules, both per-module families are left out entirely, including their HELP and TYPE
  // lines.
  if (report.modules.empty()) return out;

  append_metric_head(out, "orvel_updater_module_version_info",
                     "The version of each module after the last run, as the label \"version\"; always 1.");
  for (const ModuleReport& module : report.modules) {
    // The gauge's value is fixed at 1; the version itself is carried in the label.
    out += "orvel_updater_module_version_info{module=\"" + label_value(module.name) + "\",version=\"" +
           label_value(module.version_after) + "\"} 1\n";
  }
  append_metric_head(out, "orvel_updater_module_failed",
                     "1 when the last run failed to bring the module to its required version, else 0.");
  for (const ModuleReport& module : report.modules) {
    out += "orvel_updater_module_failed{module=\"" + label_value(module.name) + "\"} " +
           (module.decision == ModuleDecision::Failed ? "1" : "0") + "\n";
  }
  return out;
}

Status write_run_report(const RunReport& report) {
  // With no directory, the call succeeds without touching the disk.
  if (!report.directory) return {};
  if (auto created = create_directory_with_parents(*report.directory); !created) return created;
  // The JSON is written first; if that write fails, the metrics file is not written at all.
  if (auto written = write_file_durably(*report.directory / std::string(kRunReportFileName), run_report_json(report));
      !written) {
    return written;
  }
  return write_file_durably(*report.directory / std::string(kMetricsFileName), run_report_metrics(report));
}

}  // namespace orvel
