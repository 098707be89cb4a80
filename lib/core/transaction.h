#pragma once

// The journalled install transaction of one module.
//
// A module is installed by swapping whole directory trees: the new tree is
// staged in "<root>/.orvel-update-<module>/new", flushed, and exchanged with
// the live directory "<root>/<module>" by two renames, the old tree waiting in
// ".../old" until the new version is recorded. The journal ".../transaction.json"
// is written durably before the first rename, so that whatever stops a run
// (an error, a crash, a power cut) the next run's `Installation::recover`
// finishes, rolls back or discards the transaction, or leaves both directories
// untouched with the recovery-required error.
//
// The caller holds the installation lock around every call.

#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace orvel {

// Every transaction directory in the installation root starts with this.
inline constexpr std::string_view kTransactionPrefix = ".orvel-update-";
inline constexpr std::string_view kStagingName = "new";
inline constexpr std::string_view kBackupName = "old";
inline constexpr std::string_view kJournalName = "transaction.json";

// The record in "transaction.json".
struct Journal {
  std::string version;     // exactly the text given to Installation::install
  bool had_live = false;   // the live directory existed when the transaction began
  bool committed = false;  // set by Installation::finish before the backup goes

  friend bool operator==(const Journal&, const Journal&) = default;
};

// The written form: one line, no white space, no line end, e.g.
// {"version":"1.2.3","had_live":true,"committed":false}
[[nodiscard]] std::string journal_to_text(const Journal& journal);

// No journal (the file is missing), the journal, or an error (any other read
// error, or the JSON reader's message for a damaged file).
[[nodiscard]] Result<std::optional<Journal>> read_journal(const Path& transaction_directory);

// Replaces "transaction.json" through write_file_durably: whole or not at all.
[[nodiscard]] Status write_journal(const Path& transaction_directory, const Journal& journal);

// What recovery found: an installation whose new tree is live, with the
// journal's version. The caller records the version, then calls finish.
struct CompletedInstall {
  std::string version;

  friend bool operator==(const CompletedInstall&, const CompletedInstall&) = default;
};

// Nothing to report (std::nullopt), a completed installation, or an error.
using RecoveryResult = Result<std::optional<CompletedInstall>>;

// One module's live directory and transaction directory. A plain value.
class Installation {
 public:
  // Checks the module name as a path component, then refuses a file or link
  // occupying either directory's name.
  [[nodiscard]] static Result<Installation> open(const Path& install_root, std::string_view module);

  [[nodiscard]] const Path& live() const { return live_; }
  [[nodiscard]] const Path& transaction() const { return transaction_; }
  [[nodiscard]] Path staging() const { return transaction_ / kStagingName; }
  [[nodiscard]] Path backup() const { return transaction_ / kBackupName; }
  [[nodiscard]] Path journal() const { return transaction_ / kJournalName; }

  // An empty staging directory to extract into; whatever an earlier staging
  // left goes. Refuses (recovery required) while a journal or backup exists.
  [[nodiscard]] Result<Path> prepare_staging() const;

  // Makes the staged tree live. On success the journal remains, uncommitted,
  // and the old tree waits as the backup: record `version`, then call finish.
  [[nodiscard]] Status install(std::string_view version) const;

  // Commits the journal, then removes the backup, the journal and the
  // transaction directory. A failure leaves the work to the next recovery.
  [[nodiscard]] Status finish() const;

  // Settles what an interrupted run left behind (see the table in
  // transaction.cpp).
  [[nodiscard]] RecoveryResult recover() const;

  // The recovery-required error naming the live and transaction directories:
  // the stop sign returned whenever the disk is in a state only a person
  // should settle.
  [[nodiscard]] Error recovery_required() const;

 private:
  Installation(Path live, Path transaction) : live_(std::move(live)), transaction_(std::move(transaction)) {}

  [[nodiscard]] Status install_journalled(const Journal& journal) const;
  [[nodiscard]] Status promotion_failed(const Journal& journal, const Error& error) const;
  [[nodiscard]] RecoveryResult recover_without_journal() const;
  [[nodiscard]] RecoveryResult roll_back() const;
  [[nodiscard]] RecoveryResult discard() const;

  Path live_;
  Path transaction_;
};

}  // namespace orvel
