/*
 * Tests the install transaction of one module: the journal's text form and reader, the name and
 * path checks of Installation::open, and prepare_staging, install, finish and recover as the
 * pipeline calls them, in that order, with recover at the next start. The InstallationTest fixture
 * builds trees in a temporary root and compares describe_tree snapshots before and after each
 * call, so every refusal is shown to change nothing. FaultEnv and the PromotionFaults wrapper make
 * chosen renames or removals fail. A decision table then drives recover over all 32 combinations
 * of journal flags and directory presence.
 */
#include "core/transaction.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::describe_tree;
using testing::FaultEnv;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

// Must match the "Orvel_Server" spelled out in live() and transaction().
constexpr std::string_view kModule = "Orvel_Server";

class InstallationTest : public ::testing::Test {
 protected:
  // The expected layout is written out here rather than taken from Installation, so
  // OpenNamesTheDirectoriesOfTheModule really checks the paths open derives.
  Path live() const { return root_ / "Orvel_Server"; }
  Path transaction() const { return root_ / ".orvel-update-Orvel_Server"; }
  Path staging() const { return transaction() / "new"; }
  Path backup() const { return transaction() / "old"; }
  Path journal_path() const { return transaction() / "transaction.json"; }

  // Reports the error text as a test failure when open refuses.
  Installation open() const {
    auto installation = Installation::open(root_.path(), kModule);
    if (!installation) ADD_FAILURE() << installation.error().text();
    return *installation;
  }

  // The exact text every refusing operation returns. It names both directories, which the refusal
  // leaves untouched.
  std::string recovery_required() const {
    return "Recovery required; preserving " + live().string() + " and " + transaction().string();
  }

  void make_live() const {
    write_test_file(live() / "app.txt", "old app");
    write_test_file(live() / "data" / "settings.ini", "old settings");
  }
  void make_staged() const {
    write_test_file(staging() / "app.txt", "new app");
    write_test_file(staging() / "lib" / "core.dll", "new core");
  }
  // Writes the journal with journal_to_text directly, without going through install, so any
  // combination of flags can be set up next to any tree.
  void make_journal(const Journal& journal) const { write_test_file(journal_path(), journal_to_text(journal)); }

  // The whole root as one string. It is "" when the root holds nothing.
  std::string tree() const { return describe_tree(root_.path()); }

  TempDir root_;
};

// ---------------------------------------------------------------------------
// Journal: written form and reader.

TEST(JournalTest, WrittenFormIsOneCompactLineWithJsonEscapes) {
  struct Case {
    std::string version;
    bool had_live;
    bool committed;
    std::string text;
  };
  const Case cases[] = {
      {"1.2.3", true, false, R"({"version":"1.2.3","had_live":true,"committed":false})"},
      {"", false, true, R"({"version":"","had_live":false,"committed":true})"},
      {"a\"b\\c", false, false, R"({"version":"a\"b\\c","had_live":false,"committed":false})"},
      {"\b\f\n\r\t", false, false, R"({"version":"\b\f\n\r\t","had_live":false,"committed":false})"},
      {std::string("\x01\x1f\0", 3), false, false,
       R"({"version":"\u0001\u001f\u0000","had_live":false,"committed":false})"},
      // Non-ASCII text and DEL are written as their raw bytes.
      {"v\xc3\xa9\x7f/", false, false, "{\"version\":\"v\xc3\xa9\x7f/\",\"had_live\":false,\"committed\":false}"},
  };
  for (const Case& c : cases) {
    // Each case is checked three ways: the text itself, the file write_journal leaves, and a read
    // back that must give an equal Journal.
    const Journal journal{c.version, c.had_live, c.committed};
    EXPECT_EQ(journal_to_text(journal), c.text);

    TempDir dir;
    ASSERT_TRUE(write_journal(dir.path(), journal));
    EXPECT_EQ(read_test_file(dir / "transaction.json"), c.text);
    auto read = read_journal(dir.path());
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, journal) << c.text;
  }
}

