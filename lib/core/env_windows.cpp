// Windows implementation of Env. Every Windows error code is turned into an
// Error here and nowhere else. Paths are UTF-16 inside this file and UTF-8
// everywhere else.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <system_error>

#include "core/env.h"
#include "core/error_windows.h"

namespace orvel {
namespace {

std::unexpected<Error> last_os_error() { return fail(last_windows_error()); }

HANDLE handle_of(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

FileHandle adopt(HANDLE handle) { return FileHandle(reinterpret_cast<NativeHandle>(handle)); }

// Refusals the system gives no code for, in the codes that mean the same.
std::unexpected<Error> not_a_directory() { return fail(windows_error(ERROR_PATH_NOT_FOUND)); }
std::unexpected<Error> is_a_directory() { return fail(windows_error(ERROR_ACCESS_DENIED)); }
// ERROR_STOPPED_ON_SYMLINK, which not every SDK names.
constexpr DWORD kStoppedOnSymlink = 681;
std::unexpected<Error> stopped_at_link() { return fail(windows_error(kStoppedOnSymlink)); }

// The longest name one directory entry can have on the file systems Windows
// uses (NTFS, ReFS, exFAT, FAT with long names), in UTF-16 units.
constexpr std::size_t kMaxNameLength = 255;

bool has_name_too_long(std::wstring_view path) {
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find(L'\\', start), path.size());
    if (end - start > kMaxNameLength) return true;
    start = end + 1;
  }
  return false;
}

// The error of a failed call on `path` (and `other_path`). Windows refuses a
// name longer than a directory entry can hold as an invalid name, and Wine as
// a missing file; both are reported as the name being too long, as POSIX
// reports it.
std::unexpected<Error> path_error(std::wstring_view path, std::wstring_view other_path = {}) {
  const DWORD code = ::GetLastError();
  const bool name_refused = code == ERROR_INVALID_NAME || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  if (name_refused && (has_name_too_long(path) || has_name_too_long(other_path))) {
    return fail(windows_error(ERROR_FILENAME_EXCED_RANGE));
  }
  return fail(windows_error(code));
}

// A single call moves at most this much, so that a length always fits a DWORD.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide_of(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring converted(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, converted.data(), size);
  return converted;
}

// Unpaired surrogates become U+FFFD: the system converts without failing.
std::string utf8_of(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string converted(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, converted.data(), size, nullptr, nullptr);
  return converted;
}

// "C:\", "\\server\share\" and the like: the one place a trailing separator
// is part of the name.
bool is_root(std::wstring_view full) {
  if (full.size() == 3 && full[1] == L':') return true;
  if (full.starts_with(LR"(\\)")) {
    const std::size_t share = full.find(L'\\', 2);
    if (share == std::wstring_view::npos) return true;
    const std::size_t end = full.find(L'\\', share + 1);
    return end == std::wstring_view::npos || end + 1 == full.size();
  }
  return false;
}

// The path in the form that lifts the 260-character limit: made absolute and
// normalised by the system first, because the "\\?\" prefix turns off every
// later normalisation (separators, "." and "..").
std::wstring extended_path(const Path& path) {
  std::wstring text = path.native();
  if (text.empty()) return text;
  std::ranges::replace(text, L'/', L'\\');
  if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)")) return text;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return text;
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  while (full.size() > 1 && full.back() == L'\\' && !is_root(full)) full.pop_back();
  // A device ("CON" becomes "\\.\CON") keeps the form the system gave it.
  if (full.starts_with(LR"(\\.\)") || full.starts_with(LR"(\\?\)")) return full;
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  if (full.size() >= 2 && full[1] == L':') return LR"(\\?\)" + full;
  return full;
}

bool is_name_surrogate(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

EntryKind kind_of(DWORD attributes, DWORD reparse_tag) {
  if (is_name_surrogate(attributes, reparse_tag)) return EntryKind::Symlink;
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) return EntryKind::Special;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Directory;
  return EntryKind::File;
}

