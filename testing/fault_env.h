#pragma once

// A test Env that forwards to the real file system but can break chosen
// calls, stop all changes after the k-th changing call (a simulated crash),
// change the disk right after a listing, report a chosen free space and time,
// record sleeps instead of sleeping, and capture console output.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"

namespace orvel::testing {

enum class EnvCall {
  OpenFile,
  Read,
  Write,
  Sync,
  FileSize,
  Lock,
  Status,
  ListDirectory,
  CreateDirectory,
  Rename,
  SetTemporary,
  RemoveFile,
  RemoveDirectory,
  SyncDirectory,
  FreeSpace,
  OpenDirectory,
  OpenDirectoryAt,
  ListDirectoryAt,
  RemoveAt,
};

enum class SleepMode { Record, RecordAndSleep };
enum class ConsoleMode { Capture, CaptureAndPass };

class FaultEnv : public EnvWrapper {
 public:
  explicit FaultEnv(Env& target = system_env()) : EnvWrapper(target) {}

  // Every call of `call` whose path contains `path_part` (empty: any path)
  // fails with `error`, `times` times (negative: always). A call on a
  // directory handle matches the path the handle was opened with through
  // this FaultEnv, joined with the entry name ("dir/name"); for a handle
  // opened elsewhere only the name is known.
  void fail_call(EnvCall call, Error error, std::string path_part = {}, int times = -1);
  void clear_faults();

  // Changing calls: opening to create or write, write, sync, rename, removals
  // (remove_at included), directory creation and directory sync. Setting the
  // temporary mark is not one: it changes no contents and no name.
  [[nodiscard]] int changing_calls() const;
  // After `count` changing calls went through, every later changing call
  // fails with "simulated crash" and changes nothing: the disk stays as a
  // crash at that point would leave it.
  void stop_after_changing_calls(int count);
  // The `index`-th changing call (1-based) fails once with `error`; later
  // calls proceed normally.
  void fail_changing_call(int index, Error error);
  [[nodiscard]] bool stopped() const;

  // Runs `action` with the listed directory's path right after every
  // successful listing (list_directory and list_directory_at), before the
  // caller sees the entries: the moment to change the disk under a walk.
  void after_listing(std::function<void(const Path&)> action);

  // Makes free_space() report `bytes` for every path; absent: the real figure.
  void set_free_space(std::optional<std::uint64_t> bytes);

  void set_sleep_mode(SleepMode mode) { sleep_mode_ = mode; }
  [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const;

  void set_console_mode(ConsoleMode mode) { console_mode_ = mode; }
  [[nodiscard]] std::string console_out() const;
  [[nodiscard]] std::string console_err() const;

  void set_environment(const std::string& name, std::optional<std::string> value);
  // Replaces what unix_time_now() reports; absent: the real clock.
  void set_unix_time(std::optional<std::int64_t> seconds);
  // Replaces what current_directory() / executable_path() report.
  void set_current_directory(Result<Path> value);
  void set_executable_path(Result<Path> value);

  Result<FileHandle> open_file(const Path& p, OpenMode m) override;
  Result<std::size_t> read(FileHandle& f, std::span<std::byte> b) override;
  // Counts as EnvCall::Read.
  Result<std::size_t> read_at(FileHandle& f, std::uint64_t o, std::span<std::byte> b) override;
  Status write(FileHandle& f, std::span<const std::byte> d) override;
  Status sync(FileHandle& f) override;
  Result<std::uint64_t> file_size(FileHandle& f) override;
  Status try_lock_exclusive(FileHandle& f) override;
  Result<FileStatus> status(const Path& p, FollowLinks f) override;
  Result<std::vector<DirEntry>> list_directory(const Path& p) override;
  Status create_directory(const Path& p) override;
  Status rename(const Path& a, const Path& b) override;
  Status set_temporary(const Path& p, bool t) override;
  Status remove_file(const Path& p) override;
  Status remove_directory(const Path& p) override;
  Status sync_directory(const Path& p) override;
  Result<std::uint64_t> free_space(const Path& p) override;
  Result<FileHandle> open_directory(const Path& p) override;
  Result<FileHandle> open_directory_at(FileHandle& d, std::string_view n) override;
  Result<std::vector<DirEntry>> list_directory_at(FileHandle& d) override;
  Status remove_at(FileHandle& d, std::string_view n, RemoveAs e) override;
  Result<Path> current_directory() override;
  Result<Path> executable_path() override;
  std::optional<std::string> get_environment(const std::string& n) override;
  void write_console(ConsoleStream s, std::string_view t) override;
  void sleep_for(std::chrono::nanoseconds d) override;
  std::int64_t unix_time_now() override;

 private:
  struct Fault {
    EnvCall call;
    Error error;
    std::string path_part;
    int times;
  };
  // Returns the error to inject for this call, if any, and counts changing calls.
  std::optional<Error> check(EnvCall call, const std::string& path, bool changing);
  void remember_directory(const FileHandle& directory, const Path& path);
  [[nodiscard]] Path directory_path(const FileHandle& directory) const;
  void run_after_listing(const Path& listed);

  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  int changing_calls_ = 0;
  int stop_after_ = -1;
  int fail_index_ = -1;
  std::optional<Error> fail_index_error_;
  bool stopped_ = false;
  SleepMode sleep_mode_ = SleepMode::Record;
  std::vector<std::chrono::nanoseconds> sleeps_;
  ConsoleMode console_mode_ = ConsoleMode::Capture;
  std::string console_out_;
  std::string console_err_;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_;
  std::optional<Result<Path>> current_directory_;
  std::optional<Result<Path>> executable_path_;
  std::function<void(const Path&)> after_listing_;
  std::optional<std::uint64_t> free_space_;
  std::optional<std::int64_t> unix_time_;
  // The path each directory handle was opened with, by native handle (a
  // reused number replaces the stale entry).
  std::map<NativeHandle, Path> directory_paths_;
};

}  // namespace orvel::testing
