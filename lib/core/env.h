#pragma once

// The one interface between the updater and the operating system.
//
// Everything that touches files, directories, locks, the console, the clock or
// the process environment goes through `Env`. CMake picks the implementation
// for the platform: env_posix.cpp or env_windows.cpp. Tests install their own
// `Env` (usually an `EnvWrapper` that overrides one call) with `ScopedEnv`.
//
// docs/platform.md maps each call onto the services of each platform and
// lists how system errors are sorted into categories.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvel {

using Path = std::filesystem::path;

enum class EntryKind {
  File,
  Directory,
  Symlink,
  // FIFO, socket, block or character device: never opened by the updater.
  Special,
};

struct DirEntry {
  std::string name;  // the raw bytes of the name
  EntryKind kind;
};

struct FileStatus {
  EntryKind kind;
  std::uint64_t size;
};

enum class OpenMode {
  Read,                      // read only; the file must exist
  WriteExisting,             // write only; the file must exist; a link at the end is refused
  CreateTruncate,            // write only; created when missing, emptied when present
  CreateTruncateExecutable,  // as CreateTruncate, with the ordinary permissions of a new program
  CreateNew,                 // read and write; fails with AlreadyExists when the name is taken
  CreateNewTemporary,        // as CreateNew, for a short-lived file; see Env::set_temporary
  CreateNewPrivate,          // as CreateNew, readable by the owner only where the system has permissions
  OpenOrCreate,              // read and write; created when missing, contents kept
  Append,                    // write only, appending; created when missing
};

enum class FollowLinks { No, Yes };

// What Env::remove_at expects to find under the name.
enum class RemoveAs {
  File,            // a file, a link (never what it points to) or a special file
  EmptyDirectory,  // a directory with nothing left in it
};

enum class ConsoleStream { Out, Err };

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};

// The running system as it names itself (uname's sysname and machine); empty
// texts when it cannot tell.
struct SystemName {
  std::string os;
  std::string machine;
};

// The system's own handle of an open file, opaque outside the platform code:
// a file descriptor on POSIX, a HANDLE on Windows. Both fit a pointer-sized
// integer, and both platforms use -1 for "none".
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoNativeHandle = -1;

// An open file. Move-only; closes itself. Reads and writes go through Env so
// that tests can intercept them.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeHandle handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, kNoNativeHandle)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  [[nodiscard]] bool is_open() const { return handle_ != kNoNativeHandle; }
  [[nodiscard]] NativeHandle native() const { return handle_; }
  void close();

 private:
  NativeHandle handle_ = kNoNativeHandle;
};

class Env {
 public:
  virtual ~Env() = default;

  // Files.
  [[nodiscard]] virtual Result<FileHandle> open_file(const Path& path, OpenMode mode) = 0;
  // Reads up to buffer.size() bytes; 0 means end of file. EINTR is retried.
  [[nodiscard]] virtual Result<std::size_t> read(FileHandle& file, std::span<std::byte> buffer) = 0;
  // Reads up to buffer.size() bytes starting at `offset`, without moving the
  // file position (for readers that jump around, such as the ZIP reader);
  // 0 means `offset` is at or past the end. EINTR is retried.
  [[nodiscard]] virtual Result<std::size_t> read_at(FileHandle& file, std::uint64_t offset,
                                                    std::span<std::byte> buffer) = 0;
  // Writes every byte (short writes and EINTR are continued).
  [[nodiscard]] virtual Status write(FileHandle& file, std::span<const std::byte> data) = 0;
  [[nodiscard]] virtual Status sync(FileHandle& file) = 0;
  // Starts writing a range of the file to storage without waiting for it, so
  // that a later sync finds little left to do. A hint only: where the system
  // has no such call it does nothing; only sync makes data durable. A length
  // of 0 means up to the end of the file.
  [[nodiscard]] virtual Status start_writeback(FileHandle& file, std::uint64_t offset, std::uint64_t length) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> file_size(FileHandle& file) = 0;
  // Exclusive lock on the whole file, released when the handle closes or the
  // process dies. Fails with WouldBlock when another holder has it.
  [[nodiscard]] virtual Status try_lock_exclusive(FileHandle& file) = 0;

