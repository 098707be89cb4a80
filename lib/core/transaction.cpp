#include "core/transaction.h"

#include <cstdio>

#include "core/file_tree.h"
#include "json/strict_json.h"
#include "json/text.h"

namespace orvel {
namespace {

// The recovery decision. Each row is one disk state as recovery finds it
// (the journal's two flags, and which of the three directories are present);
// the first matching row decides. The rows cover every state exactly once.

enum class Flag { False, True, Either };
enum class Dir { Absent, Present, Either };
enum class Verdict { RecoveryRequired, Completed, RollBack, Discard };

struct RecoveryRule {
  Flag committed;
  Flag had_live;
  Dir live;
  Dir staging;
  Dir backup;
  Verdict verdict;
};

// clang-format off
constexpr RecoveryRule kRecoveryTable[] = {
  // committed    had_live     live          staging       backup        verdict
  {Flag::False, Flag::False, Dir::Absent,  Dir::Absent,  Dir::Absent,  Verdict::RecoveryRequired},
  {Flag::False, Flag::False, Dir::Absent,  Dir::Absent,  Dir::Present, Verdict::RecoveryRequired},
  {Flag::False, Flag::False, Dir::Absent,  Dir::Present, Dir::Absent,  Verdict::Discard},
  {Flag::False, Flag::False, Dir::Absent,  Dir::Present, Dir::Present, Verdict::RecoveryRequired},
  {Flag::False, Flag::False, Dir::Present, Dir::Absent,  Dir::Absent,  Verdict::Completed},
  {Flag::False, Flag::False, Dir::Present, Dir::Absent,  Dir::Present, Verdict::Completed},
  {Flag::False, Flag::False, Dir::Present, Dir::Present, Dir::Absent,  Verdict::RecoveryRequired},
  {Flag::False, Flag::False, Dir::Present, Dir::Present, Dir::Present, Verdict::RecoveryRequired},
  {Flag::False, Flag::True,  Dir::Absent,  Dir::Absent,  Dir::Absent,  Verdict::RecoveryRequired},
  {Flag::False, Flag::True,  Dir::Absent,  Dir::Absent,  Dir::Present, Verdict::RollBack},
  {Flag::False, Flag::True,  Dir::Absent,  Dir::Present, Dir::Absent,  Verdict::RecoveryRequired},
  {Flag::False, Flag::True,  Dir::Absent,  Dir::Present, Dir::Present, Verdict::RollBack},
  {Flag::False, Flag::True,  Dir::Present, Dir::Absent,  Dir::Absent,  Verdict::RecoveryRequired},
  {Flag::False, Flag::True,  Dir::Present, Dir::Absent,  Dir::Present, Verdict::Completed},
  {Flag::False, Flag::True,  Dir::Present, Dir::Present, Dir::Absent,  Verdict::Discard},
  {Flag::False, Flag::True,  Dir::Present, Dir::Present, Dir::Present, Verdict::RecoveryRequired},
  {Flag::True,  Flag::Either, Dir::Present, Dir::Absent, Dir::Either, Verdict::Completed},
  {Flag::True,  Flag::Either, Dir::Absent,  Dir::Either, Dir::Either, Verdict::RecoveryRequired},
  {Flag::True,  Flag::Either, Dir::Present, Dir::Present, Dir::Either, Verdict::RecoveryRequired},
};
// clang-format on

bool matches(Flag rule, bool value) { return rule == Flag::Either || (rule == Flag::True) == value; }

bool matches(Dir rule, DirectoryState state) {
  return rule == Dir::Either || (rule == Dir::Present) == (state == DirectoryState::Present);
}

Verdict decide_recovery(const Journal& journal, DirectoryState live, DirectoryState staging, DirectoryState backup) {
  for (const RecoveryRule& rule : kRecoveryTable) {
    if (matches(rule.committed, journal.committed) && matches(rule.had_live, journal.had_live) &&
        matches(rule.live, live) && matches(rule.staging, staging) && matches(rule.backup, backup)) {
      return rule.verdict;
    }
  }
  return Verdict::RecoveryRequired;  // unreachable: the table is complete
}

// Renames a directory and flushes the directories on both sides. NTFS keeps
// renames in order by itself; a POSIX file system may lose or reorder a
// rename across a power cut unless the containing directories are flushed,
// and the journal's promise rests on that order. The destination goes first:
// a cut between the two flushes may then leave the tree under both names
// (recovery stops for a person), never under neither (the tree lost).
[[nodiscard]] Status move_directory(const Path& from, const Path& to) {
  if (auto moved = rename_with_retry(from, to); !moved) return moved;
  if (auto synced = env().sync_directory(to.parent_path()); !synced) return synced;
  if (to.parent_path() == from.parent_path()) return {};
  return env().sync_directory(from.parent_path());
}

[[nodiscard]] Result<bool> is_present(const Path& directory) {
  auto state = inspect_directory(directory);
  if (!state) return fail(state.error());
  return *state == DirectoryState::Present;
}

// Steps that must hold before anything is changed: a non-empty staged tree,
// free of links, every file on stable storage.
[[nodiscard]] Status check_staged_tree(const Path& staging) {
  auto present = is_present(staging);
  if (!present) return fail(present.error());
  if (!*present) return fail_other("Staged installation is empty");
  auto entries = env().list_directory(staging);
  if (!entries) return fail(entries.error());
  if (entries->empty()) return fail_other("Staged installation is empty");
  return validate_staged_tree(staging);
}

// All three keys are required and none may repeat; other keys are skipped so
// that a journal written by a later version still reads.
[[nodiscard]] Result<Journal> parse_journal(std::string_view text) {
  Journal journal;
  const json::Field fields[] = {json::string_field("version", journal.version),
                                json::bool_field("had_live", journal.had_live),
                                json::bool_field("committed", journal.committed)};
  json::Reader reader(text);
  auto read = json::read_record(reader, {.expected = "struct Journal", .fields = fields});
  if (read) read = reader.finish();
  if (!read) return fail_other(read.error().text());
  return journal;
}

}  // namespace

std::string journal_to_text(const Journal& journal) {
  std::string text = "{\"version\":";
  json::append_string(text, journal.version);
  text += ",\"had_live\":";
  text += journal.had_live ? "true" : "false";
  text += ",\"committed\":";
  text += journal.committed ? "true" : "false";
  text += '}';
  return text;
}

Result<std::optional<Journal>> read_journal(const Path& transaction_directory) {
  auto text = read_whole_file(transaction_directory / kJournalName);
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound) return std::optional<Journal>();
    return fail(text.error());
  }
  auto journal = parse_journal(*text);
  if (!journal) return fail(journal.error());
  return std::optional<Journal>(std::move(*journal));
}