Result<FILE_ATTRIBUTE_TAG_INFO> attribute_tag_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return last_os_error();
  return info;
}

bool is_plain_directory(const FILE_ATTRIBUTE_TAG_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

struct OpenRequest {
  DWORD access;
  DWORD disposition;
  DWORD flags;
};

// Reading attributes is added everywhere: the checks after opening need it.
OpenRequest open_request(OpenMode mode) {
  constexpr DWORD kAttributes = FILE_READ_ATTRIBUTES;
  switch (mode) {
    case OpenMode::Read:
      return {GENERIC_READ | kAttributes, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::WriteExisting:
      return {GENERIC_WRITE | kAttributes, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT};
    case OpenMode::CreateTruncate:
    case OpenMode::CreateTruncateExecutable:  // no permission bit makes a program here
      return {GENERIC_WRITE | kAttributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::CreateNew:
      return {GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::CreateNewTemporary:
      return {GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY};
    // The directory's access list is inherited: the owner's folder decides.
    case OpenMode::CreateNewPrivate:
      return {GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::OpenOrCreate:
      return {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL};
    case OpenMode::Append:
      return {FILE_APPEND_DATA | SYNCHRONIZE | kAttributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL};
  }
  return {GENERIC_READ | kAttributes, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL};
}

// Handles are never inheritable (no security attributes), and every sharing
// is granted so that renaming a directory that holds an open file of ours is
// not blocked by us.
Result<FileHandle> create_file(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
  const HANDLE handle = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return path_error(path);
  return adopt(handle);
}

// A directory for the handle-relative calls: a reparse point or anything
// that is not a directory is refused, never followed. The check runs on the
// opened handle, which cannot be swapped for something else any more.
Result<FileHandle> refuse_unless_plain_directory(Result<FileHandle> directory) {
  if (!directory) return directory;
  auto info = attribute_tag_of(handle_of(*directory));
  if (!info) return fail(info.error());
  if (!is_plain_directory(*info)) return not_a_directory();
  return directory;
}

Result<FileHandle> open_plain_directory(const std::wstring& path) {
  return refuse_unless_plain_directory(create_file(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                                   OPEN_EXISTING,
                                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
}

// `name` must be one entry directly inside the directory: anything that could
// lead elsewhere is refused.
Result<std::wstring> entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string_view::npos) {
    return fail(ErrorKind::InvalidInput, "Not a single directory entry name");
  }
  return wide_of(name);
}

using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                          ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using StatusToErrorCall = ULONG(NTAPI*)(NTSTATUS);

// The native calls behind CreateFileW, looked up at run time so that nothing
// has to link against ntdll. Only they open a name relative to a directory
// handle, which keeps a walk inside its tree whatever happens to the paths
// above it.
struct NativeCalls {
  NtCreateFileCall create_file = nullptr;
  StatusToErrorCall error_of_status = nullptr;
};

const NativeCalls& native_calls() {
  static const NativeCalls calls = [] {
    NativeCalls found;
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return found;
    found.create_file =
        reinterpret_cast<NtCreateFileCall>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile")));
    found.error_of_status =
        reinterpret_cast<StatusToErrorCall>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    return found;
  }();
  return calls;
}

// Opens `name` inside `directory` as itself (a reparse point is opened, not
// followed), with every sharing granted.
Result<FileHandle> open_entry_at(FileHandle& directory, std::string_view name, ACCESS_MASK access) {
  auto wide_name = entry_name(name);
  if (!wide_name) return fail(wide_name.error());
  const NativeCalls& calls = native_calls();
  if (calls.create_file == nullptr || calls.error_of_status == nullptr) {
    return fail(windows_error(ERROR_PROC_NOT_FOUND));
  }
  UNICODE_STRING object_name{};
  object_name.Buffer = wide_name->data();
  object_name.Length = static_cast<USHORT>(wide_name->size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, handle_of(directory), nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE opened = INVALID_HANDLE_VALUE;
  const NTSTATUS status = calls.create_file(
      &opened, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) return fail(windows_error(calls.error_of_status(status)));
  return adopt(opened);
}

// Why FindFirstFileExW found nothing, in the terms the other platforms use:
// a missing directory, something that is not one, or an empty drive root.
Result<std::vector<DirEntry>> explain_failed_listing(const std::wstring& directory, DWORD code) {
  const DWORD attributes = ::GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_os_error();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return not_a_directory();
  if (code == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};
  return fail(windows_error(code));
}

// The entries of the directory at `directory` (an extended path), in the
// system's order.
Result<std::vector<DirEntry>> list_entries(const std::wstring& directory) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = directory + (directory.ends_with(L'\\') ? L"*" : L"\\*");
  const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return explain_failed_listing(directory, ::GetLastError());
  std::vector<DirEntry> entries;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back({utf8_of(name), kind_of(found.dwFileAttributes, found.dwReserved0)});
  } while (::FindNextFileW(search, &found));
  const DWORD code = ::GetLastError();
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return fail(windows_error(code));
  return entries;
}

// The entries of an open directory, from its start, in the system's order.
Result<std::vector<DirEntry>> list_entries_at(HANDLE directory) {
  // 64 KiB, aligned for the 64-bit fields of the records.
  std::vector<std::uint64_t> buffer(8192);
  const auto buffer_bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
  std::vector<DirEntry> entries;
  for (;;) {
    if (!::GetFileInformationByHandleEx(directory, request, buffer.data(), buffer_bytes)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) return entries;
      return fail(windows_error(code));
    }
    request = FileIdBothDirectoryInfo;
    const auto* record = reinterpret_cast<const std::byte*>(buffer.data());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(record);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      // For a reparse point the size of extended attributes holds its tag.
      if (name != L"." && name != L"..")
        entries.push_back({utf8_of(name), kind_of(info->FileAttributes, info->EaSize)});
      if (info->NextEntryOffset == 0) break;
      record += info->NextEntryOffset;
    }
  }
}

// Drops terminal escape sequences (CSI "ESC [ ... final", OSC "ESC ] ... BEL
// or ESC \", and two-byte ones) for consoles that would print them as text.
std::string without_escape_sequences(std::string_view text) {
  constexpr char kEscape = '\x1b';
  std::string plain;
  plain.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != kEscape) {
      plain.push_back(text[at++]);
      continue;
    }
    ++at;
    if (at >= text.size()) break;
    const char kind = text[at++];
    if (kind == '[') {
      while (at < text.size() && (static_cast<unsigned char>(text[at]) < 0x40 || text[at] > 0x7e)) ++at;
      ++at;  // the final byte
    } else if (kind == ']') {
      while (at < text.size() && text[at] != '\a' && text[at] != kEscape) ++at;
      if (at < text.size()) at += text[at] == '\a' ? 1 : 2;
    }
  }
  return plain;
}

