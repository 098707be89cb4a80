/*
 * Tests the two halves of start-up recovery: the scan of the installation root for transaction
 * directories, and the recording of what it found into the configuration and the log.
 * make_promoted builds a module whose new tree is live, with the old tree and journal in its
 * transaction directory. The scan tests check which names are picked up, the listing order, and
 * that a bad entry stops the scan with the tree untouched. The RecordRecovered fixture opens a log
 * under the same root, scans, then checks the saved configuration, the removed transaction
 * directories and the exact log lines, including a failed finish and a failed save.
 */
#include "updater/recovery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"
#include "testing/test_helpers.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::describe_tree;
using testing::FaultEnv;
using testing::logged;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

// A module whose new tree was promoted before the run stopped: the live
// directory holds it, the old tree waits as the backup, the journal is
// uncommitted. Recovery reports it as completed.
void make_promoted(const fs::path& root, const std::string& module, const std::string& version) {
  // The live directory already holds the new tree.
  write_test_file(root / module / "app.txt", "new " + module);
  const fs::path transaction = root / (".orvel-update-" + module);
  // The previous tree sits under "old" inside the transaction directory.
  write_test_file(transaction / "old" / "app.txt", "old " + module);
  // The journal carries the version that recovery reports back.
  write_test_file(transaction / "transaction.json", journal_to_text({version, true, false}));
}

// ---------------------------------------------------------------------------
// The scan.

TEST(RecoveryScan, RecoversEveryTransactionDirectoryAndSkipsOtherNames) {
  TempDir root;
  make_promoted(root.path(), "Orvel_Node", "1.5.0");
  // A suffix with a hyphen and a dot is still a valid module name, and the version can be any
  // string.
  make_promoted(root.path(), "Custom-mod.x", "7");
  // Staged but never journalled: removed, nothing to report.
  write_test_file(root / ".orvel-update-Orvel_Server" / "new" / "app.txt", "half extracted");
  // Not transaction directories: wrong case, 13 bytes, no hyphen after the
  // prefix word, and a name that is not valid UTF-8 (whose suffix would
  // otherwise stop the run as an invalid path component).
  const std::vector<std::string> bystanders = {".Orvel-Update-Orvel_Node", ".orvel-update", ".orvel-updateX",
                                               ".orvel-update-\xff\xfe", "Orvel_Server"};
  // Each bystander gets a file that must survive the scan unchanged.
  for (const std::string& name : bystanders) write_test_file(root / name / "keep.txt", "untouched");

  auto recovered = recover_interrupted_installations(root.path());
  ASSERT_TRUE(recovered) << recovered.error().text();

  // The expected order is read back with directory_iterator rather than sorted, so the test
  // requires the scan to keep the listing order.
  std::vector<std::string> listing_order;
  for (const auto& entry : fs::directory_iterator(root.path())) {
    const std::string name = entry.path().filename().string();
    if (name == ".orvel-update-Orvel_Node" || name == ".orvel-update-Custom-mod.x") listing_order.push_back(name);
  }
  ASSERT_EQ(recovered->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const RecoveredInstall& install = (*recovered)[i];
    // The module name is exactly what follows the prefix in the directory name.
    EXPECT_EQ(".orvel-update-" + install.module, listing_order[i]);
    EXPECT_EQ(install.version, install.module == "Orvel_Node" ? "1.5.0" : "7");
    EXPECT_EQ(install.installation.live(), root / install.module);
    // Completed installations are reported, not yet changed.
    EXPECT_TRUE(fs::exists(install.installation.journal()));
  }
  // A transaction with no journal is removed during the scan itself, not reported.
  EXPECT_FALSE(fs::exists(root / ".orvel-update-Orvel_Server"));
  for (const std::string& name : bystanders) EXPECT_EQ(read_test_file(root / name / "keep.txt"), "untouched");
}

