/*
 * Checks both report texts of a sample run byte for byte, and checks that outside text can never
 * leave its JSON string or metric label. It also checks that write_run_report creates the missing
 * directories and writes exactly the texts the two functions return. The sample report covers all
 * four decisions, with figures chosen to show rounding, zero defaults and the difference between
 * an empty string and null.
 */
#include "updater/run_report.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

using testing::read_test_file;
using testing::TempDir;

// 2026-12-17T12:00:00Z and three seconds later.
constexpr std::int64_t kStarted = 1'797'508'800;

RunReport sample_report() {
  // Finishing three seconds after the start gives "12:00:03Z" in the JSON and a duration of 3 in
  // the metrics; exit code 1 makes the success gauge 0.
  RunReport report{.started = kStarted, .finished = kStarted + 3, .exit_code = 1, .platform = "linux_x64"};
  // The run's error and the failing module's error are separate fields, and both appear in the
  // JSON.
  report.error = "Update failed: Orvel_Server: Archive checksum mismatch: /opt/orvel/.staging/x.zip";
  // Orvel_Node's phase times show the millisecond rounding (0.0125 to 0.013, 0.0004 to 0.000).
  // Orvel_Server leaves its figures unset, so they print as zeros. Orvel_Tools's empty versions
  // print as "" rather than null, because only the error fields use null.
  report.modules = {
      {.name = "Orvel_Node",
       .decision = ModuleDecision::Installed,
       .version_before = "1.0.0",
       .version_after = "1.1.0",
       .bytes_downloaded = 1'500'706,
       .seconds = {.download = 0.25, .verify = 0.0125, .extract = 1.5, .install = 0.0004}},
      {.name = "Orvel_Server",
       .decision = ModuleDecision::Failed,
       .version_before = "1.0.0",
       .version_after = "1.0.0",
       .cached_archive_reused = true,
       .error = "Archive checksum mismatch: /opt/orvel/.staging/x.zip"},
      {.name = "Orvel_Tools", .decision = ModuleDecision::Disabled},
      {.name = "Orvel_Web", .decision = ModuleDecision::UpToDate, .version_before = "2.0", .version_after = "2.0"},
  };
  return report;
}

TEST(RunReportTest, JsonNamesEveryModuleWithItsFiguresAndTimes) {
  // "updaterVersion" comes from kUpdaterVersion rather than from the report, so this text changes
  // whenever that constant does.
  EXPECT_EQ(run_report_json(sample_report()),
            R"({
  "started": "2026-12-17T12:00:00Z",
  "finished": "2026-12-17T12:00:03Z",
  "exitCode": 1,
  "updaterVersion": "3.11.00",
  "platform": "linux_x64",
  "error": "Update failed: Orvel_Server: Archive checksum mismatch: /opt/orvel/.staging/x.zip",
  "modules": [
    {
      "name": "Orvel_Node",
      "decision": "installed",
      "versionBefore": "1.0.0",
      "versionAfter": "1.1.0",
      "bytesDownloaded": 1500706,
      "cachedArchiveReused": false,
      "seconds": {"download": 0.250, "verify": 0.013, "extract": 1.500, "install": 0.000},
      "error": null
    },
    {
      "name": "Orvel_Server",
      "decision": "failed",
      "versionBefore": "1.0.0",
      "versionAfter": "1.0.0",
      "bytesDownloaded": 0,
      "cachedArchiveReused": true,
      "seconds": {"download": 0.000, "verify": 0.000, "extract": 0.000, "install": 0.000},
      "error": "Archive checksum mismatch: /opt/orvel/.staging/x.zip"
    },
    {
      "name": "Orvel_Tools",
      "decision": "disabled",
      "versionBefore": "",
      "versionAfter": "",
      "bytesDownloaded": 0,
      "cachedArchiveReused": false,
      "seconds": {"download": 0.000, "verify": 0.000, "extract": 0.000, "install": 0.000},
      "error": null
    },
    {
      "name": "Orvel_Web",
      "decision": "up to date",
      "versionBefore": "2.0",
      "versionAfter": "2.0",
      "bytesDownloaded": 0,
      "cachedArchiveReused": false,
      "seconds": {"download": 0.000, "verify": 0.000, "extract": 0.000, "install": 0.000},
      "error": null
    }
  ]
}
)");
}

