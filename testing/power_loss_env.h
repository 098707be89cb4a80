#pragma once

// An in-memory file system behind Env that can lose power.
//
// The model is the strict promise POSIX makes, not what a friendly file
// system such as ext4 with data=ordered happens to do:
//
// - Every file and directory is an inode. A file has its current bytes and its
//   durable bytes; a directory has its current entry list and its durable entry
//   list.
// - sync(file) makes that file's current bytes durable, nothing else: not its
//   name in its directory. On a directory handle it makes that directory's
//   entry list durable, as sync_directory does.
// - sync_directory(dir) makes that directory's current entry list durable:
//   creations, removals, renames into and out of it. Nothing below it.
// - A new file's durable bytes are empty; a new directory's durable entry list
//   is empty. Writeback hints make nothing durable.
// - power_loss() keeps what a disk would hold after a cut: starting from the
//   root, the tree reachable through durable entry lists, every file cut back
//   to its durable bytes (a file never flushed is empty). Everything else is
//   dropped and every open handle becomes invalid. A rename between two
//   directories of which only the source was flushed loses the entry; one of
//   which only the destination was flushed leaves it under both names (as
//   independent copies after the cut).
//
// Paths are absolute; "/" exists from the start. Links and special files are
// never created (no Env call makes one). Errors carry the texts and
// categories of the POSIX implementation.
//
// Handles are real descriptors (FileHandle closes what it holds), mapped to
// the in-memory open file or directory; a reused number replaces the stale
// mapping. A directory handle keeps to its directory even after that is
// moved or removed, as a descriptor does; removals through it follow the
// rules above (durable once its directory is flushed). Thread-safe: one
// mutex guards everything.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/env.h"

namespace orvel::testing {

class PowerLossEnv : public Env {
 public:
  PowerLossEnv();
  ~PowerLossEnv() override;
  PowerLossEnv(const PowerLossEnv&) = delete;
  PowerLossEnv& operator=(const PowerLossEnv&) = delete;

  // Test setup and inspection, outside the model: no counting, no faults.
  // Writes a file (and any missing parent), all of it durable at once.
  void put_durable_file(const Path& path, std::string_view contents);
  // Makes a directory (and any missing parent), durable at once.
  void put_durable_directory(const Path& path);
  // Every entry below `root` as testing::describe_tree shows a real tree;
  // empty when `root` is absent.
  [[nodiscard]] std::string describe_tree(const Path& root) const;
  // The current contents of a file; absent when there is no file there.
  [[nodiscard]] std::optional<std::string> file_contents(const Path& path) const;

  // The cut: see the model above. Also lifts a stop, so the next run works.
  void power_loss();

  // Changing calls, counted as FaultEnv counts them: opening to create or
  // write, write, sync, rename, removals, directory creation and directory sync.
  [[nodiscard]] int changing_calls() const;
  // After `count` more changing calls, every later changing call fails with
  // "simulated crash" and changes nothing.
  void stop_after_changing_calls(int count);
  [[nodiscard]] bool stopped() const;
  // One line per changing call that went through ("rename /a -> /b").
  [[nodiscard]] std::vector<std::string> changing_call_log() const;

  // Switches that break the durability the code asks for, to prove that a
  // sweep notices. A flush of exactly `directory` succeeds and does nothing,
  // as if the code never asked for it.
  void ignore_directory_syncs_of(const Path& directory);
  // A flush of a file opened directly inside `directory` succeeds and does
  // nothing.
  void ignore_file_syncs_in(const Path& directory);

  Result<FileHandle> open_file(const Path& path, OpenMode mode) override;
  Result<std::size_t> read(FileHandle& file, std::span<std::byte> buffer) override;
  Result<std::size_t> read_at(FileHandle& file, std::uint64_t offset, std::span<std::byte> buffer) override;
  Status write(FileHandle& file, std::span<const std::byte> data) override;
  Status sync(FileHandle& file) override;
  Status start_writeback(FileHandle& file, std::uint64_t offset, std::uint64_t length) override;
  Result<std::uint64_t> file_size(FileHandle& file) override;
  Status try_lock_exclusive(FileHandle& file) override;
  Result<FileStatus> status(const Path& path, FollowLinks follow) override;
  Result<std::vector<DirEntry>> list_directory(const Path& path) override;
  Status create_directory(const Path& path) override;
  Status rename(const Path& from, const Path& to) override;
  // Does nothing, as on POSIX.
  Status set_temporary(const Path& path, bool temporary) override;
  Status remove_file(const Path& path) override;
  Status remove_directory(const Path& path) override;
  Status sync_directory(const Path& path) override;
  // The same large figure for every existing path: no volume here fills up.
  Result<std::uint64_t> free_space(const Path& path) override;
  Result<FileHandle> open_directory(const Path& path) override;
  Result<FileHandle> open_directory_at(FileHandle& parent, std::string_view name) override;
  Result<std::vector<DirEntry>> list_directory_at(FileHandle& directory) override;
  Status remove_at(FileHandle& directory, std::string_view name, RemoveAs expected) override;
  // "/" for the working directory and "/bin/orvel_updater" for the program;
  // no environment variables; the console and the clock are the real ones.
  Result<Path> current_directory() override;
  Result<Path> executable_path() override;
  std::optional<std::string> get_environment(const std::string& name) override;
  void write_console(ConsoleStream stream, std::string_view text) override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  LocalTime local_time_now() override;
  std::int64_t unix_time_now() override;
  SystemName system_name() override;
  Result<std::thread> start_thread(std::function<void()> body) override;

 private:
  struct Inode;
  using InodePtr = std::shared_ptr<Inode>;
  struct OpenFile;
  struct Location;

  // The directory at `path`, made with its parents where missing, every entry
  // on the way durable (test setup only; the caller holds the lock).
  InodePtr durable_directory(const std::vector<std::string>& names);

  [[nodiscard]] Result<InodePtr> find(const Path& path) const;
  [[nodiscard]] Result<Location> find_parent(const Path& path) const;
  [[nodiscard]] Result<OpenFile*> open_file_of(const FileHandle& file);
  // The directory inode behind a handle from open_directory(_at).
  [[nodiscard]] Result<InodePtr> directory_of(const FileHandle& directory);
  // A new handle on a directory inode (the caller holds the lock).
  [[nodiscard]] Result<FileHandle> open_directory_handle(InodePtr directory, const Path& path);
  // The "simulated crash" error once the stop is reached; counts the call otherwise.
  [[nodiscard]] std::optional<Error> enter_changing_call(const std::string& what);

  mutable std::mutex mutex_;
  InodePtr root_;
  std::map<NativeHandle, std::unique_ptr<OpenFile>> open_files_;
  int changing_calls_ = 0;
  int stop_after_ = -1;
  bool stopped_ = false;
  std::vector<std::string> call_log_;
  std::set<std::string> unsynced_directories_;
  std::set<std::string> unsynced_file_directories_;
};

}  // namespace orvel::testing