// Each case must fail with the exact message and leave the tree byte for byte as it was, compared
// through describe_tree before and after.
TEST(RecoveryScan, StopsTheRunAtTheFirstBadTransactionDirectory) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& root);
    std::string (*message)(const fs::path& root);
  };
  const Case cases[] = {
      {"empty suffix", [](const fs::path& root) { fs::create_directory(root / ".orvel-update-"); },
       [](const fs::path&) { return std::string("Invalid path component: "); }},
      {"invalid suffix", [](const fs::path& root) { fs::create_directory(root / ".orvel-update-a b"); },
       [](const fs::path&) { return std::string("Invalid path component: a b"); }},
      {"plain file named like a transaction directory",
       [](const fs::path& root) { write_test_file(root / ".orvel-update-Orvel_Node", "not a directory"); },
       [](const fs::path& root) {
         return "Expected a directory, refusing to replace " + (root / ".orvel-update-Orvel_Node").string();
       }},
      {"state that needs a person",
       [](const fs::path& root) {
         // A journal with these flags cannot be completed automatically; both the live path and
         // the transaction directory are kept and named in the error.
         write_test_file(root / ".orvel-update-Orvel_Node" / "transaction.json", journal_to_text({"2", true, true}));
       },
       [](const fs::path& root) {
         return "Recovery required; preserving " + (root / "Orvel_Node").string() + " and " +
                (root / ".orvel-update-Orvel_Node").string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    c.make(root.path());
    const std::string before = describe_tree(root.path());
    auto recovered = recover_interrupted_installations(root.path());
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().text(), c.message(root.path()));
    EXPECT_EQ(describe_tree(root.path()), before);
  }

  TempDir parent;
  // When the root cannot be listed, the listing error is returned with its kind intact.
  auto unlistable = recover_interrupted_installations(parent / "missing");
  ASSERT_FALSE(unlistable);
  EXPECT_EQ(unlistable.error().kind(), ErrorKind::NotFound);
}

// ---------------------------------------------------------------------------
// Recording what the scan found.

class RecordRecovered : public ::testing::Test {
 protected:
  void SetUp() override {
    // The console is captured, so logger output cannot reach the real terminal.
    console_.set_console_mode(testing::ConsoleMode::Capture);
    auto opened = Logger::open(log_path(), 10);
    ASSERT_TRUE(opened) << opened.error().text();
    logger_ = *opened;
  }

  // On failure this records a test failure and returns an empty list, so the test carries on and
  // its later checks fail too.
  std::vector<RecoveredInstall> scan() {
    auto recovered = recover_interrupted_installations(root_.path());
    EXPECT_TRUE(recovered) << recovered.error().text();
    return recovered ? *recovered : std::vector<RecoveredInstall>{};
  }

  // The log directory shares the scanned root; the scan ignores it because its name lacks the
  // prefix.
  fs::path log_path() const { return root_ / "logs" / "Orvel_Updater_Log.txt"; }
  fs::path config_path() const { return root_ / "configs" / "Orvel_Updater_Config.json"; }

  TempDir root_;
  FaultEnv console_;
  ScopedEnv scoped_{console_};
  // Declared last, so it is destroyed first, while the root and console it uses still exist.
  SharedLogger logger_;
};

