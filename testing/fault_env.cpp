/*
 * Wraps another Env so that tests can break chosen calls. Each forwarding method first asks
 * check() whether to inject an error, and only otherwise passes the call to the target. All
 * recorded and configured state sits under one mutex. Changing calls are counted, and stop_after_
 * and fail_index_ are absolute positions in that count, fixed when they are set. Directory handles
 * are mapped to the paths they were opened with, so calls made on a handle can still match path
 * faults. The after-listing hook runs outside the lock.
 */
#include "testing/fault_env.h"

#include <algorithm>

#include "testing/temp_dir.h"

namespace orvel::testing {

// Appended; check() uses the first matching fault in this order, so an earlier fault shadows later
// ones for the same call.
void FaultEnv::fail_call(EnvCall call, Error error, std::string path_part, int times) {
  std::lock_guard lock(mutex_);
  faults_.push_back({call, std::move(error), std::move(path_part), times});
}

// Resets the stop point, the one-off failure and the stopped state, but not the count of changing
// calls.
void FaultEnv::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  stop_after_ = -1;
  fail_index_ = -1;
  stopped_ = false;
}

int FaultEnv::changing_calls() const {
  std::lock_guard lock(mutex_);
  return changing_calls_;
}

void FaultEnv::stop_after_changing_calls(int count) {
  std::lock_guard lock(mutex_);
  // Relative to now. With changing_calls_ 5 and count 2, stop_after_ becomes 7: calls six and
  // seven go through and the eighth stops.
  stop_after_ = changing_calls_ + count;
}

void FaultEnv::fail_changing_call(int index, Error error) {
  std::lock_guard lock(mutex_);
  // With changing_calls_ 5 and index 1, fail_index_ becomes 6, so the very next changing call
  // fails.
  fail_index_ = changing_calls_ + index;
  fail_index_error_ = std::move(error);
}

bool FaultEnv::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::vector<std::chrono::nanoseconds> FaultEnv::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::string FaultEnv::console_out() const {
  std::lock_guard lock(mutex_);
  return console_out_;
}

std::string FaultEnv::console_err() const {
  std::lock_guard lock(mutex_);
  return console_err_;
}

void FaultEnv::set_environment(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  // A later setting replaces an earlier one. A stored nullopt makes get_environment() report the
  // variable as absent instead of asking the target.
  std::erase_if(environment_, [&](const auto& entry) { return entry.first == name; });
  environment_.emplace_back(name, std::move(value));
}

void FaultEnv::after_listing(std::function<void(const Path&)> action) {
  std::lock_guard lock(mutex_);
  after_listing_ = std::move(action);
}

void FaultEnv::set_free_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  free_space_ = bytes;
}

void FaultEnv::set_current_directory(Result<Path> value) {
  std::lock_guard lock(mutex_);
  current_directory_ = std::move(value);
}

void FaultEnv::set_executable_path(Result<Path> value) {
  std::lock_guard lock(mutex_);
  executable_path_ = std::move(value);
}

std::optional<Error> FaultEnv::check(EnvCall call, const std::string& path, bool changing) {
  std::lock_guard lock(mutex_);
  if (changing) {
    // Once stopped, every changing call fails until clear_faults(), and none of them is counted.
    if (stopped_) return Error::other("simulated crash");
    // The stop test comes before the increment, so exactly stop_after_ calls are counted.
    if (stop_after_ >= 0 && changing_calls_ >= stop_after_) {
      stopped_ = true;
      return Error::other("simulated crash");
    }
    ++changing_calls_;
    // The failing call is still counted, although it reaches nothing; the index is then dropped so
    // it fails only once.
    if (changing_calls_ == fail_index_ && fail_index_error_) {
      fail_index_ = -1;
      return *fail_index_error_;
    }
  }
  for (Fault& fault : faults_) {
    // A fault whose times reached zero is spent; a negative count never reaches zero, so that
    // fault never runs out.
    if (fault.call != call || fault.times == 0) continue;
    // A substring test on the generic path text. Calls on a file handle pass an empty path, so
    // only faults with an empty path_part match them.
    if (!fault.path_part.empty() && path.find(fault.path_part) == std::string::npos) continue;
    // A negative count is left alone and so never runs out.
    if (fault.times > 0) --fault.times;
    return fault.error;
  }
  return std::nullopt;
}