// A missing journal is a success holding no value, which is distinct from an error.
TEST(JournalTest, ReaderAcceptsWhitespaceAndExtraKeysAndTreatsAMissingFileAsNoJournal) {
  TempDir dir;
  auto missing = read_journal(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Keys in any order, an unknown key whose value nests an array and a null, and whitespace
  // including \r and \t are all accepted. The version stays a string, so "2.17.01" keeps its zero.
  write_test_file(dir / "transaction.json",
                  " {\n \"note\": [1, {\"x\": null}],\r\n\t\"committed\" : true, \"had_live\":false,"
                  " \"version\": \"2.17.01\" } \n");
  auto read = read_journal(dir.path());
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, (Journal{"2.17.01", false, true}));
}

// A damaged journal must stop every operation of the module, unchanged, until
// a person repairs it: guessing could destroy the only copy of a tree.
TEST_F(InstallationTest, DamagedJournalStopsEveryOperationWithTheReadersError) {
  // In order: a missing key, a duplicate key, cut-off text, a number version, a string flag,
  // trailing text, an array at the top, and an empty file.
  const std::string damaged[] = {
      R"({"version":"1.0","had_live":true})",
      R"({"version":"1.0","had_live":true,"committed":false,"committed":true})",
      R"({"version":"1.0","had_live":tr)",
      R"({"version":1,"had_live":true,"committed":false})",
      R"({"version":"1.0","had_live":"yes","committed":false})",
      R"({"version":"1.0","had_live":true,"committed":false} x)",
      R"(["1.0",true,false])",
      "",
  };
  make_live();
  make_staged();
  const Installation installation = open();
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    write_test_file(journal_path(), text);
    const std::string before = tree();

    auto read = read_journal(transaction());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Other);
    EXPECT_FALSE(read.error().text().empty());

    // Each operation must stop with the reader's own error, so the message a person sees names
    // what is wrong with the file.
    auto staged = installation.prepare_staging();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), read.error());
    auto installed = installation.install("2.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), read.error());
    auto finished = installation.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), read.error());
    auto recovered = installation.recover();
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error(), read.error());
    EXPECT_EQ(tree(), before);
  }
}

// ---------------------------------------------------------------------------
// Installation::open

TEST_F(InstallationTest, OpenRefusesInvalidNamesBeforeBuildingAnyPath) {
  // In order: empty, the two dot names, a leading dot, a trailing dot, a space, both separators, a
  // drive colon and non-ASCII bytes. The empty tree afterwards shows nothing was created.
  for (const std::string name : {"", ".", "..", ".hidden", "trailing.", "a b", "a/b", "a\\b", "C:x", "caf\xc3\xa9"}) {
    auto opened = Installation::open(root_.path(), name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().text(), "Invalid path component: " + name);
    EXPECT_EQ(opened.error().kind(), ErrorKind::InvalidInput);
  }
  EXPECT_EQ(tree(), "");
}

TEST_F(InstallationTest, OpenRefusesAFileOrLinkOccupyingEitherName) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  struct Case {
    const char* what;
    fs::path occupied;
    bool as_link;
  };
  // The links last: where none can be made, the files have been checked.
  const Case cases[] = {
      {"file at live name", live(), false},
      {"file at transaction name", transaction(), false},
      {"link at live name", live(), true},
      {"link at transaction name", transaction(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.as_link) {
      write_test_file(c.occupied, "not a directory");
    } else if (!testing::try_create_symlink(elsewhere, c.occupied, testing::LinkTo::Directory)) {
      GTEST_SKIP() << testing::kNoSymlinks;
    }
    auto opened = Installation::open(root_.path(), kModule);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "Expected a directory, refusing to replace " + c.occupied.string());
    // Removes the file or the link itself, not the directory the link points to, so the next case
    // starts clean.
    fs::remove(c.occupied);
  }
}

TEST_F(InstallationTest, OpenNamesTheDirectoriesOfTheModule) {
  make_live();
  const Installation installation = open();
  EXPECT_EQ(installation.live(), live());
  EXPECT_EQ(installation.transaction(), transaction());
  EXPECT_EQ(installation.staging(), staging());
  EXPECT_EQ(installation.backup(), backup());
  EXPECT_EQ(installation.journal(), journal_path());
  // The installation builds its own recovery-required error. The sweep and other tests compare
  // errors against that value.
  EXPECT_EQ(installation.recovery_required().text(), recovery_required());
}

// ---------------------------------------------------------------------------
// prepare_staging

