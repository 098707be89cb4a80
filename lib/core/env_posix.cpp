// POSIX implementation of Env. Every errno is turned into an Error here and
// nowhere else.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "core/env.h"
#include "core/error_posix.h"

namespace orvel {
namespace {

std::unexpected<Error> last_os_error() { return fail(posix_error(errno)); }

int fd_of(const FileHandle& file) { return static_cast<int>(file.native()); }

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Special;
}

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::Read:
      return O_RDONLY;
    case OpenMode::WriteExisting:
      return O_WRONLY | O_NOFOLLOW;
    case OpenMode::CreateTruncate:
    case OpenMode::CreateTruncateExecutable:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::CreateNew:
    case OpenMode::CreateNewTemporary:
    case OpenMode::CreateNewPrivate:
      return O_RDWR | O_CREAT | O_EXCL;
    case OpenMode::OpenOrCreate:
      return O_RDWR | O_CREAT;
    case OpenMode::Append:
      return O_WRONLY | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

// What a new file may be at most; the process umask takes away the rest.
mode_t creation_permissions(OpenMode mode) {
  if (mode == OpenMode::CreateNewPrivate) return 0600;
  return mode == OpenMode::CreateTruncateExecutable ? 0777 : 0666;
}

// A directory for the handle-relative calls: a link at the end is refused.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Runs an opening call until a signal no longer interrupts it.
template <class OpenCall>
Result<FileHandle> open_retrying(OpenCall open_call) {
  int fd;
  do {
    fd = open_call();
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return FileHandle(fd);
}

class PosixEnv final : public Env {
 public:
  // A peer that closes its end of a connection while a TLS library writes to
  // it must show as a failed write, not end an unattended run: the process
  // ignores SIGPIPE from the moment the system is first asked for anything.
  PosixEnv() { ::signal(SIGPIPE, SIG_IGN); }

  Result<FileHandle> open_file(const Path& path, OpenMode mode) override {
    return open_retrying(
        [&] { return ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, creation_permissions(mode)); });
  }

  Result<std::size_t> read(FileHandle& file, std::span<std::byte> buffer) override {
    for (;;) {
      const ssize_t count = ::read(fd_of(file), buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) return last_os_error();
    }
  }

  Result<std::size_t> read_at(FileHandle& file, std::uint64_t offset, std::span<std::byte> buffer) override {
    for (;;) {
      const ssize_t count = ::pread(fd_of(file), buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) return last_os_error();
    }
  }

  Status write(FileHandle& file, std::span<const std::byte> data) override {
    while (!data.empty()) {
      const ssize_t count = ::write(fd_of(file), data.data(), data.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        return last_os_error();
      }
      data = data.subspan(static_cast<std::size_t>(count));
    }
    return {};
  }

  Status sync(FileHandle& file) override {
    if (::fsync(fd_of(file)) != 0) return last_os_error();
    return {};
  }

  Status start_writeback(FileHandle& file, std::uint64_t offset, std::uint64_t length) override {
    if (::sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) !=
        0) {
      return last_os_error();
    }
    return {};
  }

  Result<std::uint64_t> file_size(FileHandle& file) override {
    struct stat info {};
    if (::fstat(fd_of(file), &info) != 0) return last_os_error();
    return static_cast<std::uint64_t>(info.st_size);
  }

  Status try_lock_exclusive(FileHandle& file) override {
    // An OFD lock belongs to the open file description, so it is released
    // when our handle closes or the process dies, and it conflicts with
    // other descriptions even inside one process (unlike classic POSIX locks).
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;  // the whole file, however long it grows
    if (::fcntl(fd_of(file), F_OFD_SETLK, &request) == 0) return {};
    int code = errno;
    if (code == EINVAL) {
      // Kernels without OFD locks: flock has the same lifetime rules.
      if (::flock(fd_of(file), LOCK_EX | LOCK_NB) == 0) return {};
      code = errno;
    }
    if (code == EAGAIN || code == EACCES || code == EWOULDBLOCK) {
      return fail(Error(ErrorKind::WouldBlock, posix_error(code).text(), code));
    }
    return fail(posix_error(code));
  }