void FaultEnv::remember_directory(const FileHandle& directory, const Path& path) {
  std::lock_guard lock(mutex_);
  // A reused native handle number overwrites the stale entry.
  directory_paths_[directory.native()] = path;
}

Path FaultEnv::directory_path(const FileHandle& directory) const {
  std::lock_guard lock(mutex_);
  auto found = directory_paths_.find(directory.native());
  // An unknown handle gives an empty Path, so a path joined from it holds just the entry name.
  return found == directory_paths_.end() ? Path() : found->second;
}

void FaultEnv::run_after_listing(const Path& listed) {
  std::function<void(const Path&)> action;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so the call below can run without it.
    action = after_listing_;
  }
  // Outside the lock: the action may well call this Env.
  if (action) action(listed);
}

namespace {

// Opening to read or to write an existing file is not counted; every other mode is a changing
// call.
bool mode_changes(OpenMode mode) { return mode != OpenMode::Read && mode != OpenMode::WriteExisting; }
}  // namespace

Result<FileHandle> FaultEnv::open_file(const Path& p, OpenMode m) {
  // Checked before forwarding, so a failing call never reaches the target.
  if (auto e = check(EnvCall::OpenFile, generic_text(p), mode_changes(m))) return fail(*e);
  return EnvWrapper::open_file(p, m);
}
Result<std::size_t> FaultEnv::read(FileHandle& f, std::span<std::byte> b) {
  if (auto e = check(EnvCall::Read, {}, false)) return fail(*e);
  return EnvWrapper::read(f, b);
}
Result<std::size_t> FaultEnv::read_at(FileHandle& f, std::uint64_t o, std::span<std::byte> b) {
  if (auto e = check(EnvCall::Read, {}, false)) return fail(*e);
  return EnvWrapper::read_at(f, o, b);
}
Status FaultEnv::write(FileHandle& f, std::span<const std::byte> d) {
  if (auto e = check(EnvCall::Write, {}, true)) return fail(*e);
  return EnvWrapper::write(f, d);
}
Status FaultEnv::sync(FileHandle& f) {
  if (auto e = check(EnvCall::Sync, {}, true)) return fail(*e);
  return EnvWrapper::sync(f);
}
Result<std::uint64_t> FaultEnv::file_size(FileHandle& f) {
  if (auto e = check(EnvCall::FileSize, {}, false)) return fail(*e);
  return EnvWrapper::file_size(f);
}
Status FaultEnv::try_lock_exclusive(FileHandle& f) {
  if (auto e = check(EnvCall::Lock, {}, false)) return fail(*e);
  return EnvWrapper::try_lock_exclusive(f);
}
Result<FileStatus> FaultEnv::status(const Path& p, FollowLinks f) {
  if (auto e = check(EnvCall::Status, generic_text(p), false)) return fail(*e);
  return EnvWrapper::status(p, f);
}
Result<std::vector<DirEntry>> FaultEnv::list_directory(const Path& p) {
  if (auto e = check(EnvCall::ListDirectory, generic_text(p), false)) return fail(*e);
  auto listed = EnvWrapper::list_directory(p);
  // Runs only after a successful listing and before the entries are returned.
  if (listed) run_after_listing(p);
  return listed;
}
Status FaultEnv::create_directory(const Path& p) {
  if (auto e = check(EnvCall::CreateDirectory, generic_text(p), true)) return fail(*e);
  return EnvWrapper::create_directory(p);
}
Status FaultEnv::rename(const Path& a, const Path& b) {
  // Only the source path is matched against path faults.
  if (auto e = check(EnvCall::Rename, generic_text(a), true)) return fail(*e);
  return EnvWrapper::rename(a, b);
}
Status FaultEnv::set_temporary(const Path& p, bool t) {
  if (auto e = check(EnvCall::SetTemporary, generic_text(p), false)) return fail(*e);
  return EnvWrapper::set_temporary(p, t);
}
Status FaultEnv::remove_file(const Path& p) {
  if (auto e = check(EnvCall::RemoveFile, generic_text(p), true)) return fail(*e);
  return EnvWrapper::remove_file(p);
}
Status FaultEnv::remove_directory(const Path& p) {
  if (auto e = check(EnvCall::RemoveDirectory, generic_text(p), true)) return fail(*e);
  return EnvWrapper::remove_directory(p);
}
Status FaultEnv::sync_directory(const Path& p) {
  if (auto e = check(EnvCall::SyncDirectory, generic_text(p), true)) return fail(*e);
  return EnvWrapper::sync_directory(p);
}
Result<std::uint64_t> FaultEnv::free_space(const Path& p) {
  if (auto e = check(EnvCall::FreeSpace, generic_text(p), false)) return fail(*e);
  {
    std::lock_guard lock(mutex_);
    // The fault check above still applies before the chosen figure is reported.
    if (free_space_) return *free_space_;
  }
  return EnvWrapper::free_space(p);
}
Result<FileHandle> FaultEnv::open_directory(const Path& p) {
  if (auto e = check(EnvCall::OpenDirectory, generic_text(p), false)) return fail(*e);
  auto opened = EnvWrapper::open_directory(p);
  // Only handles that really opened are recorded, under the path they were opened with.
  if (opened) remember_directory(*opened, p);
  return opened;
}
Result<FileHandle> FaultEnv::open_directory_at(FileHandle& d, std::string_view n) {
  // Built before check() so that faults can match "dir/name".
  const Path path = directory_path(d) / n;
  if (auto e = check(EnvCall::OpenDirectoryAt, generic_text(path), false)) return fail(*e);
  auto opened = EnvWrapper::open_directory_at(d, n);
  if (opened) remember_directory(*opened, path);
  return opened;
}
Result<std::vector<DirEntry>> FaultEnv::list_directory_at(FileHandle& d) {
  const Path path = directory_path(d);
  if (auto e = check(EnvCall::ListDirectoryAt, generic_text(path), false)) return fail(*e);
  auto listed = EnvWrapper::list_directory_at(d);
  if (listed) run_after_listing(path);
  return listed;
}
Status FaultEnv::remove_at(FileHandle& d, std::string_view n, RemoveAs e) {
  if (auto error = check(EnvCall::RemoveAt, generic_text((directory_path(d) / n)), true)) return fail(*error);
  return EnvWrapper::remove_at(d, n, e);
}