TEST_F(InstallationTest, PrepareStagingReplacesALeftoverStagingTree) {
  // A leftover staged tree plus a stray temporary file in the transaction directory. Afterwards
  // only an empty staging directory remains, so both were removed.
  make_staged();
  write_test_file(transaction() / ".tmpAbC123", "stray");
  auto staged = open().prepare_staging();
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(*staged, staging());
  EXPECT_EQ(tree(), ".orvel-update-Orvel_Server/\n.orvel-update-Orvel_Server/new/\n");
}

TEST_F(InstallationTest, PrepareStagingRefusesWhileAJournalOrBackupExists) {
  make_live();
  make_staged();
  const Installation installation = open();
  // Each pass resets the transaction directory, so only a journal or only a backup is present.
  for (const bool with_journal : {true, false}) {
    SCOPED_TRACE(with_journal ? "journal" : "backup");
    fs::remove_all(transaction());
    make_staged();
    if (with_journal) {
      make_journal({"2.0", true, false});
    } else {
      write_test_file(backup() / "app.txt", "older app");
    }
    const std::string before = tree();
    auto staged = installation.prepare_staging();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), recovery_required());
    EXPECT_EQ(tree(), before);
  }
}

// ---------------------------------------------------------------------------
// install and finish

TEST_F(InstallationTest, InstallRefusesAnEmptyOrUnsafeStagedTreeWithoutWritingAJournal) {
  make_live();
  const Installation installation = open();
  struct Case {
    const char* what;
    // False when the tree cannot be made here.
    bool (*stage)(const fs::path& staging);
    const char* message;
  };
  const Case cases[] = {
      {"missing staging directory", [](const fs::path&) { return true; }, "Staged installation is empty"},
      {"empty staging directory",
       [](const fs::path& s) {
         fs::create_directories(s);
         return true;
       },
       "Staged installation is empty"},
      {"link deep in the tree",
       [](const fs::path& s) {
         write_test_file(s / "app.txt", "new");
         fs::create_directories(s / "a" / "b");
         // A link to the filesystem root, two levels deep, must be found wherever it sits in the
         // staged tree.
         return testing::try_create_symlink(s.root_path(), s / "a" / "b" / "escape", testing::LinkTo::Directory);
       },
       "Staged installation contains a special file or link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a transaction directory, so the first case has no staging at all.
    fs::remove_all(transaction());
    if (!c.stage(staging())) GTEST_SKIP() << testing::kNoSymlinks;
    const std::string before = tree();
    auto installed = installation.install("2.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), c.message);
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(fs::exists(journal_path()));
  }
}

TEST_F(InstallationTest, InstallRefusesWhileAJournalOrBackupExists) {
  make_live();
  make_staged();
  const Installation installation = open();
  // A journal and, below, a backup each make install refuse without touching the tree.
  make_journal({"1.0", true, false});
  std::string before = tree();
  auto installed = installation.install("2.0");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), recovery_required());
  EXPECT_EQ(tree(), before);

  fs::remove(journal_path());
  write_test_file(backup() / "app.txt", "older");
  before = tree();
  installed = installation.install("2.0");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), recovery_required());
  EXPECT_EQ(tree(), before);
}

TEST_F(InstallationTest, UpdateKeepsTheBackupAndJournalUntilFinish) {
  make_live();
  const std::string old_tree = describe_tree(live());
  const Installation installation = open();
  ASSERT_TRUE(installation.prepare_staging());
  make_staged();
  const std::string new_tree = describe_tree(staging());

  auto installed = installation.install("2.0.0");
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(describe_tree(live()), new_tree);
  EXPECT_EQ(describe_tree(backup()), old_tree);
  EXPECT_FALSE(fs::exists(staging()));
  // committed stays false after a successful install. The decision table treats that state (live
  // and backup present, staging gone) as Completed, so finish can still run after a restart.
  EXPECT_EQ(read_test_file(journal_path()), R"({"version":"2.0.0","had_live":true,"committed":false})");

  auto finished = installation.finish();
  ASSERT_TRUE(finished) << finished.error().text();
  // finish removes the backup, the journal and the transaction directory, leaving only the new
  // live tree.
  EXPECT_EQ(tree(),
            "Orvel_Server/\nOrvel_Server/app.txt=new app\nOrvel_Server/lib/\nOrvel_Server/lib/core.dll=new core\n");
}