struct ConsoleTarget {
  HANDLE handle = nullptr;
  bool is_console = false;
  bool understands_escapes = false;
};

ConsoleTarget console_target_of(DWORD standard_handle) {
  ConsoleTarget target;
  target.handle = ::GetStdHandle(standard_handle);
  if (target.handle == nullptr || target.handle == INVALID_HANDLE_VALUE) return target;
  DWORD mode = 0;
  target.is_console = ::GetConsoleMode(target.handle, &mode) != 0;
  if (target.is_console) {
    target.understands_escapes = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                                 ::SetConsoleMode(target.handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  return target;
}

// The standard handles as found at the first write; the console is switched
// to UTF-8 and escape sequences once, for the whole process.
class Console {
 public:
  const ConsoleTarget& target(ConsoleStream stream) {
    std::call_once(set_up_, [this] {
      ::SetConsoleOutputCP(CP_UTF8);
      out_ = console_target_of(STD_OUTPUT_HANDLE);
      err_ = console_target_of(STD_ERROR_HANDLE);
    });
    return stream == ConsoleStream::Out ? out_ : err_;
  }

 private:
  std::once_flag set_up_;
  ConsoleTarget out_;
  ConsoleTarget err_;
};

void write_to(const ConsoleTarget& target, std::string_view text) {
  if (target.handle == nullptr || target.handle == INVALID_HANDLE_VALUE || text.empty()) return;
  if (!target.is_console) {
    DWORD written = 0;
    (void)::WriteFile(target.handle, text.data(), static_cast<DWORD>(std::min(text.size(), kMaxTransfer)), &written,
                      nullptr);
    return;
  }
  const std::wstring wide = target.understands_escapes ? wide_of(text) : wide_of(without_escape_sequences(text));
  DWORD written = 0;
  (void)::WriteConsoleW(target.handle, wide.data(), static_cast<DWORD>(std::min(wide.size(), kMaxTransfer)), &written,
                        nullptr);
}

std::string machine_name(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "arm";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "ia64";
    default:
      return "";
  }
}

// A synchronous handle moves its file position even on a read at an offset;
// the position is put back so that read_at leaves it where it was.
class FilePositionKeeper {
 public:
  explicit FilePositionKeeper(HANDLE handle) : handle_(handle) {
    kept_ = ::SetFilePointerEx(handle_, LARGE_INTEGER{}, &position_, FILE_CURRENT) != 0;
  }
  ~FilePositionKeeper() {
    if (kept_) ::SetFilePointerEx(handle_, position_, nullptr, FILE_BEGIN);
  }
  FilePositionKeeper(const FilePositionKeeper&) = delete;
  FilePositionKeeper& operator=(const FilePositionKeeper&) = delete;

 private:
  HANDLE handle_;
  LARGE_INTEGER position_{};
  bool kept_;
};

OVERLAPPED overlapped_at(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

Result<std::size_t> finish_read(BOOL read_ok, DWORD count) {
  if (read_ok) return static_cast<std::size_t>(count);
  const DWORD code = ::GetLastError();
  // The end of a file read at an offset, or of a pipe whose writer left.
  if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
  return fail(windows_error(code));
}

Result<Path> path_from_buffer_call(auto call) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return last_os_error();
    if (length < buffer.size()) {
      buffer.resize(length);
      return Path(buffer);
    }
    // Too small: some calls ask for the size they need, others fill the
    // buffer to the brim; either way a larger one is tried.
    buffer.resize(std::max<std::size_t>(length, buffer.size() * 2));
  }
}