TEST(RunReportTest, MetricsAreOneGaugePerFigureWithModulesAsLabels) {
  // The end time is kStarted + 3 in plain seconds, and module samples follow the order of
  // report.modules.
  EXPECT_EQ(run_report_metrics(sample_report()),
            "# HELP orvel_updater_last_run_end_time_seconds When the last run ended, in seconds since 1970 (UTC).\n"
            "# TYPE orvel_updater_last_run_end_time_seconds gauge\n"
            "orvel_updater_last_run_end_time_seconds 1797508803\n"
            "# HELP orvel_updater_last_run_success 1 when the last run ended with exit code 0, else 0.\n"
            "# TYPE orvel_updater_last_run_success gauge\n"
            "orvel_updater_last_run_success 0\n"
            "# HELP orvel_updater_last_run_duration_seconds How long the last run took, in seconds.\n"
            "# TYPE orvel_updater_last_run_duration_seconds gauge\n"
            "orvel_updater_last_run_duration_seconds 3\n"
            "# HELP orvel_updater_module_version_info The version of each module after the last run, as the label "
            "\"version\"; always 1.\n"
            "# TYPE orvel_updater_module_version_info gauge\n"
            "orvel_updater_module_version_info{module=\"Orvel_Node\",version=\"1.1.0\"} 1\n"
            "orvel_updater_module_version_info{module=\"Orvel_Server\",version=\"1.0.0\"} 1\n"
            "orvel_updater_module_version_info{module=\"Orvel_Tools\",version=\"\"} 1\n"
            "orvel_updater_module_version_info{module=\"Orvel_Web\",version=\"2.0\"} 1\n"
            "# HELP orvel_updater_module_failed 1 when the last run failed to bring the module to its required "
            "version, else 0.\n"
            "# TYPE orvel_updater_module_failed gauge\n"
            "orvel_updater_module_failed{module=\"Orvel_Node\"} 0\n"
            "orvel_updater_module_failed{module=\"Orvel_Server\"} 1\n"
            "orvel_updater_module_failed{module=\"Orvel_Tools\"} 0\n"
            "orvel_updater_module_failed{module=\"Orvel_Web\"} 0\n");
}

// Texts from outside (a configured version, an error quoting a server) stay
// inside their string or label whatever they hold.
TEST(RunReportTest, TextsFromOutsideAreEscaped) {
  // Equal start and finish times and no platform, so "platform" must come out as null.
  RunReport report{.started = kStarted, .finished = kStarted, .exit_code = 1};
  report.error = "bad \"index\"\n\x1b[31mforged";
  report.modules = {{.name = "Orvel_Node",
                     .decision = ModuleDecision::Failed,
                     .version_after = "1.0\"} 1\nforged_metric{a=\"\\",
                     .error = "tab\there"},
                    {.name = "Orvel_Web", .decision = ModuleDecision::Disabled, .version_after = "\xff\xfe"}};
  const std::string json = run_report_json(report);
  EXPECT_NE(json.find(R"("error": "bad \"index\"\n\u001b[31mforged",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("versionAfter": "1.0\"} 1\nforged_metric{a=\"\\",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("error": "tab\there")"), std::string::npos) << json;
  // The first "platform" key in the text is the null one, so no quoted platform comes before it.
  EXPECT_EQ(json.find("\"platform\": null"), json.find("\"platform\""));

  const std::string metrics = run_report_metrics(report);
  // The expected label shows each escape: a quotation mark becomes \", a line feed becomes \n, and
  // a backslash becomes \\.
  EXPECT_NE(metrics.find("orvel_updater_module_version_info{module=\"Orvel_Node\",version=\"1.0\\\"} "
                         "1\\nforged_metric{a=\\\"\\\\\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("orvel_updater_module_version_info{module=\"Orvel_Web\",version=\"??\"} 1\n"),
            std::string::npos)
      << metrics;
  // No line of the metrics text starts with the forged metric name.
  EXPECT_EQ(metrics.find("\nforged_metric"), std::string::npos);
}

TEST(RunReportTest, WritesBothFilesIntoTheDirectoryItMakes) {
  TempDir dir;
  RunReport report = sample_report();
  // Neither "data" nor "logs" exists yet, so write_run_report has to create both levels.
  report.directory = dir / "data" / "logs";
  ASSERT_TRUE(write_run_report(report));
  EXPECT_EQ(read_test_file(dir / "data" / "logs" / "last-run.json"), run_report_json(report));
  EXPECT_EQ(read_test_file(dir / "data" / "logs" / "orvel_updater.prom"), run_report_metrics(report));

  // Without a directory the call still succeeds.
  report.directory.reset();
  EXPECT_TRUE(write_run_report(report));
}

}  // namespace
}  // namespace orvel