// With had_live false there is no old tree to move aside, so no backup is made.
TEST_F(InstallationTest, FirstInstallMakesNoBackup) {
  const Installation installation = open();
  ASSERT_TRUE(installation.prepare_staging());
  make_staged();
  ASSERT_TRUE(installation.install("1.0"));
  EXPECT_EQ(read_test_file(journal_path()), R"({"version":"1.0","had_live":false,"committed":false})");
  EXPECT_FALSE(fs::exists(backup()));
  ASSERT_TRUE(installation.finish());
  EXPECT_EQ(tree(),
            "Orvel_Server/\nOrvel_Server/app.txt=new app\nOrvel_Server/lib/\nOrvel_Server/lib/core.dll=new core\n");
}

TEST_F(InstallationTest, FinishRefusesStatesItCannotComplete) {
  make_staged();
  const Installation installation = open();
  // No journal; then a journal with the live directory missing; then one with
  // the staged tree not yet promoted.
  const std::string before_no_journal = tree();
  auto finished = installation.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), recovery_required());
  EXPECT_EQ(tree(), before_no_journal);

  // had_live false, first with no live directory and then with one next to the staged tree left by
  // make_staged. Neither state can be completed.
  make_journal({"2.0", false, false});
  for (const bool with_live : {false, true}) {
    if (with_live) make_live();
    const std::string before = tree();
    finished = installation.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(), recovery_required());
    EXPECT_EQ(tree(), before);
  }
}

// A leftover ".tmp" from an interrupted journal write makes the final plain
// directory removal fail; the next recovery, finding no journal and no
// backup, removes the whole transaction directory.
TEST_F(InstallationTest, StrayFileMakesFinishFailAndTheNextRecoveryCleansUp) {
  make_live();
  const Installation installation = open();
  ASSERT_TRUE(installation.prepare_staging());
  make_staged();
  ASSERT_TRUE(installation.install("2.0"));
  write_test_file(transaction() / "notes.txt", "not ours");

  auto finished = installation.finish();
  ASSERT_FALSE(finished);
  // finish has already removed the journal and the backup when the directory removal fails. The
  // tree below shows only notes.txt left in the transaction directory.
  EXPECT_EQ(finished.error().os_code(), testing::os_error(ENOTEMPTY).os_code());
  EXPECT_EQ(tree(),
            ".orvel-update-Orvel_Server/\n.orvel-update-Orvel_Server/notes.txt=not ours\n"
            "Orvel_Server/\nOrvel_Server/app.txt=new app\nOrvel_Server/lib/\nOrvel_Server/lib/core.dll=new core\n");

  // With no journal and no backup, recovery removes the transaction directory, stray file and all.
  auto recovered = installation.recover();
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_FALSE(recovered->has_value());
  EXPECT_FALSE(fs::exists(transaction()));
  EXPECT_TRUE(fs::exists(live() / "app.txt"));
}

// A run killed while writing the journal leaves the journal's temporary
// file; finishing removes it with the rest.
TEST_F(InstallationTest, FinishRemovesAnAbandonedJournalTemporaryFile) {
  // A file whose name starts with ".tmp" is removed by finish, unlike notes.txt above.
  make_live();
  const Installation installation = open();
  ASSERT_TRUE(installation.prepare_staging());
  make_staged();
  ASSERT_TRUE(installation.install("2.0"));
  write_test_file(transaction() / ".tmpQx81Zz", "half a journal");

  auto finished = installation.finish();
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(tree(),
            "Orvel_Server/\nOrvel_Server/app.txt=new app\nOrvel_Server/lib/\nOrvel_Server/lib/core.dll=new core\n");
}

// Without a journal, staged leftovers are removed. A second call on an empty root still succeeds.
// A backup, however, stops recovery, because it may be the only copy of the old tree.
TEST_F(InstallationTest, RecoveryWithoutJournalRemovesLeftoversButNeverABackup) {
  const Installation installation = open();
  write_test_file(staging() / "half.txt", "partial");
  auto recovered = installation.recover();
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(recovered->has_value());
  EXPECT_EQ(tree(), "");

  recovered = installation.recover();  // nothing there at all
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(recovered->has_value());

  write_test_file(backup() / "app.txt", "only copy of the old tree");
  recovered = installation.recover();
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().text(), recovery_required());
  EXPECT_TRUE(fs::exists(backup() / "app.txt"));
}

