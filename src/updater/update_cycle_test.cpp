/*
 * Drives whole update runs in-process against a scripted HTTPS release server, then checks what
 * each run leaves behind: log lines, console text, the installation tree, the saved configuration
 * and the run report. UpdateCycleTest builds on WholeRunTest. Its constructor serves the endpoint
 * and a default index, and configure writes the configuration the run loads. publish and
 * publish_entries serve an archive plus a manifest holding its SHA-256 at the address built from
 * version, platform and module. A test then calls run(), which marks the log so log() returns only
 * that run's lines. When the exit code and console error matter it calls run_program instead,
 * setting log_mark_ itself first.
 */
#include "updater/update_cycle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/transaction.h"
#include "testing/test_helpers.h"
#include "testing/zip_builder.h"
#include "updater/whole_run_test.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::describe_tree;
using testing::EnvCall;
using testing::kConfigUrlPath;
using testing::kIdentity;
using testing::lines_about;
using testing::logged;
using testing::read_test_file;
using testing::ScriptedResponse;
using testing::sha256_hex;
using testing::write_test_file;
using testing::ZipCompression;
using testing::ZipTestEntry;

// Appends `second` to the copy taken by value and returns it, so expected sequences can be built
// from kIdentity, per-module lines and kFinished without changing the shared constants.
std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Every successful run ends with these two lines: an empty INFO line, then the finish message.
const std::vector<std::string> kFinished = {"INFO ", "INFO Finished!"};

// A module whose new tree was promoted before the run stopped: live directory
// new, the old tree as the backup, the journal uncommitted.
void make_promoted(const fs::path& root, const std::string& module, const std::string& version) {
  // The live directory holds the new content, so a recovery that keeps the promoted tree leaves
  // app.txt reading "new <module>".
  write_test_file(root / module / "app.txt", "new " + module);
  // The transaction directory sits in the installation root beside the module, named after it; the
  // recovery test expects it gone afterwards.
  const fs::path transaction = root / (".orvel-update-" + module);
  write_test_file(transaction / "old" / "app.txt", "old " + module);
  // The journal holds the version and two flags in field order; keep them matching the promoted
  // but uncommitted state that the recovery test relies on.
  write_test_file(transaction / "transaction.json", journal_to_text({version, true, false}));
}

// A release server that answers the endpoint and an index of 1.2.0 for both
// modules; each test publishes the archives it needs.
class UpdateCycleTest : public testing::WholeRunTest<> {
 protected:
  // Every run finds the index address through this endpoint answer; a test that needs a failing
  // first attempt replaces it with respond_in_turn.
  UpdateCycleTest() {
    server_.respond(std::string(kConfigUrlPath), endpoint_reply());
    // Both modules are offered only at 1.2.0 on linux_x64, so "latest" resolves to 1.2.0 unless a
    // test serves another index.
    serve_index(R"({"1.2.0": {"linux_x64": {"Orvel_Node": "", "Orvel_Server": ""}}})");
  }

  // A later call for the same path replaces the earlier answer; the looping tests depend on this
  // to switch indexes between runs.
  void serve_index(std::string body) { server_.respond("/index.json", answer(200, std::move(body))); }

  // Fixes the platform to linux_x64 so it matches the index and the platform line in kIdentity;
  // the given map replaces the default modules.
  void configure(std::map<std::string, ModuleConfig> modules) {
    UpdaterConfig config = default_config();
    config.platform_arch = "linux_x64";
    config.modules = std::move(modules);
    // A fresh temporary directory has no configs directory yet.
    fs::create_directories(config_path_.parent_path());
    // On failure, ASSERT_TRUE leaves only this helper; the calling test goes on.
    ASSERT_TRUE(save_config(config_path_, config));
  }

  // The download layout the run is expected to request under the endpoint's /dl/ base. For
  // example, Orvel_Node at 1.2.0 gives /dl/1.2.0/linux_x64/Orvel_Node.zip.
  static std::string archive_address_path(const std::string& module, const std::string& version) {
    return "/dl/" + version + "/linux_x64/" + module + ".zip";
  }
  // The full address, as it appears in the HTTP error messages the run logs for a refused
  // manifest.
  std::string manifest_url(const std::string& module, const std::string& version) const {
    return server_.url(archive_address_path(module, version) + ".manifest.json");
  }