Status write_journal(const Path& transaction_directory, const Journal& journal) {
  return write_file_durably(transaction_directory / kJournalName, journal_to_text(journal));
}

Result<Installation> Installation::open(const Path& install_root, std::string_view module) {
  // Checked before any path is built from the name.
  if (auto valid = validate_path_component(module); !valid) return fail(valid.error());
  Installation installation(install_root / module,
                            install_root / (std::string(kTransactionPrefix) + std::string(module)));
  // A file or link under either name must never be replaced or entered.
  for (const Path& directory : {installation.transaction_, installation.live_}) {
    if (auto state = inspect_directory(directory); !state) return fail(state.error());
  }
  return installation;
}

Error Installation::recovery_required() const {
  return Error::other("Recovery required; preserving " + path_to_utf8(live_) + " and " + path_to_utf8(transaction_));
}

Result<Path> Installation::prepare_staging() const {
  auto journal = read_journal(transaction_);
  if (!journal) return fail(journal.error());
  if (*journal) return fail(recovery_required());
  // Without a journal, whatever an earlier staging left goes exactly as
  // recovery would clear it (and a backup still stops everything).
  if (auto cleared = recover_without_journal(); !cleared) return fail(cleared.error());
  if (auto created = create_directory_with_parents(staging()); !created) return fail(created.error());
  return staging();
}

Status Installation::install(std::string_view version) const {
  auto existing = read_journal(transaction_);
  if (!existing) return fail(existing.error());
  if (*existing) return fail(recovery_required());
  auto backup_present = is_present(backup());
  if (!backup_present) return fail(backup_present.error());
  if (*backup_present) return fail(recovery_required());
  if (auto staged = check_staged_tree(staging()); !staged) return staged;
  auto had_live = is_present(live_);
  if (!had_live) return fail(had_live.error());

  const Journal journal{std::string(version), *had_live, false};
  if (auto written = write_journal(transaction_, journal); !written) return written;
  // From here on the transaction is visible to recovery. The transaction
  // directory's own entry must be durable before a tree is moved into it.
  if (auto synced = env().sync_directory(transaction_.parent_path()); !synced) return synced;
  return install_journalled(journal);
}