class WindowsEnv final : public Env {
 public:
  Result<FileHandle> open_file(const Path& path, OpenMode mode) override {
    const OpenRequest request = open_request(mode);
    auto file = create_file(extended_path(path), request.access, request.disposition, request.flags);
    if (!file || mode != OpenMode::WriteExisting) return file;
    auto info = attribute_tag_of(handle_of(*file));
    if (!info) return fail(info.error());
    if ((info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return stopped_at_link();
    return file;
  }

  Result<std::size_t> read(FileHandle& file, std::span<std::byte> buffer) override {
    DWORD count = 0;
    const BOOL read_ok = ::ReadFile(handle_of(file), buffer.data(),
                                    static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer)), &count, nullptr);
    return finish_read(read_ok, count);
  }

  Result<std::size_t> read_at(FileHandle& file, std::uint64_t offset, std::span<std::byte> buffer) override {
    const FilePositionKeeper keeper(handle_of(file));
    OVERLAPPED at = overlapped_at(offset);
    DWORD count = 0;
    const BOOL read_ok = ::ReadFile(handle_of(file), buffer.data(),
                                    static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer)), &count, &at);
    return finish_read(read_ok, count);
  }

  Status write(FileHandle& file, std::span<const std::byte> data) override {
    while (!data.empty()) {
      DWORD count = 0;
      if (!::WriteFile(handle_of(file), data.data(), static_cast<DWORD>(std::min(data.size(), kMaxTransfer)), &count,
                       nullptr)) {
        return last_os_error();
      }
      data = data.subspan(count);
    }
    return {};
  }

  Status sync(FileHandle& file) override {
    if (!::FlushFileBuffers(handle_of(file))) return last_os_error();
    return {};
  }

  Status start_writeback(FileHandle&, std::uint64_t, std::uint64_t) override { return {}; }

  Result<std::uint64_t> file_size(FileHandle& file) override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(file), &size)) return last_os_error();
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  Status try_lock_exclusive(FileHandle& file) override {
    // The lock belongs to this handle: another handle, even in this process,
    // is refused, and closing the handle or ending the process releases it.
    OVERLAPPED whole_file{};
    if (::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &whole_file)) {
      return {};
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return fail(Error(ErrorKind::WouldBlock, windows_error(code).text(), static_cast<int>(code)));
    }
    return fail(windows_error(code));
  }

  Result<FileStatus> status(const Path& path, FollowLinks follow) override {
    const std::wstring native = extended_path(path);
    if (follow == FollowLinks::Yes) return status_of_target(native);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(native.c_str(), GetFileExInfoStandard, &data)) return path_error(native);
    const std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return FileStatus{kind_of(data.dwFileAttributes, 0), size};
    }
    // Only the reparse tag tells a link from other reparse points.
    auto entry = create_file(native, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!entry) return fail(entry.error());
    auto info = attribute_tag_of(handle_of(*entry));
    if (!info) return fail(info.error());
    return FileStatus{kind_of(info->FileAttributes, info->ReparseTag), size};
  }

  Result<std::vector<DirEntry>> list_directory(const Path& path) override { return list_entries(extended_path(path)); }

  Status create_directory(const Path& path) override {
    const std::wstring native = extended_path(path);
    if (!::CreateDirectoryW(native.c_str(), nullptr)) return path_error(native);
    return {};
  }

  Status rename(const Path& from, const Path& to) override {
    const std::wstring source = extended_path(from);
    const std::wstring destination = extended_path(to);
    if (!::MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return path_error(source, destination);
    }
    return {};
  }

  Status set_temporary(const Path& path, bool temporary) override {
    // NORMAL stands for no attribute at all: the temporary files of durable
    // writes carry none worth keeping.
    const DWORD attributes = temporary ? FILE_ATTRIBUTE_TEMPORARY : FILE_ATTRIBUTE_NORMAL;
    const std::wstring native = extended_path(path);
    if (!::SetFileAttributesW(native.c_str(), attributes)) return path_error(native);
    return {};
  }

  Status remove_file(const Path& path) override {
    const std::wstring native = extended_path(path);
    if (!::DeleteFileW(native.c_str())) return path_error(native);
    return {};
  }

  Status remove_directory(const Path& path) override {
    const std::wstring native = extended_path(path);
    if (!::RemoveDirectoryW(native.c_str())) return path_error(native);
    return {};
  }

  // NTFS keeps the renames of one volume in order: nothing to flush.
  Status sync_directory(const Path&) override { return {}; }

  Result<std::uint64_t> free_space(const Path& path) override {
    std::wstring directory = extended_path(path);
    // Asked first so that a missing path reads as it does on other systems.
    const DWORD attributes = ::GetFileAttributesW(directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_os_error();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) directory = extended_path(path.parent_path());
    if (!directory.ends_with(L'\\')) directory.push_back(L'\\');
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr)) return last_os_error();
    return static_cast<std::uint64_t>(available.QuadPart);
  }

  Result<FileHandle> open_directory(const Path& path) override { return open_plain_directory(extended_path(path)); }

  Result<FileHandle> open_directory_at(FileHandle& parent, std::string_view name) override {
    return refuse_unless_plain_directory(open_entry_at(parent, name, FILE_LIST_DIRECTORY));
  }

  Result<std::vector<DirEntry>> list_directory_at(FileHandle& directory) override {
    return list_entries_at(handle_of(directory));
  }

  Status remove_at(FileHandle& directory, std::string_view name, RemoveAs expected) override {
    // The entry itself is opened (a reparse point as itself, never its
    // target), checked and deleted through that handle, so what is deleted is
    // what was checked.
    auto entry = open_entry_at(directory, name, DELETE);
    if (!entry) return fail(entry.error());
    auto info = attribute_tag_of(handle_of(*entry));
    if (!info) return fail(info.error());
    const bool directory_found = is_plain_directory(*info);
    if (expected == RemoveAs::EmptyDirectory && !directory_found) return not_a_directory();
    if (expected == RemoveAs::File && directory_found) return is_a_directory();
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(handle_of(*entry), FileDispositionInfo, &disposition, sizeof disposition)) {
      return last_os_error();
    }
    return {};
  }

  Result<Path> current_directory() override {
    return path_from_buffer_call([](wchar_t* buffer, DWORD size) { return ::GetCurrentDirectoryW(size, buffer); });
  }

  Result<Path> executable_path() override {
    return path_from_buffer_call([](wchar_t* buffer, DWORD size) {
      const DWORD length = ::GetModuleFileNameW(nullptr, buffer, size);
      // A truncated name fills the buffer exactly; report it as too small.
      return length == size ? size : length;
    });
  }

  std::optional<std::string> get_environment(const std::string& name) override {
    const std::wstring wide_name = wide_of(name);
    std::wstring value(256, L'\0');
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (length == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (length < value.size()) {
        value.resize(length);
        return utf8_of(value);
      }
      value.resize(length);  // the size needed, terminator included
    }
  }

  void write_console(ConsoleStream stream, std::string_view text) override { write_to(console_.target(stream), text); }

  void sleep_for(std::chrono::nanoseconds duration) override {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    // Sleep takes a DWORD, and INFINITE is one of its values.
    constexpr long long kLongestSleep = 0x7fffffff;
    while (remaining > 0) {
      const long long now = std::min(remaining, kLongestSleep);
      ::Sleep(static_cast<DWORD>(now));
      remaining -= now;
    }
  }

  LocalTime local_time_now() override {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
  }

  std::int64_t unix_time_now() override {
    // FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC.
    constexpr std::uint64_t kTicksPerSecond = 10'000'000;
    constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
  }

  SystemName system_name() override {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    return {"win32", machine_name(info.wProcessorArchitecture)};
  }

  Result<std::thread> start_thread(std::function<void()> body) override {
    try {
      return std::thread(std::move(body));
    } catch (const std::system_error& refused) {
      const int code = refused.code().value();
      if (refused.code().category() == std::system_category()) return fail(windows_error(static_cast<DWORD>(code)));
      return fail(Error(ErrorKind::Other, refused.code().message() + " (os error " + std::to_string(code) + ")", code));
    }
  }

 private:
  // The entry a path leads to once every link is followed.
  static Result<FileStatus> status_of_target(const std::wstring& path) {
    auto target = create_file(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!target) return fail(target.error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_of(*target), &info)) return last_os_error();
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    DWORD tag = 0;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      auto tagged = attribute_tag_of(handle_of(*target));
      if (!tagged) return fail(tagged.error());
      tag = tagged->ReparseTag;
    }
    return FileStatus{kind_of(info.dwFileAttributes, tag), size};
  }

  Console console_;
};

}  // namespace

void FileHandle::close() {
  if (is_open()) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNoNativeHandle;
  }
}

std::string path_to_utf8(const Path& path) { return utf8_of(path.native()); }

Path path_from_utf8(std::string_view text) { return Path(wide_of(text)); }

Env& system_env() {
  static WindowsEnv instance;
  return instance;
}

}  // namespace orvel