  // Serves an archive with the module's executable and its manifest.
  void publish(const std::string& module, const std::string& version) {
    // The 6000-byte entry is stored uncompressed, which keeps the archive above the 4096-byte
    // min_archive_bytes set in options_.
    publish_entries(module, version,
                    {ZipTestEntry(module, "#!/bin/sh\n"), ZipTestEntry("VERSION.txt", version),
                     ZipTestEntry("payload.bin", std::string(6000, 'p'), ZipCompression::Store)});
  }
  // Serves an archive of `entries` and its manifest.
  void publish_entries(const std::string& module, const std::string& version,
                       const std::vector<ZipTestEntry>& entries) {
    // Archives are kept under dir_/site, so the report test can compare bytesDownloaded with the
    // file's size.
    const Path file = dir_ / "site" / (module + "_" + version + ".zip");
    fs::create_directories(file.parent_path());
    testing::build_zip(file, entries);
    const std::string bytes = read_test_file(file);
    // The manifest hashes the exact bytes served, so verification passes unless a test overrides
    // one of the answers.
    server_.respond(archive_address_path(module, version), answer(200, bytes));
    server_.respond(archive_address_path(module, version) + ".manifest.json",
                    answer(200, "{\"zipSha256\": \"" + sha256_hex(bytes) + "\", \"version\": \"" + version + "\"}"));
  }

  [[nodiscard]] std::string config_text() const { return read_test_file(config_path_); }
  // The report is read from logs/last-run.json in the installation root.
  [[nodiscard]] nlohmann::json run_report() const {
    return nlohmann::json::parse(read_test_file(install_ / "logs" / "last-run.json"));
  }
};

// Disabled modules are skipped, yet the index is still fetched once. The first attempt's 503 costs
// one pause, and the second of the two allowed attempts succeeds.
TEST_F(UpdateCycleTest, AllModulesDisabledStillFetchesTheIndexAndFinishes) {
  configure({{"Orvel_Node", {false, "latest", ""}}, {"Orvel_Server", {false, "9.9.9", "1.0.0"}}});
  // The first attempt fails, so the run also shows the pause between attempts.
  server_.respond_in_turn(std::string(kConfigUrlPath), {answer(503), endpoint_reply()});
  // The text is compared afterwards to show that a run changing no module leaves the configuration
  // as it was.
  const std::string before = config_text();

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(log(), concat(concat(kIdentity, {"ERROR Failed to get package index, retrying",
                                             "ERROR HTTP status server error (503 Service Unavailable) for url (" +
                                                 server_.url(kConfigUrlPath) + ")",
                                             "INFO Orvel_Node | Not required, skipping!",
                                             "INFO Orvel_Server | Not required, skipping!"}),
                          kFinished));
  // The fault env records each sleep it is asked for: exactly one, the 3 seconds of
  // options_.index_retry_pause.
  EXPECT_EQ(env_.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(3)});
  // One index request even with nothing enabled, and no manifest request for a skipped module.
  EXPECT_EQ(server_.request_count("/index.json"), 1);
  EXPECT_EQ(server_.request_count(archive_address_path("Orvel_Node", "1.2.0") + ".manifest.json"), 0);
  EXPECT_EQ(config_text(), before);
  EXPECT_FALSE(fs::exists(install_ / "Orvel_Node"));
}