  Result<FileStatus> status(const Path& path, FollowLinks follow) override {
    struct stat info {};
    const int rc = follow == FollowLinks::Yes ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (rc != 0) return last_os_error();
    return FileStatus{kind_of_mode(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
  }

  Result<std::vector<DirEntry>> list_directory(const Path& path) override {
    const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return last_os_error();
    return list_and_close(dir_fd);
  }

  Status create_directory(const Path& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return last_os_error();
    return {};
  }

  Status rename(const Path& from, const Path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
  }

  Status set_temporary(const Path&, bool) override { return {}; }

  Status remove_file(const Path& path) override {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return {};
  }

  Status remove_directory(const Path& path) override {
    if (::rmdir(path.c_str()) != 0) return last_os_error();
    return {};
  }

  Status sync_directory(const Path& path) override {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0) return fail(posix_error(code));
    return {};
  }

  Result<std::uint64_t> free_space(const Path& path) override {
    struct statvfs info {};
    int rc;
    do {
      rc = ::statvfs(path.c_str(), &info);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_os_error();
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }

  Result<FileHandle> open_directory(const Path& path) override {
    return open_retrying([&] { return ::open(path.c_str(), kDirectoryOpenFlags); });
  }

  Result<FileHandle> open_directory_at(FileHandle& parent, std::string_view name) override {
    const std::string entry(name);
    return open_retrying([&] { return ::openat(fd_of(parent), entry.c_str(), kDirectoryOpenFlags); });
  }

  Result<std::vector<DirEntry>> list_directory_at(FileHandle& directory) override {
    // The stream takes over the descriptor it reads, so it gets a copy.
    const int copy = ::fcntl(fd_of(directory), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return last_os_error();
    return list_and_close(copy);
  }

  Status remove_at(FileHandle& directory, std::string_view name, RemoveAs expected) override {
    const std::string entry(name);
    const int flags = expected == RemoveAs::EmptyDirectory ? AT_REMOVEDIR : 0;
    if (::unlinkat(fd_of(directory), entry.c_str(), flags) != 0) return last_os_error();
    return {};
  }

  Result<Path> current_directory() override {
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return last_os_error();
      buffer.resize(buffer.size() * 2);
    }
    return Path(buffer.data());
  }

  Result<Path> executable_path() override {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
      const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (length < 0) return last_os_error();
      if (static_cast<std::size_t>(length) < buffer.size()) return Path(std::string(buffer.data(), length));
      buffer.resize(buffer.size() * 2);
    }
  }

  std::optional<std::string> get_environment(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  void write_console(ConsoleStream stream, std::string_view text) override {
    const int fd = stream == ConsoleStream::Out ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
      const ssize_t count = ::write(fd, text.data(), text.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;  // a closed or broken console is not our problem
      text.remove_prefix(static_cast<std::size_t>(count));
    }
  }

  void sleep_for(std::chrono::nanoseconds duration) override {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec remaining{static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }

  LocalTime local_time_now() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    return {local.tm_year + 1900,
            local.tm_mon + 1,
            local.tm_mday,
            local.tm_hour,
            local.tm_min,
            local.tm_sec,
            static_cast<int>(now.tv_nsec / 1'000'000)};
  }

  std::int64_t unix_time_now() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
  }

  Result<std::thread> start_thread(std::function<void()> body) override {
    try {
      return std::thread(std::move(body));
    } catch (const std::system_error& refused) {
      return fail(posix_error(refused.code().value()));
    }
  }

  SystemName system_name() override {
    utsname name{};
    if (::uname(&name) != 0) return {};
    return {name.sysname, name.machine};
  }

 private:
  // The entries of the open directory `dir_fd`, read from its start; the
  // descriptor is closed in every case.
  static Result<std::vector<DirEntry>> list_and_close(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      const int code = errno;
      ::close(dir_fd);
      return fail(posix_error(code));
    }
    // A copied descriptor shares its read position with the original, which
    // an earlier listing left at the end.
    ::rewinddir(dir);
    std::vector<DirEntry> entries;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        const int code = errno;
        ::closedir(dir);
        if (code != 0) return fail(posix_error(code));
        return entries;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      auto kind = kind_of_dirent(dir_fd, *entry);
      if (!kind) {
        ::closedir(dir);
        return fail(kind.error());
      }
      entries.push_back({std::string(name), *kind});
    }
  }

  static Result<EntryKind> kind_of_dirent(int dir_fd, const dirent& entry) {
    switch (entry.d_type) {
      case DT_REG:
        return EntryKind::File;
      case DT_DIR:
        return EntryKind::Directory;
      case DT_LNK:
        return EntryKind::Symlink;
      case DT_UNKNOWN:
        break;
      default:
        return EntryKind::Special;
    }
    // Some file systems do not fill d_type; ask without following links.
    struct stat info {};
    if (::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
    return kind_of_mode(info.st_mode);
  }
};

}  // namespace

void FileHandle::close() {
  if (is_open()) {
    ::close(static_cast<int>(handle_));
    handle_ = kNoNativeHandle;
  }
}

// POSIX paths are bytes, and the updater's are UTF-8: nothing to convert.
std::string path_to_utf8(const Path& path) { return path.native(); }

Path path_from_utf8(std::string_view text) { return Path(std::string(text)); }

Env& system_env() {
  static PosixEnv instance;
  return instance;
}

}  // namespace orvel