// The listed module gets its version and a saved configuration; the unlisted one is finished but
// not added. Both transaction directories go, and one INFO line is logged per install, in scan
// order.
TEST_F(RecordRecovered, RecordsListedModulesFinishesAndReportsEach) {
  make_promoted(root_.path(), "Orvel_Node", "1.5.0");
  make_promoted(root_.path(), "Unlisted", "9.9");
  fs::create_directories(config_path().parent_path());
  UpdaterConfig config = default_config();
  // An older recorded version that recovery must overwrite.
  config.modules["Orvel_Node"].currentVersion = "1.0.0";
  UpdaterConfig expected = config;
  expected.modules["Orvel_Node"].currentVersion = "1.5.0";

  const std::vector<RecoveredInstall> recovered = scan();
  ASSERT_EQ(recovered.size(), 2u);
  ASSERT_TRUE(record_recovered_installations(recovered, config, config_path(), *logger_));

  EXPECT_EQ(config, expected);  // the unlisted module is not added
  // The saved file matches the serialization of the expected configuration exactly.
  EXPECT_EQ(read_test_file(config_path()), config_to_text(expected));
  // After finishing, only the new tree remains live and the backup is gone.
  EXPECT_EQ(describe_tree(root_ / "Orvel_Node"), "app.txt=new Orvel_Node\n");
  EXPECT_FALSE(fs::exists(root_ / ".orvel-update-Orvel_Node"));
  EXPECT_FALSE(fs::exists(root_ / ".orvel-update-Unlisted"));
  std::vector<std::string> reports;
  for (const RecoveredInstall& install : recovered) {
    reports.push_back("INFO " + install.module + " | Recovered completed installation");
  }
  EXPECT_EQ(logged(log_path()), reports);
}

// No listed module means save_config is never called, so no configuration file appears.
TEST_F(RecordRecovered, AnUnlistedModuleIsFinishedWithoutSavingTheConfiguration) {
  make_promoted(root_.path(), "Unlisted", "9.9");
  UpdaterConfig config = default_config();
  const UpdaterConfig before = config;
  ASSERT_TRUE(record_recovered_installations(scan(), config, config_path(), *logger_));
  EXPECT_EQ(config, before);
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_FALSE(fs::exists(root_ / ".orvel-update-Unlisted"));
  EXPECT_EQ(logged(log_path()), std::vector<std::string>{"INFO Unlisted | Recovered completed installation"});
}

// A foreign file keeps the transaction directory from being removed with ENOTEMPTY. That failure
// is logged as a warning before the module's INFO line, and the call still succeeds with the
// version recorded.
TEST_F(RecordRecovered, AFailedFinishIsOnlyAWarning) {
  make_promoted(root_.path(), "Orvel_Node", "1.5.0");
  write_test_file(root_ / ".orvel-update-Orvel_Node" / "notes.txt", "not the updater's");
  fs::create_directories(config_path().parent_path());
  UpdaterConfig config = default_config();

  ASSERT_TRUE(record_recovered_installations(scan(), config, config_path(), *logger_));
  EXPECT_EQ(config.modules["Orvel_Node"].currentVersion, "1.5.0");
  EXPECT_EQ(logged(log_path()),
            (std::vector<std::string>{
                "WARN Installation completed; cleanup deferred until next run: " + testing::os_error(ENOTEMPTY).text(),
                "INFO Orvel_Node | Recovered completed installation"}));
}

TEST_F(RecordRecovered, AFailedSaveEndsTheRunBeforeFinishing) {
  make_promoted(root_.path(), "Orvel_Node", "1.5.0");
  // Scanned before the fault is injected, so only the save sees the failing writes.
  const std::vector<RecoveredInstall> recovered = scan();
  const Error disk_full = testing::os_error(ENOSPC);
  // From here every write fails with ENOSPC, including the configuration save.
  console_.fail_call(testing::EnvCall::Write, disk_full);
  UpdaterConfig config = default_config();
  auto recorded = record_recovered_installations(recovered, config, config_path(), *logger_);
  // Cleared before the checks so the test helpers can read files again.
  console_.clear_faults();
  ASSERT_FALSE(recorded);
  // Only the start of the text is checked, so the save may add its own context after the system
  // error.
  EXPECT_TRUE(recorded.error().text().starts_with(disk_full.text())) << recorded.error().text();
  // The transaction stays for the next run, which records the version again.
  EXPECT_TRUE(fs::exists(root_ / ".orvel-update-Orvel_Node" / "transaction.json"));
  EXPECT_FALSE(fs::exists(config_path()));
  // The failed save returns before finish_installation and before the INFO line, so nothing is
  // logged.
  EXPECT_TRUE(logged(log_path()).empty());
}

}  // namespace
}  // namespace orvel
