// Power loss through a whole install: the run is cut after every changing call
// and the disk keeps only what was flushed (see power_loss_env.h for the
// model). The next run's recovery must find the live directory wholly old or
// wholly new, the recorded version matching it, and nothing left over.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/file_tree.h"
#include "core/transaction.h"
#include "testing/os_error.h"
#include "testing/power_loss_env.h"

namespace orvel {
namespace {

using testing::PowerLossEnv;

// The sweep inspects these paths directly, so they must name the same live and transaction
// directories that the installation code uses for kModule under kRoot.
const Path kRoot = "/install";
const Path kLive = kRoot / "Orvel_Node";
const Path kTransaction = kRoot / ".orvel-update-Orvel_Node";
// Where the program records the installed version (its configuration).
const Path kRecord = "/state/version.txt";
// Must equal the last component of kLive and the suffix of kTransaction, or recovery would look at
// directories the checks never read.
constexpr std::string_view kModule = "Orvel_Node";
constexpr std::string_view kOldVersion = "1.0.0";
constexpr std::string_view kNewVersion = "2.0.0";

// One file of a tree, as a path relative to the live directory and its text. describe turns a list
// of these into the description the disk is compared against.
struct TreeFile {
  std::string_view path;
  std::string_view contents;
};

// only-in-old.txt exists only in the old tree, so a live directory that mixes the old and new
// files matches neither description and is reported.
constexpr TreeFile kOldTree[] = {
    {"Orvel_Node.exe", "old executable"},
    {"conf/node.ini", "old settings"},
    {"only-in-old.txt", "removed by the update"},
};
// lib/deep/a.dll makes staging create two new directory levels. The model drops the entries of
// those levels unless a flush covers them, so a missing flush there shows up as a wrong tree.
constexpr TreeFile kNewTree[] = {
    {"Orvel_Node.exe", "new executable"},
    {"conf/node.ini", "new settings"},
    {"lib/deep/a.dll", "new library"},
};

// Whether the old tree exists before the run. Absent is a first installation, with an empty record
// and no backup to keep.
enum class LiveBefore { Absent, Present };

// A durability promise the fake breaks on purpose, to prove that the sweep
// notices when the code does not get what it asks for.
enum class Breakage {
  None,
  // Each value makes lay_out tell the fake to skip one kind of flush. PowerLossSweepNotices
  // expects at least one violation for every case it lists.
  RootDirectoryFlushIgnored,
  TransactionDirectoryFlushIgnored,
  JournalFlushIgnored,
};

// The tree below `top` of an installation root holding only `files` as the
// module's live directory.
std::string describe(const TreeFile (&files)[3], const Path& top = kRoot) {
  // The expected description is built in a separate fake, so its text has exactly the format
  // describe_tree prints for the disk under test. One string comparison then checks names, kinds
  // and contents together.
  PowerLossEnv reference;
  for (const TreeFile& file : files) reference.put_durable_file(kLive / file.path, file.contents);
  return reference.describe_tree(top);
}

// The disk before the run: the installation root and the record exist and
// are durable; the old tree too when there is one.
void lay_out(PowerLossEnv& disk, LiveBefore live_before, Breakage breakage) {
  // file_contents returns an optional, so an empty file and a missing one compare differently.
  // Writing an empty record for a first installation lets it equal old_record, which is "" in that
  // case.
  disk.put_durable_file(kRecord, live_before == LiveBefore::Present ? kOldVersion : "");
  // With LiveBefore::Absent nothing is put below the root, so the root is created here and exists
  // before the run either way.
  disk.put_durable_directory(kRoot);
  if (live_before == LiveBefore::Present) {
    for (const TreeFile& file : kOldTree) disk.put_durable_file(kLive / file.path, file.contents);
  }
  switch (breakage) {
    case Breakage::None:
      break;
    case Breakage::RootDirectoryFlushIgnored:
      disk.ignore_directory_syncs_of(kRoot);
      break;
    case Breakage::TransactionDirectoryFlushIgnored:
      disk.ignore_directory_syncs_of(kTransaction);
      break;
    case Breakage::JournalFlushIgnored:
      disk.ignore_file_syncs_in(kTransaction);
      break;
  }
}

// As the extraction writes them: created and filled, flushed by nobody.
Status write_staged_file(const Path& path, std::string_view contents) {
  // Nothing here calls sync on the file or its directory. If a staged file or directory entry is
  // to survive a cut, the installation code must flush the staged tree itself before it relies on
  // it.
  if (auto created = create_directory_with_parents(path.parent_path()); !created) return created;
  auto file = env().open_file(path, OpenMode::CreateTruncate);
  if (!file) return fail(file.error());
  return write_text(*file, contents);
}

// One update as the pipeline runs it; true when install reported success.
bool run_update(PowerLossEnv& disk) {
  // For this scope, env() calls, including those in write_staged_file and in the installation
  // code, reach the fake disk, so every changing call is counted and can be cut.
  ScopedEnv scoped(disk);
  auto installation = Installation::open(kRoot, kModule);
  // Any failed step ends the run here. The result reports only whether install succeeded, and
  // recover_and_check holds that against what the disk kept.
  if (!installation) return false;
  auto staging = installation->prepare_staging();
  if (!staging) return false;
  for (const TreeFile& file : kNewTree) {
    if (!write_staged_file(*staging / file.path, file.contents)) return false;
  }
  if (!installation->install(kNewVersion)) return false;
  // The record is written only after install succeeds, and finish runs only once the record is
  // durable. True is returned even when the record or finish fails, because the promise checked
  // later depends only on install's report.
  if (write_file_durably(kRecord, kNewVersion)) (void)installation->finish();
  return true;
}

// An uncut run gives the number of changing calls, which is the upper bound of the sweep. It also
// checks that the whole root then holds exactly the new tree, with no transaction directory left
// behind.
int changing_calls_of_a_full_update(LiveBefore live_before) {
  PowerLossEnv disk;
  lay_out(disk, live_before, Breakage::None);
  EXPECT_TRUE(run_update(disk));
  EXPECT_EQ(disk.describe_tree(kRoot), describe(kNewTree));
  return disk.changing_calls();
}

// Collected over every cut point of one sweep. An empty violations list means the promise held at
// each cut.
struct SweepReport {
  int cut_points = 0;
  std::vector<std::string> violations;
  // The last changing call before each cut after which recovery stopped with
  // the recovery-required error.
  std::vector<std::string> recovery_required_after;
};

// The next run after the cut: recovery, and for a completed installation the
// record and finish, as the program does them. Adds what breaks the promise.
void recover_and_check(PowerLossEnv& disk, LiveBefore live_before, bool install_succeeded, const std::string& cut,
                       SweepReport& report) {
  // The lambda returns void, so `return violation(...)` records the problem and ends the checks
  // for this cut.
  auto violation = [&](const std::string& what) { report.violations.push_back(cut + ": " + what); };
  ScopedEnv scoped(disk);
  auto installation = Installation::open(kRoot, kModule);
  if (!installation) return violation("open failed: " + installation.error().text());
  // An empty description stands for no module tree at all when nothing was installed before.
  const std::string old_tree = live_before == LiveBefore::Present ? describe(kOldTree) : "";
  const std::string old_record(live_before == LiveBefore::Present ? kOldVersion : "");

  // recover gives an error, an empty result (nothing to finish), or the completed install that
  // still has to be recorded and finished.
  auto recovered = installation->recover();
  if (!recovered) {
    // The recovery-required error is the only acceptable failure. It is compared with the value
    // the installation itself builds, not with a copy of its text.
    if (recovered.error() != installation->recovery_required()) {
      return violation("recovery failed: " + recovered.error().text());
    }
    report.recovery_required_after.push_back(cut);
    // A person settles this; the old tree must still be there for them.
    const std::string old_module = describe(kOldTree, kLive);
    const bool old_kept = live_before == LiveBefore::Absent || disk.describe_tree(kLive) == old_module ||
                          disk.describe_tree(kTransaction / kBackupName) == old_module;
    if (!old_kept) violation("recovery required and the old tree is gone:\n" + disk.describe_tree(kRoot));
    // Until a person settles the state, the record must still name the old version, or "" for a
    // first installation.
    if (disk.file_contents(kRecord) != old_record) violation("recovery required, record changed");
    return;
  }
  // A completed install must carry the new version. It is then recorded and finished in the same
  // order run_update uses, before the tree is checked.
  if (recovered->has_value()) {
    if ((*recovered)->version != kNewVersion) violation("completed with version " + (*recovered)->version);
    if (auto recorded = write_file_durably(kRecord, (*recovered)->version); !recorded) {
      return violation("record failed: " + recorded.error().text());
    }
    if (auto finished = installation->finish(); !finished) {
      return violation("finish failed: " + finished.error().text());
    }
  }

  // The root is compared as a whole, so any leftover transaction directory or stray file counts as
  // neither tree.
  const std::string after = disk.describe_tree(kRoot);
  const bool now_new = after == describe(kNewTree);
  if (!now_new && after != old_tree) violation("neither the old nor the new tree:\n" + after);
  const std::optional<std::string> record = disk.file_contents(kRecord);
  // The record must agree with the tree: the new version with the new tree, and otherwise the
  // record from before the run.
  if (record != (now_new ? std::string(kNewVersion) : old_record)) {
    violation("recorded \"" + record.value_or("(no record)") + "\" with the " + (now_new ? "new" : "old") + " tree");
  }
  // Once install has reported success, a later cut must not roll the update back.
  if (install_succeeded && !now_new) violation("install reported success, but the new tree is not live");

  // Recovery must be idempotent. After finish, a second call must find nothing to complete and
  // leave the tree as it was.
  auto again = installation->recover();
  if (!again || again->has_value() || disk.describe_tree(kRoot) != after) {
    violation("a second recovery changed something:\n" + disk.describe_tree(kRoot));
  }
}

// The last changing call that went through, and the rename before it.
std::string last_calls(const PowerLossEnv& disk) {
  // For example, "sync directory /install, after rename /install/.orvel-update-Orvel_Node/new ->
  // /install/Orvel_Node". The empty log is handled first, because rbegin() + 1 would then pass
  // rend().
  const std::vector<std::string> calls = disk.changing_call_log();
  if (calls.empty()) return "none";
  // The search starts one before the last call, so the last call is never paired with itself. A
  // one-entry log skips the loop.
  for (auto call = calls.rbegin() + 1; call < calls.rend(); ++call) {
    if (call->starts_with("rename ")) return calls.back() + ", after " + *call;
  }
  return calls.back();
}

// Cuts the power after each changing call of a full update (0 to all of
// them) and runs the next run's recovery on what the disk kept.
SweepReport sweep(LiveBefore live_before, Breakage breakage) {
  // k = 0 cuts before any changing call. k = total lets the whole run finish, after which the
  // power loss can still drop what was never flushed.
  const int total = changing_calls_of_a_full_update(live_before);
  SweepReport report;
  for (int k = 0; k <= total; ++k) {
    // Each cut starts from a fresh disk, so no cut inherits state from the one before.
    PowerLossEnv disk;
    lay_out(disk, live_before, breakage);
    // From here on, changing calls after the k-th do not go through, which models the process
    // dying at that point.
    disk.stop_after_changing_calls(k);
    const bool install_succeeded = run_update(disk);
    const std::string cut =
        "cut after call " + std::to_string(k) + " of " + std::to_string(total) + " (" + last_calls(disk) + ")";
    // Discards everything that was not flushed and every open handle, leaving what the next run
    // would find.
    disk.power_loss();
    recover_and_check(disk, live_before, install_succeeded, cut, report);
    ++report.cut_points;
  }
  return report;
}

// Gives "" for no lines, so EXPECT_EQ against "" passes on success and prints each violation on
// its own line on failure.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

const char* describe(LiveBefore live_before) {
  return live_before == LiveBefore::Present ? "update over a live directory" : "first installation";
}

// One sweep without breakage and the exact cuts, in sweep order, after which recovery must stop
// for a person.
struct HonestSweepCase {
  const char* name;
  LiveBefore live_before;
  // Where the model leaves a state only a person may settle (the old tree
  // still kept): the cut between the two flushes of a move between the
  // transaction directory and the installation root.
  std::vector<std::string> recovery_required_after;
};

class PowerLossSweep : public ::testing::TestWithParam<HonestSweepCase> {};

TEST_P(PowerLossSweep, CuttingPowerAfterEveryChangingCallLeavesTheOldOrTheNewTree) {
  const SweepReport report = sweep(GetParam().live_before, Breakage::None);
  EXPECT_EQ(joined(report.violations), "");
  std::vector<std::string> required_after;
  for (const std::string& cut : report.recovery_required_after) {
    // Keeps the text between the label's first '(' and its final ')'. For "cut after call 7 of 30
    // (x, after y)" this gives "x, after y". The paths contain no '(', so the first one found
    // opens the call list.
    required_after.push_back(cut.substr(cut.find('(') + 1, cut.size() - cut.find('(') - 2));
  }
  // The order matters: the cuts must appear in the same order as sweep visits them.
  EXPECT_EQ(required_after, GetParam().recovery_required_after) << joined(report.recovery_required_after);
  std::cout << "[ power-loss sweep ] " << describe(GetParam().live_before) << ": " << report.cut_points
            << " cut points, recovery required after " << report.recovery_required_after.size() << "\n";
}

// Over a live tree the old tree is moved into the transaction directory and the new one out of it,
// which gives two such cuts. A first installation has no backup move, so only one is expected.
INSTANTIATE_TEST_SUITE_P(
    Transaction, PowerLossSweep,
    ::testing::Values(
        HonestSweepCase{"UpdateOverLive",
                        LiveBefore::Present,
                        {"sync directory /install/.orvel-update-Orvel_Node, after rename /install/Orvel_Node -> "
                         "/install/.orvel-update-Orvel_Node/old",
                         "sync directory /install, after rename /install/.orvel-update-Orvel_Node/new -> "
                         "/install/Orvel_Node"}},
        HonestSweepCase{"FirstInstall",
                        LiveBefore::Absent,
                        {"sync directory /install, after rename /install/.orvel-update-Orvel_Node/new -> "
                         "/install/Orvel_Node"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A sweep whose fake breaks one flush on purpose. The promise must then fail somewhere.
struct BrokenSweepCase {
  const char* name;
  LiveBefore live_before;
  Breakage breakage;
};

class PowerLossSweepNotices : public ::testing::TestWithParam<BrokenSweepCase> {};

// At least one violation must appear. A sweep that stayed silent with a flush ignored would show
// that the checks cannot tell a durable run from a lucky one.
TEST_P(PowerLossSweepNotices, ALostFlushTheCodeAskedFor) {
  const SweepReport report = sweep(GetParam().live_before, GetParam().breakage);
  EXPECT_NE(joined(report.violations), "");
  if (!report.violations.empty()) std::cout << "[ first violation ] " << report.violations.front() << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Transaction, PowerLossSweepNotices,
    ::testing::Values(
        BrokenSweepCase{"RootFlushIgnoredOverLive", LiveBefore::Present, Breakage::RootDirectoryFlushIgnored},
        BrokenSweepCase{"RootFlushIgnoredFirstInstall", LiveBefore::Absent, Breakage::RootDirectoryFlushIgnored},
        BrokenSweepCase{"TransactionFlushIgnoredOverLive", LiveBefore::Present,
                        Breakage::TransactionDirectoryFlushIgnored},
        BrokenSweepCase{"JournalFlushIgnoredOverLive", LiveBefore::Present, Breakage::JournalFlushIgnored},
        BrokenSweepCase{"JournalFlushIgnoredFirstInstall", LiveBefore::Absent, Breakage::JournalFlushIgnored}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// write_file_durably under the same cuts

struct DurableWriteCase {
  const char* name;
  std::optional<std::string> before;  // absent: no file yet
  Breakage breakage;                  // only None and JournalFlushIgnored apply
  bool holds;                         // the promise is kept at every cut
};

class DurableWritePowerLoss : public ::testing::TestWithParam<DurableWriteCase> {};

TEST_P(DurableWritePowerLoss, TheFileIsTheOldOrTheNewContentsAndNewOnceReported) {
  // The destination lies in the transaction directory, so JournalFlushIgnored, which ignores file
  // syncs there, reaches exactly this write.
  const Path destination = kTransaction / kJournalName;
  // Longer than "old record", so a file that was cut off or only partly replaced matches neither
  // whole version.
  const std::string replacement = "the new record, longer than the old one";
  auto lay_out_file = [&](PowerLossEnv& disk) {
    disk.put_durable_directory(kTransaction);
    if (GetParam().before) disk.put_durable_file(destination, *GetParam().before);
    if (GetParam().breakage == Breakage::JournalFlushIgnored) disk.ignore_file_syncs_in(kTransaction);
  };
  auto write = [&](PowerLossEnv& disk) {
    ScopedEnv scoped(disk);
    return write_file_durably(destination, replacement).has_value();
  };
  // An uncut run counts the changing calls that the loop below cuts after, from 0 up to all of
  // them.
  PowerLossEnv counting;
  lay_out_file(counting);
  ASSERT_TRUE(write(counting));
  const int total = counting.changing_calls();

  std::vector<std::string> violations;
  for (int k = 0; k <= total; ++k) {
    PowerLossEnv disk;
    lay_out_file(disk);
    disk.stop_after_changing_calls(k);
    const bool reported = write(disk);
    disk.power_loss();
    const std::optional<std::string> after = disk.file_contents(destination);
    // Nothing but the file itself: no temporary file survives the cut.
    const std::string expected_tree = after ? std::string(kJournalName) + "=" + *after + "\n" : "";
    // For Creating, before is nullopt, so an absent file after the cut is whole too.
    const bool whole = after == GetParam().before || after == replacement;
    // Once the write has reported success, only the new contents are acceptable.
    if (!whole || (reported && after != replacement) || disk.describe_tree(kTransaction) != expected_tree) {
      violations.push_back("cut after call " + std::to_string(k) + ": " + disk.describe_tree(kTransaction));
    }
  }
  // The case whose file flush is ignored must show violations. The others must show none.
  EXPECT_EQ(violations.empty(), GetParam().holds) << joined(violations);
}

INSTANTIATE_TEST_SUITE_P(FileTree, DurableWritePowerLoss,
                         ::testing::Values(DurableWriteCase{"Replacing", "old record", Breakage::None, true},
                                           DurableWriteCase{"Creating", std::nullopt, Breakage::None, true},
                                           DurableWriteCase{"ReplacingWithoutTheFileFlush", "old record",
                                                            Breakage::JournalFlushIgnored, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The model itself

TEST(PowerLossModel, KeepsOnlyWhatWasFlushed) {
  // One sequence of calls on /d and the tree /d must hold after the power loss.
  struct Case {
    const char* what;
    std::function<void(Env&)> steps;
    std::string tree_after_cut;  // describe_tree("/d")
  };
  enum class Flush { No, Yes };
  // Returns void, which lets ASSERT_* end the lambda on failure.
  auto write_file = [](Env& disk, const char* path, std::string_view text, Flush flush) {
    auto file = disk.open_file(path, OpenMode::CreateTruncate);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(disk.write(*file, std::as_bytes(std::span(text.data(), text.size()))));
    if (flush == Flush::Yes) {
      ASSERT_TRUE(disk.sync(*file));
    }
  };
  const Case cases[] = {
      {"a new file, neither flushed nor its directory", [&](Env& d) { write_file(d, "/d/f", "x", Flush::No); }, ""},
      {"a new file flushed, its directory not", [&](Env& d) { write_file(d, "/d/f", "x", Flush::Yes); }, ""},
      {"a new file not flushed, its directory flushed",
       [&](Env& d) {
         // The directory flush keeps the entry, but the file's data was never flushed, so the file
         // survives empty.
         write_file(d, "/d/f", "x", Flush::No);
         ASSERT_TRUE(d.sync_directory("/d"));
       },
       "f=\n"},
      {"a new file and its directory flushed",
       [&](Env& d) {
         write_file(d, "/d/f", "x", Flush::Yes);
         ASSERT_TRUE(d.sync_directory("/d"));
       },
       "f=x\n"},
      {"a flushed directory whose new subdirectory's entries were not flushed",
       [&](Env& d) {
         // /d keeps sub, but sub's own entries were never flushed, so f is lost even though its
         // data was synced.
         ASSERT_TRUE(d.create_directory("/d/sub"));
         write_file(d, "/d/sub/f", "x", Flush::Yes);
         ASSERT_TRUE(d.sync_directory("/d"));
       },
       "sub/\n"},
      {"a rename whose directory was not flushed",
       [&](Env& d) {
         // The rename happens after the last flush of /d, so the old name f comes back.
         write_file(d, "/d/f", "x", Flush::Yes);
         ASSERT_TRUE(d.sync_directory("/d"));
         ASSERT_TRUE(d.rename("/d/f", "/d/g"));
       },
       "f=x\n"},
      {"a move out of a flushed source into an unflushed destination",
       [&](Env& d) {
         // The source loses f through its flush, while the unflushed destination never gains it,
         // so the file is gone from both.
         ASSERT_TRUE(d.create_directory("/d/a"));
         ASSERT_TRUE(d.create_directory("/d/b"));
         write_file(d, "/d/a/f", "x", Flush::Yes);
         ASSERT_TRUE(d.sync_directory("/d/a"));
         ASSERT_TRUE(d.sync_directory("/d"));
         ASSERT_TRUE(d.rename("/d/a/f", "/d/b/f"));
         ASSERT_TRUE(d.sync_directory("/d/a"));
       },
       "a/\nb/\n"},
      {"a move into a flushed destination out of an unflushed source",
       [&](Env& d) {
         // The destination's flush keeps f there, and the unflushed source still holds it, so it
         // appears twice. A move is only settled once both directories are flushed.
         ASSERT_TRUE(d.create_directory("/d/a"));
         ASSERT_TRUE(d.create_directory("/d/b"));
         write_file(d, "/d/a/f", "x", Flush::Yes);
         ASSERT_TRUE(d.sync_directory("/d/a"));
         ASSERT_TRUE(d.sync_directory("/d"));
         ASSERT_TRUE(d.rename("/d/a/f", "/d/b/f"));
         ASSERT_TRUE(d.sync_directory("/d/b"));
       },
       "a/\na/f=x\nb/\nb/f=x\n"},
      {"a flushed file rewritten without a flush",
       [&](Env& d) {
         // CreateTruncate without a sync: the truncation and the new data are both lost, and the
         // flushed contents come back.
         write_file(d, "/d/f", "old", Flush::Yes);
         ASSERT_TRUE(d.sync_directory("/d"));
         write_file(d, "/d/f", "new", Flush::No);
       },
       "f=old\n"},
  };
  // Each case starts from a fresh disk with only /d durable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PowerLossEnv disk;
    disk.put_durable_directory("/d");
    c.steps(disk);
    disk.power_loss();
    EXPECT_EQ(disk.describe_tree("/d"), c.tree_after_cut);
  }
}

// The fake must report the same error text as the operating system gives for each errno, so code
// paths that inspect errors behave alike on both.
TEST(PowerLossModel, AnswersAsThePosixImplementation) {
  PowerLossEnv disk;
  disk.put_durable_file("/d/file", "12345");
  disk.put_durable_file("/d/full/inner", "");
  disk.put_durable_directory("/d/empty");
  auto error_of = [](const Status& status) { return status ? std::string("success") : status.error().text(); };
  const std::string exists = testing::os_error(EEXIST).text();
  const std::string missing = testing::os_error(ENOENT).text();
  const std::string not_directory = testing::os_error(ENOTDIR).text();
  const std::string not_empty = testing::os_error(ENOTEMPTY).text();
  const std::string is_directory = testing::os_error(EISDIR).text();
  struct Case {
    const char* what;
    Status result;
    std::string expected;
  };
  // Every call in the list fails, so the disk is the same for each of them and their order does
  // not matter.
  const Case cases[] = {
      {"create an existing directory", disk.create_directory("/d/empty"), exists},
      {"create over a file", disk.create_directory("/d/file"), exists},
      {"create below a missing parent", disk.create_directory("/d/none/x"), missing},
      {"create below a file", disk.create_directory("/d/file/x"), not_directory},
      {"remove a full directory", disk.remove_directory("/d/full"), not_empty},
      {"remove a file as a directory", disk.remove_directory("/d/file"), not_directory},
      {"remove a directory as a file", disk.remove_file("/d/empty"), is_directory},
      {"remove a missing file", disk.remove_file("/d/none"), missing},
      {"rename a missing entry", disk.rename("/d/none", "/d/other"), missing},
      {"rename a directory over a full one", disk.rename("/d/empty", "/d/full"), not_empty},
      {"rename a directory over a file", disk.rename("/d/empty", "/d/file"), not_directory},
      {"rename a file over a directory", disk.rename("/d/file", "/d/empty"), is_directory},
      {"rename a directory into itself", disk.rename("/d/empty", "/d/empty/x"), testing::os_error(EINVAL).text()},
      {"flush a file as a directory", disk.sync_directory("/d/file"), not_directory},
      {"flush a missing directory", disk.sync_directory("/d/none"), missing},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.result), c.expected) << c.what;

  // CreateNew on an existing file must fail with AlreadyExists rather than truncate it.
  auto file = disk.open_file("/d/file", OpenMode::CreateNew);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(disk.open_file("/d/none", OpenMode::Read).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(disk.open_file("/d/none", OpenMode::WriteExisting).error().kind(), ErrorKind::NotFound);

  auto appended = disk.open_file("/d/file", OpenMode::Append);
  ASSERT_TRUE(appended);
  const std::string_view more = "678";
  ASSERT_TRUE(disk.write(*appended, std::as_bytes(std::span(more.data(), more.size()))));
  auto reader = disk.open_file("/d/file", OpenMode::Read);
  ASSERT_TRUE(reader);
  std::byte buffer[4];
  // After the append the file holds "12345678", eight bytes. Reading 4 bytes at offset 6 returns
  // only the 2 left. value_or(99) turns a failed read into a visible mismatch.
  EXPECT_EQ(disk.read_at(*reader, 6, buffer).value_or(99), 2u);
  EXPECT_EQ(disk.file_size(*reader).value_or(0), 8u);

  // An empty directory is replaced by a rename; listings leave out "." and "..".
  ASSERT_TRUE(disk.create_directory("/d/moved"));
  // Renaming a directory onto an empty one replaces it, unlike the full directory refused above.
  EXPECT_EQ(error_of(disk.rename("/d/moved", "/d/empty")), "success");
  auto listed = disk.list_directory("/d");
  ASSERT_TRUE(listed);
  std::string names;
  for (const DirEntry& entry : *listed) names += entry.name + (entry.kind == EntryKind::Directory ? "/ " : " ");
  // The names come out sorted, each directory marked with "/".
  EXPECT_EQ(names, "empty/ file full/ ");
  // The fallback is Special, so a failed status call cannot pass as a directory.
  EXPECT_EQ(disk.status("/d/full", FollowLinks::Yes).value_or(FileStatus{EntryKind::Special, 0}).kind,
            EntryKind::Directory);

  // Handles die with the power.
  disk.power_loss();
  // The handle opened before the cut is no longer valid, so syncing it fails with EBADF.
  EXPECT_EQ(error_of(disk.sync(*reader)), testing::os_error(EBADF).text());
}

}  // namespace
}  // namespace orvel