  // Paths.
  [[nodiscard]] virtual Result<FileStatus> status(const Path& path, FollowLinks follow) = 0;
  // Entries in the order the system returns them, without "." and "..".
  [[nodiscard]] virtual Result<std::vector<DirEntry>> list_directory(const Path& path) = 0;
  // Creates one directory; fails with AlreadyExists when the name is taken.
  [[nodiscard]] virtual Status create_directory(const Path& path) = 0;
  // Renames, replacing an existing destination file or empty directory.
  [[nodiscard]] virtual Status rename(const Path& from, const Path& to) = 0;
  // Sets or clears the mark of a short-lived file (CreateNewTemporary makes a
  // file with it). Windows holds a marked file's data in memory while it can
  // (a sync still writes it out) and keeps the mark through a rename, so the
  // mark is cleared before the file takes a lasting name. Does nothing where
  // the system has no such mark (POSIX).
  [[nodiscard]] virtual Status set_temporary(const Path& path, bool temporary) = 0;
  [[nodiscard]] virtual Status remove_file(const Path& path) = 0;
  // Removes an empty directory.
  [[nodiscard]] virtual Status remove_directory(const Path& path) = 0;
  // Makes the entries of a directory (creations, renames, removals) durable.
  [[nodiscard]] virtual Status sync_directory(const Path& path) = 0;
  // The bytes an unprivileged writer can still use on the volume holding
  // `path` (space kept back for the administrator does not count).
  [[nodiscard]] virtual Result<std::uint64_t> free_space(const Path& path) = 0;

  // Directories by handle. A walk that holds each directory open and names
  // entries relative to it cannot be led out of its tree by an entry that is
  // swapped for a link between two calls; `name` is always a single entry
  // directly inside the open directory.
  //
  // Opens a directory for the calls below; a link at the end of `path` is
  // refused, never followed.
  [[nodiscard]] virtual Result<FileHandle> open_directory(const Path& path) = 0;
  // Opens the directory `name` inside `parent`; a link or anything else that
  // is not a directory under that name is refused, never followed.
  [[nodiscard]] virtual Result<FileHandle> open_directory_at(FileHandle& parent, std::string_view name) = 0;
  // As list_directory, for an open directory; each call lists it from the start.
  [[nodiscard]] virtual Result<std::vector<DirEntry>> list_directory_at(FileHandle& directory) = 0;
  // Removes `name` inside `directory`; fails when what is there is not what
  // `expected` says.
  [[nodiscard]] virtual Status remove_at(FileHandle& directory, std::string_view name, RemoveAs expected) = 0;

  // Process.
  [[nodiscard]] virtual Result<Path> current_directory() = 0;
  [[nodiscard]] virtual Result<Path> executable_path() = 0;
  // Absent when the variable is not set.
  [[nodiscard]] virtual std::optional<std::string> get_environment(const std::string& name) = 0;
  // One write of the whole text; failures are ignored (a closed pipe must not
  // end the run).
  virtual void write_console(ConsoleStream stream, std::string_view text) = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  [[nodiscard]] virtual LocalTime local_time_now() = 0;
  // Seconds since 1970-01-01 00:00:00 UTC by the system's wall clock, for
  // comparing with signed expiry times.
  [[nodiscard]] virtual std::int64_t unix_time_now() = 0;
  [[nodiscard]] virtual SystemName system_name() = 0;
  // Starts a thread running `body`; fails when the system refuses (no
  // resources), instead of throwing.
  [[nodiscard]] virtual Result<std::thread> start_thread(std::function<void()> body) = 0;
};