// ---------------------------------------------------------------------------
// Failed renames inside install.

// A running module holding a file open makes the live directory unmovable:
// the backup move is retried, then the transaction is discarded at once.
TEST_F(InstallationTest, RefusedBackupMoveGivesUpAfterThirtyAttemptsAndDiscardsTheTransaction) {
  make_live();
  const std::string old_tree = describe_tree(live());
  const Installation installation = open();
  ASSERT_TRUE(installation.prepare_staging());
  make_staged();

  // Fails the renames whose path text is the live directory, which here is the backup move.
  FaultEnv faults;
  const Error denied = testing::os_error(EACCES);
  faults.fail_call(testing::EnvCall::Rename, denied, testing::generic_text(live()));
  ScopedEnv scoped(faults);
  auto installed = installation.install("2.0");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), denied);
  // Thirty attempts with a two-second sleep between each pair gives 29 sleeps. The error returned
  // is the last refusal itself.
  EXPECT_EQ(faults.sleeps(), std::vector<std::chrono::nanoseconds>(29, std::chrono::seconds(2)));
  EXPECT_FALSE(fs::exists(transaction()));
  EXPECT_EQ(describe_tree(live()), old_tree);
}

TEST_F(InstallationTest, BackupMoveFailureWithFailedRecoveryReportsBothAndLeavesAJournalledState) {
  make_live();
  const Installation installation = open();
  ASSERT_TRUE(installation.prepare_staging());
  make_staged();

  FaultEnv faults;
  const Error busy = testing::os_error(EBUSY);
  const Error io = testing::os_error(EIO);
  faults.fail_call(testing::EnvCall::Rename, busy, testing::generic_text(live()));
  // The discard after the failed move then cannot remove the journal, so both errors are reported
  // and the journal stays.
  faults.fail_call(testing::EnvCall::RemoveFile, io, "transaction.json");
  {
    ScopedEnv scoped(faults);
    auto installed = installation.install("2.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), "Backup move failed: " + busy.text() + "; recovery failed: " + io.text());
    EXPECT_TRUE(faults.sleeps().empty());  // busy is not worth retrying
  }
  // Journalled: the next run discards.
  EXPECT_TRUE(fs::exists(journal_path()));
  auto recovered = installation.recover();
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(recovered->has_value());
  // Recovery without faults finds live and staging present, no backup and had_live true, which the
  // table answers with Discard, so only the old tree remains.
  EXPECT_EQ(describe_tree(root_.path()),
            "Orvel_Server/\nOrvel_Server/app.txt=old app\nOrvel_Server/data/\nOrvel_Server/data/settings.ini=old "
            "settings\n");
}

// Breaks the promotion rename (staging -> live) and, optionally, the rollback
// rename (backup -> live). `lands` makes the promotion happen on disk and
// still report failure, as a rename whose completion could not be confirmed.
class PromotionFaults : public EnvWrapper {
 public:
  // Wraps the system env and fails only renames whose source is the staging or the backup
  // directory. Every other call goes through.
  PromotionFaults(Path staging, Path backup) : EnvWrapper(system_env()), staging_(staging), backup_(backup) {}

  std::optional<Error> promotion_error;
  bool promotion_lands = false;
  std::optional<Error> rollback_error;

  Status rename(const Path& from, const Path& to) override {
    if (from == staging_ && promotion_error) {
      // The rename is really done and its result ignored, so the disk shows the new tree while
      // install sees a failure.
      if (promotion_lands) (void)EnvWrapper::rename(from, to);
      return fail(*promotion_error);
    }
    if (from == backup_ && rollback_error) return fail(*rollback_error);
    return EnvWrapper::rename(from, to);
  }

 private:
  Path staging_;
  Path backup_;
};

TEST_F(InstallationTest, FailedPromotionAlwaysNeedsTheNextRecoveryAndNeverLosesATree) {
  const Error busy = testing::os_error(EBUSY);
  const Error io = testing::os_error(EIO);
  enum class LiveAfter { Old, New, None };
  struct Case {
    const char* what;
    bool had_live;
    bool promotion_lands;
    bool rollback_fails;
    std::string message_middle;  // between "Promotion failed: {busy}" and ". {recovery required}"
    LiveAfter live_before_recovery;
    bool recovery_completes;
    LiveAfter live_after_recovery;
  };
  // Each recovery follows the decision table. Rolled back: live, staging, no backup gives Discard.
  // Rollback failed: no live, backup present gives RollBack. Landed: live and backup, no staging
  // gives Completed, then finish. First install: staging only gives Discard.
  const Case cases[] = {
      {"rolled back", true, false, false, "", LiveAfter::Old, false, LiveAfter::Old},
      {"rollback failed", true, false, true, "; rollback failed: " + io.text(), LiveAfter::None, false, LiveAfter::Old},
      {"live present after all", true, true, false, "", LiveAfter::New, true, LiveAfter::New},
      {"first installation", false, false, false, "", LiveAfter::None, false, LiveAfter::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty root and opens its own Installation.
    fs::remove_all(live());
    fs::remove_all(transaction());
    if (c.had_live) make_live();
    const std::string old_tree = c.had_live ? describe_tree(live()) : "";
    make_staged();
    const std::string new_tree = describe_tree(staging());
    const Installation installation = open();
    auto live_tree = [&]() -> std::optional<std::string> {
      if (!fs::exists(live())) return std::nullopt;
      return describe_tree(live());
    };
    auto expected_tree = [&](LiveAfter which) -> std::optional<std::string> {
      if (which == LiveAfter::None) return std::nullopt;
      return which == LiveAfter::Old ? old_tree : new_tree;
    };

    PromotionFaults faults(staging(), backup());
    faults.promotion_error = busy;
    faults.promotion_lands = c.promotion_lands;
    if (c.rollback_fails) faults.rollback_error = io;
    {
      ScopedEnv scoped(faults);
      auto installed = installation.install("2.0");
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().text(),
                "Promotion failed: " + busy.text() + c.message_middle + ". " + installation.recovery_required().text());
    }
    EXPECT_EQ(read_test_file(journal_path()),
              journal_to_text({"2.0", c.had_live, false}));  // the journal always stays, uncommitted
    EXPECT_EQ(live_tree(), expected_tree(c.live_before_recovery));

    auto recovered = installation.recover();
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(recovered->has_value(), c.recovery_completes);
    if (c.recovery_completes) {
      ASSERT_TRUE(installation.finish());
    }
    EXPECT_FALSE(fs::exists(transaction()));
    EXPECT_EQ(live_tree(), expected_tree(c.live_after_recovery));
  }
}

// ---------------------------------------------------------------------------
// The recovery decision, over every disk state a journal can be found in.

enum class Outcome { RecoveryRequired, Completed, RollBack, Discard };

// One row of the decision table. nullopt ("either") makes the row stand for both values of that
// cell.
struct RecoveryRow {
  std::optional<bool> committed;
  std::optional<bool> had_live;
  std::optional<bool> live;  // present?
  std::optional<bool> staging;
  std::optional<bool> backup;
  Outcome outcome;
};

constexpr bool absent = false;
constexpr bool present = true;
constexpr std::nullopt_t either = std::nullopt;
constexpr Outcome RR = Outcome::RecoveryRequired;

// clang-format off
const RecoveryRow kRows[] = {
  // committed had_live live     staging  backup
  {false, false, absent,  absent,  absent,  RR},
  {false, false, absent,  absent,  present, RR},
  {false, false, absent,  present, absent,  Outcome::Discard},
  {false, false, absent,  present, present, RR},
  {false, false, present, absent,  absent,  Outcome::Completed},
  {false, false, present, absent,  present, Outcome::Completed},
  {false, false, present, present, absent,  RR},
  {false, false, present, present, present, RR},
  {false, true,  absent,  absent,  absent,  RR},
  {false, true,  absent,  absent,  present, Outcome::RollBack},
  {false, true,  absent,  present, absent,  RR},
  {false, true,  absent,  present, present, Outcome::RollBack},
  {false, true,  present, absent,  absent,  RR},
  {false, true,  present, absent,  present, Outcome::Completed},
  {false, true,  present, present, absent,  Outcome::Discard},
  {false, true,  present, present, present, RR},
  {true,  either, present, absent,  either, Outcome::Completed},
  {true,  either, absent,  either,  either, RR},
  {true,  either, present, present, either, RR},
};
// clang-format on

// Every concrete state a row stands for ("either" taking both values).
std::vector<std::array<bool, 5>> expand(const RecoveryRow& row) {
  // Starts from one all-false state and, for each cell, keeps the fixed value or doubles every
  // state. For example, {true, either, present, absent, either} gives four states.
  const std::optional<bool> cells[] = {row.committed, row.had_live, row.live, row.staging, row.backup};
  std::vector<std::array<bool, 5>> states{{}};
  for (std::size_t i = 0; i < 5; ++i) {
    std::vector<std::array<bool, 5>> next;
    for (auto state : states) {
      for (const bool value : {false, true}) {
        // A fixed cell admits only its own value.
        if (cells[i] && *cells[i] != value) continue;
        state[i] = value;
        next.push_back(state);
      }
    }
    states = std::move(next);
  }
  return states;
}

TEST_F(InstallationTest, RecoveryFollowsTheDecisionTableForEveryDiskState) {
  const Installation installation = open();
  int states = 0;
  for (const RecoveryRow& row : kRows) {
    for (const auto& [committed, had_live, live_present, staging_present, backup_present] : expand(row)) {
      SCOPED_TRACE("committed=" + std::to_string(committed) + " had_live=" + std::to_string(had_live) +
                   " live=" + std::to_string(live_present) + " staging=" + std::to_string(staging_present) +
                   " backup=" + std::to_string(backup_present));
      ++states;
      // Each state is built from scratch: one file per present directory and the journal with the
      // row's flags.
      fs::remove_all(live());
      fs::remove_all(transaction());
      if (live_present) write_test_file(live() / "app.txt", "live");
      if (staging_present) write_test_file(staging() / "app.txt", "staged");
      if (backup_present) write_test_file(backup() / "app.txt", "backup");
      make_journal({"3.1.4", had_live, committed});
      const std::string before = tree();
      // A discard must leave only the live tree, or nothing when there was none.
      const std::string live_before = live_present ? "Orvel_Server/\nOrvel_Server/app.txt=live\n" : "";

      auto recovered = installation.recover();
      switch (row.outcome) {
        case Outcome::RecoveryRequired:
          ASSERT_FALSE(recovered);
          EXPECT_EQ(recovered.error().text(), recovery_required());
          EXPECT_EQ(tree(), before);
          break;
        case Outcome::Completed:
          ASSERT_TRUE(recovered) << recovered.error().text();
          // The version comes from the journal. Nothing is moved: completing is left to the record
          // and finish.
          EXPECT_EQ(*recovered, std::optional<CompletedInstall>(CompletedInstall{"3.1.4"}));
          EXPECT_EQ(tree(), before);
          break;
        case Outcome::RollBack:
          ASSERT_TRUE(recovered) << recovered.error().text();
          EXPECT_FALSE(recovered->has_value());
          // The backup becomes the live tree and the rest of the transaction is removed.
          EXPECT_EQ(tree(), "Orvel_Server/\nOrvel_Server/app.txt=backup\n");
          break;
        case Outcome::Discard:
          ASSERT_TRUE(recovered) << recovered.error().text();
          EXPECT_FALSE(recovered->has_value());
          EXPECT_EQ(tree(), live_before);
          break;
      }
    }
  }
  // The rows give 16 fixed states plus 4, 8 and 4 from the rows with "either", which is 2^5.
  EXPECT_EQ(states, 32);  // the rows cover every combination exactly once
}

TEST_F(InstallationTest, RecoveryReturnsInspectionErrorsUnchanged) {
  write_test_file(live(), "a file where the module should be");
  make_staged();
  make_journal({"2.0", true, false});
  // A file occupies the live name. It is moved aside while opening, since open refuses it, and put
  // back before recovery runs.
  const Installation installation = [&] {
    // open() itself would refuse; recovery must refuse just the same.
    fs::path moved = root_ / "aside";
    fs::rename(live(), moved);
    Installation opened = open();
    fs::rename(moved, live());
    return opened;
  }();
  const std::string before = tree();
  auto recovered = installation.recover();
  ASSERT_FALSE(recovered);
  // Recovery refuses with the same inspection error open gives, and leaves the tree as it was.
  EXPECT_EQ(recovered.error().text(), "Expected a directory, refusing to replace " + live().string());
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace orvel