// Every decision in byte order of the names ("Zeta" before "orvel_extra"):
// a missing live directory is installed although currentVersion matches, an
// existing one with a matching version is left alone however stale, and a
// differing version is updated.
TEST_F(UpdateCycleTest, DecidesEveryModuleInByteOrderAndInstallsTheJobs) {
  // std::map orders its keys by byte value, so uppercase sorts first: Orvel_Node, Orvel_Server,
  // Zeta, orvel_extra. Decisions are logged in that order.
  configure({{"orvel_extra", {true, "1.1.0", "1.0.0"}},
             {"Zeta", {false, "latest", ""}},
             {"Orvel_Server", {true, "latest", "1.2.0"}},
             {"Orvel_Node", {true, "1.2.0", "1.2.0"}}});
  // Orvel_Server's directory exists and its currentVersion equals "latest", so it counts as up to
  // date whatever it holds.
  write_test_file(install_ / "Orvel_Server" / "stale.txt", "whatever is there");
  // orvel_extra exists at 1.0.0 while 1.1.0 is required; this file must be gone after the update
  // replaces the tree.
  write_test_file(install_ / "orvel_extra" / "old.txt", "1.0.0");
  publish("Orvel_Node", "1.2.0");
  publish("orvel_extra", "1.1.0");

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  // Each enabled module's decision opens with two empty INFO lines; a disabled module gets only
  // its skip line.
  const std::vector<std::string> decisions =
      concat(kIdentity, {"INFO ", "INFO ", "INFO Orvel_Node | Current version: 1.2.0 | Required version: 1.2.0",
                         "WARN Orvel_Node | Does not exist! Updating to version: 1.2.0!", "INFO ", "INFO ",
                         "INFO Orvel_Server | Current version: 1.2.0 | Required version: 1.2.0",
                         "INFO Orvel_Server | Up to date! Version: 1.2.0!", "INFO Zeta | Not required, skipping!",
                         "INFO ", "INFO ", "INFO orvel_extra | Current version: 1.0.0 | Required version: 1.1.0",
                         "WARN orvel_extra | Not the required version! Updating to version: 1.1.0!"});
  const std::vector<std::string> messages = log();
  ASSERT_GE(messages.size(), decisions.size() + kFinished.size());
  // Only the decision prefix and the last two lines are compared exactly. The lines between are
  // checked per module through lines_about, without fixing their order across modules.
  EXPECT_EQ(std::vector(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(decisions.size())), decisions);
  EXPECT_EQ(std::vector(messages.end() - 2, messages.end()), kFinished);
  // The last four lines about each installed module must be the pipeline's closing steps, in this
  // order.
  for (const std::string module : {"Orvel_Node", "orvel_extra"}) {
    const std::vector<std::string> about = lines_about(messages, module);
    EXPECT_EQ(
        std::vector(about.end() - 4, about.end()),
        (std::vector<std::string>{"INFO " + module + " | Downloaded and verified!", "INFO " + module + " | Unzipping!",
                                  "INFO " + module + " | Installing!", "INFO " + module + " | Updated!"}));
  }
  EXPECT_EQ(read_test_file(install_ / "Orvel_Node" / "VERSION.txt"), "1.2.0");
  EXPECT_EQ(read_test_file(install_ / "orvel_extra" / "VERSION.txt"), "1.1.0");
  EXPECT_FALSE(fs::exists(install_ / "orvel_extra" / "old.txt"));
  // Orvel_Server was left alone: its tree still holds only the stale file.
  EXPECT_EQ(describe_tree(install_ / "Orvel_Server"), "stale.txt=whatever is there\n");
  // The installed version is saved as orvel_extra's currentVersion. The searched text also pins
  // the field order and the six-space indentation of the saved JSON.
  EXPECT_NE(config_text().find("\"orvel_extra\": {\n      \"enabled\": true,\n      \"requiredVersion\": "
                               "\"1.1.0\",\n      \"currentVersion\": \"1.1.0\""),
            std::string::npos)
      << config_text();
  // A module decided up to date causes no manifest request.
  EXPECT_EQ(server_.request_count(archive_address_path("Orvel_Server", "1.2.0") + ".manifest.json"), 0);
}