// Forwards every call to another Env; a test derives from it and overrides
// the one call it wants to break.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() { return target_; }

  Result<FileHandle> open_file(const Path& p, OpenMode m) override { return target_.open_file(p, m); }
  Result<std::size_t> read(FileHandle& f, std::span<std::byte> b) override { return target_.read(f, b); }
  Result<std::size_t> read_at(FileHandle& f, std::uint64_t o, std::span<std::byte> b) override {
    return target_.read_at(f, o, b);
  }
  Status write(FileHandle& f, std::span<const std::byte> d) override { return target_.write(f, d); }
  Status sync(FileHandle& f) override { return target_.sync(f); }
  Status start_writeback(FileHandle& f, std::uint64_t o, std::uint64_t n) override {
    return target_.start_writeback(f, o, n);
  }
  Result<std::uint64_t> file_size(FileHandle& f) override { return target_.file_size(f); }
  Status try_lock_exclusive(FileHandle& f) override { return target_.try_lock_exclusive(f); }
  Result<FileStatus> status(const Path& p, FollowLinks f) override { return target_.status(p, f); }
  Result<std::vector<DirEntry>> list_directory(const Path& p) override { return target_.list_directory(p); }
  Status create_directory(const Path& p) override { return target_.create_directory(p); }
  Status rename(const Path& a, const Path& b) override { return target_.rename(a, b); }
  Status set_temporary(const Path& p, bool t) override { return target_.set_temporary(p, t); }
  Status remove_file(const Path& p) override { return target_.remove_file(p); }
  Status remove_directory(const Path& p) override { return target_.remove_directory(p); }
  Status sync_directory(const Path& p) override { return target_.sync_directory(p); }
  Result<std::uint64_t> free_space(const Path& p) override { return target_.free_space(p); }
  Result<FileHandle> open_directory(const Path& p) override { return target_.open_directory(p); }
  Result<FileHandle> open_directory_at(FileHandle& d, std::string_view n) override {
    return target_.open_directory_at(d, n);
  }
  Result<std::vector<DirEntry>> list_directory_at(FileHandle& d) override { return target_.list_directory_at(d); }
  Status remove_at(FileHandle& d, std::string_view n, RemoveAs e) override { return target_.remove_at(d, n, e); }
  Result<Path> current_directory() override { return target_.current_directory(); }
  Result<Path> executable_path() override { return target_.executable_path(); }
  std::optional<std::string> get_environment(const std::string& n) override { return target_.get_environment(n); }
  void write_console(ConsoleStream s, std::string_view t) override { target_.write_console(s, t); }
  void sleep_for(std::chrono::nanoseconds d) override { target_.sleep_for(d); }
  LocalTime local_time_now() override { return target_.local_time_now(); }
  std::int64_t unix_time_now() override { return target_.unix_time_now(); }
  SystemName system_name() override { return target_.system_name(); }
  Result<std::thread> start_thread(std::function<void()> body) override {
    return target_.start_thread(std::move(body));
  }

 private:
  Env& target_;
};

// The operating system's Env, alive for the whole process.
Env& system_env();

// The Env in force: system_env() unless a test has installed another.
Env& env();

// Installs an Env for the lifetime of this object (tests only). Not nested
// across threads: install it before starting threads that use it.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& replacement);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// A path as UTF-8 text: the form in which paths reach libraries (libcurl,
// libzip), messages, the log and the console. The native form is bytes on
// POSIX and UTF-16 on Windows, so nothing else may read it as text.
[[nodiscard]] std::string path_to_utf8(const Path& path);
// The path that UTF-8 text names.
[[nodiscard]] Path path_from_utf8(std::string_view text);

// Helpers built from the calls above, so that a test fault in one call also
// reaches them.

// Creates a directory and every missing parent; an existing directory is fine.
[[nodiscard]] Status create_directory_with_parents(const Path& path);
// Removes a directory with everything below it. The walk goes through
// directory handles, never by path: a link inside is removed as a link and
// what it points to is never entered, even when the link replaced a
// subdirectory after it was listed. `path` itself must be a directory; a link
// there is refused.
[[nodiscard]] Status remove_directory_tree(const Path& path);
// Reads a whole file into memory (small files only: configuration, journal).
[[nodiscard]] Result<std::string> read_whole_file(const Path& path);
// Writes all of `text` to an open file.
[[nodiscard]] Status write_text(FileHandle& file, std::string_view text);
// True when the path can be queried (any kind of entry, links not followed).
[[nodiscard]] bool path_exists(const Path& path);

}  // namespace orvel