Result<Path> FaultEnv::current_directory() {
  {
    std::lock_guard lock(mutex_);
    // The stored Result may hold an error, which is returned as is.
    if (current_directory_) return *current_directory_;
  }
  return EnvWrapper::current_directory();
}

Result<Path> FaultEnv::executable_path() {
  {
    std::lock_guard lock(mutex_);
    if (executable_path_) return *executable_path_;
  }
  return EnvWrapper::executable_path();
}

std::optional<std::string> FaultEnv::get_environment(const std::string& n) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, value] : environment_) {
      if (name == n) return value;
    }
  }
  return EnvWrapper::get_environment(n);
}

void FaultEnv::write_console(ConsoleStream s, std::string_view t) {
  {
    std::lock_guard lock(mutex_);
    (s == ConsoleStream::Out ? console_out_ : console_err_).append(t);
  }
  if (console_mode_ == ConsoleMode::CaptureAndPass) EnvWrapper::write_console(s, t);
}

void FaultEnv::sleep_for(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
  }
  // Every sleep is recorded; it only really sleeps in RecordAndSleep mode.
  if (sleep_mode_ == SleepMode::RecordAndSleep) EnvWrapper::sleep_for(d);
}

void FaultEnv::set_unix_time(std::optional<std::int64_t> seconds) {
  std::lock_guard lock(mutex_);
  unix_time_ = seconds;
}

std::int64_t FaultEnv::unix_time_now() {
  {
    std::lock_guard lock(mutex_);
    // A chosen time replaces the target's clock until it is set back to absent.
    if (unix_time_) return *unix_time_;
  }
  return EnvWrapper::unix_time_now();
}

}  // namespace orvel::testing