// Decision errors are not logged when they arise: each reaches the log only
// inside the one "Update failed: …" line, before the pipeline's failures,
// and the other modules are still decided (a disabled one unchecked,
// whatever its name).
TEST_F(UpdateCycleTest, DecisionErrorsJoinThePipelineFailuresInOneFlatMessage) {
  // refused_manifests names modules whose manifest answers 403; error is the joined message, and
  // decision_lines are the lines expected between the identity lines and that message.
  struct Case {
    const char* name;
    std::map<std::string, ModuleConfig> modules;
    std::string index;
    std::vector<std::string> refused_manifests;
    std::string error;
    std::vector<std::string> decision_lines;
  };
  // The joined message prefixes each failure with "Name: ", while the per-module ERROR line uses
  // "Name | ". The substr calls therefore drop 12 bytes for "Orvel_Node: " and 14 for
  // "Orvel_Server: ".
  const std::string node_refused =
      "Orvel_Node: HTTP status client error (403 Forbidden) for url (" + manifest_url("Orvel_Node", "1.2.0") + ")";
  const std::string server_refused =
      "Orvel_Server: HTTP status client error (403 Forbidden) for url (" + manifest_url("Orvel_Server", "1.2.0") + ")";
  // Case one: Orvel_Node is offered only on win32_x64 and fails, yet Orvel_Server is still
  // decided. Case two: "zz off" is disabled and goes unchecked. Case three: "bad name" sorts last
  // but its error comes first in the message.
  const Case cases[] = {
      {"latest without a candidate",
       {{"Orvel_Node", {true, "latest", "1.0.0"}}, {"Orvel_Server", {true, "latest", "1.2.0"}}},
       R"({"1.2.0": {"linux_x64": {"Orvel_Server": ""}, "win32_x64": {"Orvel_Node": ""}}})",
       {},
       "Update failed: Orvel_Node | No module for version latest on linux_x64",
       {"INFO ", "INFO ", "INFO ", "INFO ", "INFO Orvel_Server | Current version: 1.2.0 | Required version: 1.2.0",
        "INFO Orvel_Server | Up to date! Version: 1.2.0!"}},
      {"invalid module name",
       {{"Orvel_Server", {true, "latest", "1.2.0"}}, {"bad name", {true, "1.2.0", ""}}, {"zz off", {false, "", ""}}},
       R"({"1.2.0": {"linux_x64": {"Orvel_Server": ""}}})",
       {},
       "Update failed: Invalid path component: bad name",
       {"INFO ", "INFO ", "INFO Orvel_Server | Current version: 1.2.0 | Required version: 1.2.0",
        "INFO Orvel_Server | Up to date! Version: 1.2.0!", "INFO zz off | Not required, skipping!"}},
      {"decision error beside two pipeline failures",
       {{"Orvel_Node", {true, "latest", ""}}, {"Orvel_Server", {true, "1.2.0", "1.0.0"}}, {"bad name", {}}},
       R"({"1.2.0": {"linux_x64": {"Orvel_Node": "", "Orvel_Server": ""}}})",
       {"Orvel_Node", "Orvel_Server"},
       "Update failed: Invalid path component: bad name; " + node_refused + "; " + server_refused,
       {"INFO ", "INFO ", "INFO Orvel_Node | Current version:  | Required version: 1.2.0",
        "WARN Orvel_Node | Does not exist! Updating to version: 1.2.0!", "INFO ", "INFO ",
        "INFO Orvel_Server | Current version: 1.0.0 | Required version: 1.2.0",
        "WARN Orvel_Server | Does not exist! Updating to version: 1.2.0!",
        "ERROR Orvel_Node | " + node_refused.substr(12), "ERROR Orvel_Server | " + server_refused.substr(14)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without Orvel_Server's directory, and it is recreated only when the case
    // marks Orvel_Server up to date. So the third case finds it missing and tries to install it.
    fs::remove_all(install_ / "Orvel_Server");
    configure(c.modules);
    // Any file makes the directory exist; its content does not matter to the decision.
    if (c.modules.at("Orvel_Server").currentVersion == "1.2.0") write_test_file(install_ / "Orvel_Server" / "a", "");
    serve_index(c.index);
    for (const std::string& module : c.refused_manifests) {
      server_.respond(archive_address_path(module, "1.2.0") + ".manifest.json", answer(403));
    }
    // run_program bypasses run(), so the mark is set here to keep log() to this case's lines.
    log_mark_ = logged(log_path_).size();
    // console_err accumulates over the cases, so only the part this run wrote is compared.
    const std::size_t err_before = env_.console_err().size();

    // Any failure makes the run exit with 1 and print the joined message once, prefixed with the
    // program's name.
    EXPECT_EQ(run_program(options_), 1);
    EXPECT_EQ(env_.console_err().substr(err_before), "Orvel_Updater | " + c.error + "\n");
    EXPECT_EQ(log(), concat(concat(kIdentity, c.decision_lines), {"ERROR " + c.error}));
  }
}

// The names in `directory`, sorted.
std::vector<std::string> entry_names(const fs::path& directory) {
  // directory_iterator yields entries in no fixed order; sorting the strings compares bytes, so
  // uppercase names come first.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The updater's own entries share the installation root with the modules: a
// module named like one of them (in any letter case, as Windows compares
// names) fails its decision, and the run goes on without touching them.
TEST_F(UpdateCycleTest, ModuleNamedLikeAnEntryOfTheUpdaterFailsAndOthersStillInstall) {
  // The list mixes letter cases and an .exe suffix to show that matching ignores case. It also
  // includes a transaction-style name whose module does not exist.
  const std::string reserved_names[] = {
      "configs",       "CONFIGS",           "logs", ".staging", ".orvel-update-x", "README.TXT", ".orvel-updater.lock",
      "Orvel_Updater", "orvel_updater.exe",
  };
  publish("Orvel_Node", "1.2.0");
  for (const std::string& name : reserved_names) {
    SCOPED_TRACE(name);
    // Removing Orvel_Node each time makes every iteration install it afresh and reach "Updated!".
    fs::remove_all(install_ / "Orvel_Node");
    configure({{name, {true, "1.2.0", "1.0.0"}}, {"Orvel_Node", {true, "1.2.0", ""}}});
    // The index does offer the reserved name, so the failure comes from the name check and not
    // from a missing module.
    serve_index(R"({"1.2.0": {"linux_x64": {"Orvel_Node": "", ")" + name + R"(": ""}}})");
    // Its archive is published too; the zero request count below shows it is never downloaded.
    publish(name, "1.2.0");
    log_mark_ = logged(log_path_).size();
    const std::size_t err_before = env_.console_err().size();

    EXPECT_EQ(run_program(options_), 1);
    const std::string error = "Update failed: " + name + " | Module name is reserved by the updater";
    EXPECT_EQ(env_.console_err().substr(err_before), "Orvel_Updater | " + error + "\n");
    const std::vector<std::string> messages = log();
    ASSERT_GT(messages.size(), kIdentity.size());
    EXPECT_EQ(messages.back(), "ERROR " + error);
    // For a name like Orvel_Updater, lines_about can match the identity lines. The search
    // therefore starts after them, where the single error line must be the only match.
    const std::vector<std::string> after_identity(messages.begin() + static_cast<std::ptrdiff_t>(kIdentity.size()),
                                                  messages.end());
    EXPECT_EQ(lines_about(after_identity, name), std::vector<std::string>{"ERROR " + error});
    EXPECT_EQ(lines_about(messages, "Orvel_Node").back(), "INFO Orvel_Node | Updated!");
    EXPECT_EQ(read_test_file(install_ / "Orvel_Node" / "VERSION.txt"), "1.2.0");
    EXPECT_EQ(server_.request_count(archive_address_path(name, "1.2.0")), 0);

    // The root keeps exactly the updater's entries and the module: README.txt keeps its own
    // spelling even when README.TXT was configured, and no executable is listed because the test
    // never writes one.
    EXPECT_EQ(entry_names(install_), (std::vector<std::string>{".orvel-updater.lock", ".staging", "Orvel_Node",
                                                               "README.txt", "configs", "logs"}));
    EXPECT_EQ(read_test_file(install_ / "README.txt"), "Visit: https://docs.orvel.example/updater");
    EXPECT_TRUE(fs::is_regular_file(install_ / ".orvel-updater.lock"));
    EXPECT_TRUE(fs::is_empty(install_ / ".staging"));
    EXPECT_EQ(entry_names(install_ / "configs"), std::vector<std::string>{"Orvel_Updater_Config.json"});
    // The reserved module's recorded version stays 1.0.0.
    EXPECT_NE(config_text().find("\"currentVersion\": \"1.0.0\""), std::string::npos) << config_text();
    EXPECT_EQ(entry_names(install_ / "logs"),
              (std::vector<std::string>{"Orvel_Updater_Log.txt", "last-run.json", "orvel_updater.prom"}));
  }
}

// Has the shape of a complete log line reporting another module's update; the tests put it after a
// line break to see whether it could ever appear as a line of its own.
const std::string kForgedLine = "[2025-01-01T00:00:00.000] [INFO] Orvel_Updater - Orvel_Server | Updated!";

// Whether a raw line of the log starts like the forged one.
bool log_has_forged_line(const Path& log_path) {
  // Checks the raw file rather than parsed messages: a forged line counts if it opens the file or
  // follows any newline.
  const std::string text = read_test_file(log_path);
  return text.starts_with(kForgedLine) || text.find("\n" + kForgedLine) != std::string::npos;
}

// An archive from the server names its entries: a name carrying a line break
// and a time stamp is refused, and reaches the log and the console as one
// escaped text, never as a line that reads as another module's update.
TEST_F(UpdateCycleTest, EntryNameWithAForgedLogLineIsLoggedEscaped) {
  configure({{"Orvel_Node", {true, "1.2.0", ""}}});
  // The leading "../" makes the entry escape the destination, so extraction refuses it, and the
  // refusal quotes the name with its line break.
  const std::string forged_name = "../x\n" + kForgedLine;
  publish_entries("Orvel_Node", "1.2.0",
                  {ZipTestEntry("Orvel_Node", "#!/bin/sh\n"), ZipTestEntry(forged_name, "x"),
                   ZipTestEntry("payload.bin", std::string(6000, 'p'), ZipCompression::Store)});

  EXPECT_EQ(run_program(options_), 1);
  // A raw string, so the expected text holds a backslash and an n where the name had a line break.
  const std::string escaped_name = R"(../x\n)" + kForgedLine;
  const std::string refusal = "Zip entry escapes destination directory: " + escaped_name;
  EXPECT_FALSE(log_has_forged_line(log_path_)) << read_test_file(log_path_);
  const std::vector<std::string> messages = log();
  // No parsed message may read as Orvel_Server's update.
  EXPECT_EQ(std::ranges::find(messages, "INFO Orvel_Server | Updated!"), messages.end())
      << testing::describe_messages(messages);
  EXPECT_NE(std::ranges::find(messages, "ERROR Orvel_Node | " + refusal), messages.end())
      << testing::describe_messages(messages);
  // The final message joins the module and its error with a colon; the per-module line above uses
  // a bar.
  EXPECT_EQ(messages.back(), "ERROR Update failed: Orvel_Node: " + refusal);
  EXPECT_EQ(env_.console_err(), "Orvel_Updater | Update failed: Orvel_Node: " + refusal + "\n");
  EXPECT_EQ(env_.console_out().find("\n" + kForgedLine), std::string::npos);
  // The refused archive installs nothing, either in the module's place or at the escaped path.
  EXPECT_FALSE(fs::exists(install_ / "Orvel_Node"));
  EXPECT_FALSE(fs::exists(install_ / "x"));
}

// A version is the index server's text: in messages it is cut to 512 bytes,
// and a forged line inside it is escaped like any other.
TEST_F(UpdateCycleTest, VersionsFromTheIndexAreCutAndEscapedInMessages) {
  // Appended after a cut text.
  const std::string ellipsis = "\xE2\x80\xA6";
  // Valid, but far longer than any message needs: the module is up to date.
  const std::string long_version = "1." + std::string(598, '7');
  configure({{"Orvel_Node", {true, "latest", long_version}}});
  write_test_file(install_ / "Orvel_Node" / "app.txt", "installed");
  // The only version offered, so "latest" resolves to it and equals currentVersion.
  serve_index(R"({")" + long_version + R"(": {"linux_x64": {"Orvel_Node": ""}}})");

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  const std::string shown = long_version.substr(0, 512) + ellipsis;
  EXPECT_EQ(lines_about(log(), "Orvel_Node"),
            (std::vector<std::string>{"INFO Orvel_Node | Current version: " + shown + " | Required version: " + shown,
                                      "INFO Orvel_Node | Up to date! Version: " + shown + "!"}));

  // Invalid, and the error quoting it is cut: the line break inside survives
  // the cut and is escaped.
  const std::string forged_version = "9\n" + kForgedLine + std::string(600, '9');
  configure({{"Orvel_Node", {true, "latest", "1.0.0"}}});
  // Inside the raw string the JSON carries a \n escape, so the parsed version holds a real line
  // break and is no valid path component.
  serve_index(R"({"9\n)" + kForgedLine + std::string(600, '9') + R"(": {"linux_x64": {"Orvel_Node": ""}}})");
  log_mark_ = logged(log_path_).size();

  EXPECT_EQ(run_program(options_), 1);
  const std::string quoted = "Invalid path component: " + forged_version;
  // The 512-byte cut is taken before escaping. quoted.find(kForgedLine) is 26, the length of
  // "Invalid path component: 9\n", so 512 − 26 − the forged line's length nines stay before the
  // ellipsis.
  const std::string cut = R"(Invalid path component: 9\n)" + kForgedLine +
                          std::string(512 - quoted.find(kForgedLine) - kForgedLine.size(), '9') + ellipsis;
  // Only the identity, the two empty lines of the failing decision and the joined error appear;
  // the decision error gets no line of its own.
  EXPECT_EQ(log(), concat(kIdentity, {"INFO ", "INFO ", "ERROR Update failed: " + cut}));
  EXPECT_EQ(env_.console_err(), "Orvel_Updater | Update failed: " + cut + "\n");
  EXPECT_FALSE(log_has_forged_line(log_path_)) << read_test_file(log_path_);
}

// A transaction left with its new tree live is finished before the decisions:
// its version is recorded (only for a module the configuration lists), the
// archive the killed run had installed from leaves the cache, so does the
// temporary file of a configuration save it was killed in, and the run after
// it has nothing left to recover.
TEST_F(UpdateCycleTest, RecoveredInstallationIsRecordedFinishedAndReportedOnce) {
  configure({{"Orvel_Node", {true, "1.2.0", "1.0.0"}}, {"Orvel_Server", {false, "latest", ""}}});
  make_promoted(install_, "Orvel_Node", "1.2.0");
  // Extra_Tool is missing from the configuration, so it is recovered but its version is recorded
  // nowhere.
  make_promoted(install_, "Extra_Tool", "5");
  // Named by module, platform and version; recovery must delete it.
  const fs::path cached = install_ / ".staging" / "Orvel_Node_linux_x64_1.2.0.zip";
  write_test_file(cached, "the archive the killed run installed");
  // A temporary name beside the configuration, holding truncated JSON, as an interrupted save
  // leaves; the run must remove it.
  const fs::path half_saved = config_path_.parent_path() / ".tmpQ1w2E3";
  write_test_file(half_saved, "{\n  \"platform_arch\": ");

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  std::vector<std::string> messages = log();
  ASSERT_GE(messages.size(), 2u);
  // Reported in listing order, which the file system chooses.
  std::sort(messages.begin(), messages.begin() + 2);
  EXPECT_EQ(
      messages,
      concat(concat({"INFO Extra_Tool | Recovered completed installation",
                     "INFO Orvel_Node | Recovered completed installation"},
                    kIdentity),
             concat({"INFO ", "INFO ", "INFO Orvel_Node | Current version: 1.2.0 | Required version: 1.2.0",
                     "INFO Orvel_Node | Up to date! Version: 1.2.0!", "INFO Orvel_Server | Not required, skipping!"},
                    kFinished)));
  EXPECT_NE(config_text().find("\"currentVersion\": \"1.2.0\""), std::string::npos) << config_text();
  EXPECT_EQ(config_text().find("Extra_Tool"), std::string::npos);
  EXPECT_FALSE(fs::exists(install_ / ".orvel-update-Orvel_Node"));
  EXPECT_FALSE(fs::exists(install_ / ".orvel-update-Extra_Tool"));
  EXPECT_EQ(describe_tree(install_ / "Orvel_Node"), "app.txt=new Orvel_Node\n");
  // After recovery Orvel_Node is up to date, so no manifest is requested.
  EXPECT_EQ(server_.request_count(archive_address_path("Orvel_Node", "1.2.0") + ".manifest.json"), 0);
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_FALSE(fs::exists(half_saved));

  const std::string recorded = config_text();
  // A second run starts straight with the identity line, which means no recovery is reported, and
  // it leaves the configuration unchanged.
  outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(log().front(), kIdentity.front());
  EXPECT_EQ(config_text(), recorded);
}

// A wrong field type stops the run before any request. The error quotes the parser's position, and
// the file stays byte for byte as it was.
TEST_F(UpdateCycleTest, BrokenConfigurationEndsTheRunAndStaysUntouched) {
  fs::create_directories(config_path_.parent_path());
  const std::string broken = "{\"modules\": {\"Orvel_Node\": {\"enabled\": \"yes\"}}}";
  write_test_file(config_path_, broken);

  auto outcome = run();
  ASSERT_FALSE(outcome);
  // The column points at the string value; the message tells the operator to repair the file or
  // delete it.
  const std::string expected = "Cannot load config " + config_path_.string() +
                               "; preserving it: invalid type: string \"yes\", expected a boolean at line 1 column "
                               "44. Fix the file, or delete it to use defaults";
  EXPECT_EQ(outcome.error().text(), expected);
  EXPECT_EQ(log(), std::vector<std::string>{"ERROR " + expected});
  EXPECT_EQ(read_test_file(config_path_), broken);
  EXPECT_EQ(server_.request_count(std::string(kConfigUrlPath)), 0);
  // The report still tells what is known: the run, its failure, no module.
  const nlohmann::json report = run_report();
  EXPECT_EQ(report.at("exitCode"), 1);
  EXPECT_EQ(report.at("error"), expected);
  // No platform is known, because the configuration never loaded.
  EXPECT_EQ(report.at("platform"), nullptr);
  EXPECT_EQ(report.at("modules"), nlohmann::json::array());
}

// What a fleet reads after each run: every configured module with its
// decision, versions and figures, and the metrics derived from them.
TEST_F(UpdateCycleTest, RunReportTellsWhatEachModuleGot) {
  // Orvel_Node moves from 1.1.0 to "latest" 1.2.0, Orvel_Server is up to date, Orvel_Web's
  // manifest answers 500 and Zeta is disabled.
  configure({{"Orvel_Node", {true, "latest", "1.1.0"}},
             {"Orvel_Server", {true, "1.2.0", "1.2.0"}},
             {"Orvel_Web", {true, "1.2.0", "1.0.0"}},
             {"Zeta", {false, "latest", "0.9"}}});
  serve_index(R"({"1.2.0": {"linux_x64": {"Orvel_Node": "", "Orvel_Server": "", "Orvel_Web": ""}}})");
  for (const std::string module : {"Orvel_Node", "Orvel_Server", "Orvel_Web"}) {
    // Every enabled module has a directory, so each decision rests on versions rather than on a
    // missing tree.
    write_test_file(install_ / module / "VERSION.txt", "old");
  }
  publish("Orvel_Node", "1.2.0");
  server_.respond(archive_address_path("Orvel_Web", "1.2.0") + ".manifest.json", answer(500));
  // What a run killed while writing its report leaves behind.
  write_test_file(install_ / "logs" / ".tmpAbC123", "{\n  \"started\": ");

  ASSERT_FALSE(run());
  // The run removes the temporary report file a killed run left.
  EXPECT_FALSE(fs::exists(install_ / "logs" / ".tmpAbC123"));
  const nlohmann::json report = run_report();
  EXPECT_EQ(report.at("exitCode"), 1);
  EXPECT_EQ(report.at("updaterVersion"), "3.11.00");
  EXPECT_EQ(report.at("platform"), "linux_x64");
  EXPECT_TRUE(report.at("error").get<std::string>().starts_with("Update failed: Orvel_Web: ")) << report.dump(2);
  EXPECT_LE(report.at("started").get<std::string>(), report.at("finished").get<std::string>());

  const nlohmann::json& modules = report.at("modules");
  // Four entries in the configuration's byte order, the disabled module included.
  ASSERT_EQ(modules.size(), 4u) << report.dump(2);
  const auto archive_size = fs::file_size(dir_ / "site" / "Orvel_Node_1.2.0.zip");
  const nlohmann::json& node = modules[0];
  EXPECT_EQ(node.at("name"), "Orvel_Node");
  EXPECT_EQ(node.at("decision"), "installed");
  EXPECT_EQ(node.at("versionBefore"), "1.1.0");
  EXPECT_EQ(node.at("versionAfter"), "1.2.0");
  // The bytes counted equal the archive served for Orvel_Node, and no cached copy existed to
  // reuse.
  EXPECT_EQ(node.at("bytesDownloaded"), archive_size);
  EXPECT_EQ(node.at("cachedArchiveReused"), false);
  EXPECT_EQ(node.at("error"), nullptr);
  for (const char* phase : {"download", "verify", "extract", "install"}) {
    EXPECT_GE(node.at("seconds").at(phase).get<double>(), 0.0) << phase;
  }
  EXPECT_EQ(modules[1].at("decision"), "up to date");
  EXPECT_EQ(modules[1].at("versionAfter"), "1.2.0");
  const nlohmann::json& web = modules[2];
  EXPECT_EQ(web.at("decision"), "failed");
  EXPECT_EQ(web.at("versionBefore"), "1.0.0");
  // A failed module keeps its old version as versionAfter.
  EXPECT_EQ(web.at("versionAfter"), "1.0.0");
  EXPECT_EQ(web.at("bytesDownloaded"), 0);
  // The report's top-level error is the module's error behind the "Update failed: Orvel_Web: "
  // prefix.
  EXPECT_EQ("Update failed: Orvel_Web: " + web.at("error").get<std::string>(), report.at("error"));
  EXPECT_EQ(modules[3].at("name"), "Zeta");
  EXPECT_EQ(modules[3].at("decision"), "disabled");

  const std::string metrics = read_test_file(install_ / "logs" / "orvel_updater.prom");
  // Each line is searched between newlines, so a metric whose name or labels merely start the same
  // cannot match.
  for (const std::string line : {"orvel_updater_last_run_success 0",
                                 "orvel_updater_module_version_info{module=\"Orvel_Node\",version=\"1.2.0\"} 1",
                                 "orvel_updater_module_failed{module=\"Orvel_Node\"} 0",
                                 "orvel_updater_module_failed{module=\"Orvel_Web\"} 1"}) {
    EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics;
  }

  // Everything up to date: a good run, and the archive's bytes are not
  // counted again.
  server_.respond(archive_address_path("Orvel_Web", "1.2.0") + ".manifest.json", answer(404));
  // The first run saved Orvel_Node's currentVersion as 1.2.0; here the configuration is rewritten
  // with the two modules already up to date.
  configure({{"Orvel_Node", {true, "latest", "1.2.0"}}, {"Orvel_Server", {true, "1.2.0", "1.2.0"}}});
  ASSERT_TRUE(run());
  const nlohmann::json again = run_report();
  EXPECT_EQ(again.at("exitCode"), 0);
  EXPECT_EQ(again.at("error"), nullptr);
  for (const nlohmann::json& module : again.at("modules")) {
    EXPECT_EQ(module.at("decision"), "up to date") << module.dump();
    // Nothing is downloaded again, so each module counts zero bytes.
    EXPECT_EQ(module.at("bytesDownloaded"), 0);
  }
  EXPECT_NE(read_test_file(install_ / "logs" / "orvel_updater.prom").find("\norvel_updater_last_run_success 1\n"),
            std::string::npos);
}

// A leftover .downloading file that cannot be deleted yields one warning before the identity
// lines, and the run still succeeds.
TEST_F(UpdateCycleTest, AbandonedDownloadThatCannotBeRemovedIsOnlyAWarning) {
  configure({{"Orvel_Node", {false, "latest", ""}}});
  const Path abandoned = install_ / ".staging" / "Orvel_Node_linux_x64_1.2.0.zip.downloading";
  write_test_file(abandoned, "half");
  // Makes RemoveFile fail with this error for the path matching the last argument.
  env_.fail_call(EnvCall::RemoveFile, Error(ErrorKind::PermissionDenied, "Permission denied (os error 13)", 13),
                 ".zip.downloading");

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(log(),
            concat(concat({"WARN Could not clean abandoned downloads: Permission denied (os error 13)"}, kIdentity),
                   concat({"INFO Orvel_Node | Not required, skipping!"}, kFinished)));
  // The file is left as it was.
  EXPECT_EQ(read_test_file(abandoned), "half");
}

}  // namespace
}  // namespace orvel