Status Installation::install_journalled(const Journal& journal) const {
  if (journal.had_live) {
    if (auto moved = move_directory(live_, backup()); !moved) {
      // With this journal and the live tree where it was (or moved and moved
      // back), recovery discards the transaction and leaves the module idle.
      auto recovered = recover();
      if (!recovered) {
        return fail_other("Backup move failed: " + moved.error().text() +
                          "; recovery failed: " + recovered.error().text());
      }
      return moved;
    }
  }
  if (auto promoted = move_directory(staging(), live_); !promoted) return promotion_failed(journal, promoted.error());
  return {};
}

// The journal stays, uncommitted, in every case: the next run's recovery
// settles what this leaves.
Status Installation::promotion_failed(const Journal& journal, const Error& error) const {
  const std::string failed = "Promotion failed: " + error.text();
  const std::string stop = ". " + recovery_required().text();
  if (!journal.had_live) return fail_other(failed + stop);

  auto live_present = is_present(live_);
  if (!live_present) return fail(live_present.error());
  if (*live_present) return fail_other(failed + stop);
  // The module must not stay without a live directory if it can be helped.
  if (auto rolled_back = move_directory(backup(), live_); !rolled_back) {
    return fail_other(failed + "; rollback failed: " + rolled_back.error().text() + stop);
  }
  return fail_other(failed + stop);
}

Status Installation::finish() const {
  auto journal = read_journal(transaction_);
  if (!journal) return fail(journal.error());
  if (!*journal) return fail(recovery_required());
  auto live_present = is_present(live_);
  if (!live_present) return fail(live_present.error());
  if (!*live_present) return fail(recovery_required());
  auto staging_present = is_present(staging());
  if (!staging_present) return fail(staging_present.error());
  if (*staging_present) return fail(recovery_required());

  // Committed before the backup goes: from here on recovery can only
  // complete the installation, never roll back to a half-removed backup.
  Journal committed = **journal;
  committed.committed = true;
  if (auto written = write_journal(transaction_, committed); !written) return written;
  auto backup_present = is_present(backup());
  if (!backup_present) return fail(backup_present.error());
  if (*backup_present) {
    if (auto removed = remove_directory_tree(backup()); !removed) return removed;
  }
  if (auto removed = env().remove_file(this->journal()); !removed) return removed;
  // A journal write cut short by a killed run leaves its temporary file;
  // it is ours and goes too.
  if (auto removed = remove_abandoned_temp_files(transaction_); !removed) return removed;
  // A plain removal: anything unexpected left inside stays for the next
  // recovery rather than being swept away here.
  return env().remove_directory(transaction_);
}

RecoveryResult Installation::recover() const {
  auto journal = read_journal(transaction_);
  if (!journal) return fail(journal.error());
  if (!*journal) return recover_without_journal();

  auto live = inspect_directory(live_);
  if (!live) return fail(live.error());
  auto staging_state = inspect_directory(staging());
  if (!staging_state) return fail(staging_state.error());
  auto backup_state = inspect_directory(backup());
  if (!backup_state) return fail(backup_state.error());

  switch (decide_recovery(**journal, *live, *staging_state, *backup_state)) {
    case Verdict::Completed:
      return std::optional<CompletedInstall>(CompletedInstall{(*journal)->version});
    case Verdict::RollBack:
      return roll_back();
    case Verdict::Discard:
      return discard();
    case Verdict::RecoveryRequired:
      break;
  }
  return fail(recovery_required());
}

// Without a journal or backup, anything here is a half-filled staging tree.
RecoveryResult Installation::recover_without_journal() const {
  auto backup_present = is_present(backup());
  if (!backup_present) return fail(backup_present.error());
  if (*backup_present) return fail(recovery_required());
  auto transaction_present = is_present(transaction_);
  if (!transaction_present) return fail(transaction_present.error());
  if (*transaction_present) {
    if (auto removed = remove_directory_tree(transaction_); !removed) return fail(removed.error());
  }
  return std::nullopt;
}

RecoveryResult Installation::roll_back() const {
  if (auto restored = move_directory(backup(), live_); !restored) return fail(restored.error());
  return discard();
}

// The journal goes first: a removal cut short then leaves a transaction
// directory without a journal, which the next recovery simply removes.
RecoveryResult Installation::discard() const {
  if (auto removed = env().remove_file(journal()); !removed) return fail(removed.error());
  if (auto removed = remove_directory_tree(transaction_); !removed) return fail(removed.error());
  return std::nullopt;
}

}  // namespace orvel
