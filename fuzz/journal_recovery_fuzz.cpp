// The journal reader and the recovery decision. The first input byte says
// which of the live, staging and backup directories exist and whether a
// journal file is there; the rest is the journal's bytes. Recovery must end
// in exactly the outcome the recovery rules give (worked out here from the
// rules themselves, not from the decision table the code uses), and whatever
// it does, a tree that is or was live is never removed while it is the only
// copy.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/transaction.h"
#include "fuzz/fuzz_check.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvel::fuzz::check;
using orvel::testing::describe_tree;
using orvel::testing::write_test_file;

constexpr std::string_view kModule = "Mod";
constexpr std::string_view kLiveTree = "live tree";
constexpr std::string_view kBackupTree = "backup tree";

struct Layout {
  bool live = false;
  bool staging = false;
  bool backup = false;
  bool journal = false;
};

Layout layout_of(std::uint8_t mask) {
  return {.live = (mask & 1) != 0, .staging = (mask & 2) != 0, .backup = (mask & 4) != 0, .journal = (mask & 8) != 0};
}

struct Workspace {
  orvel::testing::TempDir dir;
  fs::path root = dir / "root";
  fs::path live = root / kModule;
  fs::path transaction = root / (std::string(orvel::kTransactionPrefix) + std::string(kModule));
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

void lay_out(const Workspace& work, const Layout& layout, std::string_view journal) {
  fs::remove_all(work.root);
  fs::create_directories(work.root);
  if (layout.live) write_test_file(work.live / "keep.txt", kLiveTree);
  if (layout.staging) write_test_file(work.transaction / orvel::kStagingName / "app.exe", "staged tree");
  if (layout.backup) write_test_file(work.transaction / orvel::kBackupName / "keep.txt", kBackupTree);
  if (layout.journal) write_test_file(work.transaction / orvel::kJournalName, journal);
}

enum class Expected { Nothing, Completed, RolledBack, Discarded, Refused };

// The recovery rules in their written order.
Expected expected_outcome(const Layout& layout, const orvel::Journal& journal) {
  if (layout.live && !layout.staging && (journal.committed || layout.backup || !journal.had_live)) {
    return Expected::Completed;
  }
  if (journal.committed) return Expected::Refused;
  if (journal.had_live && !layout.live && layout.backup) return Expected::RolledBack;
  if (layout.staging && !layout.backup && layout.live == journal.had_live) return Expected::Discarded;
  return Expected::Refused;
}

std::string live_contents(const Workspace& work) {
  const fs::path marker = work.live / "keep.txt";
  return fs::exists(marker) ? orvel::testing::read_test_file(marker) : std::string();
}

void check_outcome(const Workspace& work, Expected expected, const orvel::RecoveryResult& result,
                   const std::string& before, const orvel::Journal* journal) {
  const std::string after = describe_tree(work.root);
  switch (expected) {
    case Expected::Completed:
      check(result.has_value() && result->has_value() && (*result)->version == journal->version,
            "a completed installation is reported with the journal's version");
      check(after == before, "reporting a completed installation changes nothing", after);
      return;
    case Expected::Refused:
      check(!result.has_value(), "an unsettled state is refused");
      check(after == before, "a refusal changes nothing", after);
      return;
    case Expected::Nothing:
    case Expected::Discarded:
    case Expected::RolledBack:
      check(result.has_value() && !result->has_value(), "a settled transaction reports nothing",
            result ? "" : result.error().text());
      check(!fs::exists(work.transaction), "a settled transaction leaves no transaction directory", after);
      return;
  }
}

// Independent of which outcome was expected: the live tree, or the backup
// when no live tree exists, survives.
void check_no_only_copy_removed(const Workspace& work, const Layout& layout) {
  const std::string live = live_contents(work);
  if (layout.live) check(live == kLiveTree, "the live tree is never removed or replaced by recovery", live);
  if (!layout.live && layout.backup) {
    const bool backup_kept = fs::exists(work.transaction / orvel::kBackupName / "keep.txt");
    check(backup_kept || live == kBackupTree, "the only copy of the old tree is kept or made live again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Workspace& work = workspace();
  const Layout layout = layout_of(data[0]);
  lay_out(work, layout, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string before = describe_tree(work.root);

  orvel::testing::FaultEnv fault_env;  // records sleeps, so no retry pause is real
  orvel::ScopedEnv scoped(fault_env);
  auto installation = orvel::Installation::open(work.root, kModule);
  check(installation.has_value(), "the module's directories open");
  auto journal = orvel::read_journal(work.transaction);
  const auto result = installation->recover();

  if (!journal) {
    check(!result.has_value(), "an unreadable journal stops recovery");
    check(describe_tree(work.root) == before, "an unreadable journal leaves everything as it was");
  } else if (!journal->has_value()) {
    check_outcome(work, layout.backup ? Expected::Refused : Expected::Nothing, result, before, nullptr);
  } else {
    check_outcome(work, expected_outcome(layout, **journal), result, before, &**journal);
  }
  if (result && !result->has_value() && layout.backup && !layout.live) {
    check(live_contents(work) == kBackupTree, "a rollback makes the old tree live again");
  }
  check_no_only_copy_removed(work, layout);
  return 0;
}
