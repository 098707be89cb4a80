// File-tree primitives of the install transaction.
#include "core/file_tree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/text.h"

namespace orvel {
namespace {

constexpr std::string_view kSpecialEntryMessage = "Staged installation contains a special file or link";
constexpr std::string_view kTempNamePrefix = ".tmp";
constexpr int kTempNameRandomChars = 6;
// Enough draws that only a directory flooded with our own leftovers (or a
// fault that reports every name as taken) exhausts them.
constexpr int kTempNameAttempts = 65536;
constexpr std::string_view kTempNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_component_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Windows refuses a rename with access denied while anything inside the
// directory is held open; those refusals pass once the holder lets go. Every
// other failure would fail the same way again.
bool is_transient(ErrorKind kind) {
  return kind == ErrorKind::PermissionDenied || kind == ErrorKind::WouldBlock || kind == ErrorKind::Interrupted;
}

// The path as a double-quoted literal with backslash escapes, so that a name
// with spaces, quotes or control characters reads unambiguously in a message.
std::string quoted_path(const Path& path) {
  std::string quoted = "\"";
  for (const char c : path_to_utf8(path)) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(byte));
          quoted += escaped;
        } else {
          quoted += c;
        }
      }
    }
  }
  quoted += '"';
  return quoted;
}

Error at_path(const Error& error, const Path& path) {
  return Error(error.kind(), error.text() + " at path " + quoted_path(path), error.os_code());
}

std::string random_temp_name() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kTempNameAlphabet.size() - 1);
  std::string name(kTempNamePrefix);
  for (int i = 0; i < kTempNameRandomChars; ++i) name += kTempNameAlphabet[pick(generator)];
  return name;
}

bool is_temp_name(std::string_view name) {
  return name.size() == kTempNamePrefix.size() + kTempNameRandomChars && name.starts_with(kTempNamePrefix) &&
         name.find_first_not_of(kTempNameAlphabet, kTempNamePrefix.size()) == std::string_view::npos;
}

struct TempFile {
  Path path;
  FileHandle handle;
};

Result<TempFile> create_temp_file(const Path& directory) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    Path candidate = directory / random_temp_name();
    auto file = env().open_file(candidate, OpenMode::CreateNewTemporary);
    if (file) return TempFile{std::move(candidate), std::move(*file)};
    if (file.error().kind() != ErrorKind::AlreadyExists) return fail(at_path(file.error(), candidate));
  }
  return fail(at_path(Error(ErrorKind::AlreadyExists, "too many temporary files exist"), directory));
}

// Until the rename succeeds the destination is untouched; the rename swaps in
// the complete, flushed new file at once. The file would keep its temporary
// mark under the destination's name, so the mark goes just before the rename
// and comes back when the rename fails and the file is a leftover again.
Status fill_and_move_into_place(TempFile& temp, const Path& destination, std::string_view contents) {
  if (auto written = write_text(temp.handle, contents); !written) return fail(at_path(written.error(), temp.path));
  if (auto synced = env().sync(temp.handle); !synced) return synced;
  temp.handle.close();
  if (auto unmarked = env().set_temporary(temp.path, false); !unmarked) {
    return fail(at_path(unmarked.error(), temp.path));
  }
  auto moved = env().rename(temp.path, destination);
  // Only a hint for whoever finds the file should removing it fail as well.
  if (!moved) (void)env().set_temporary(temp.path, true);
  return moved;
}

// A staged file or directory to flush.
struct StagedEntry {
  Path path;
  EntryKind kind;
};

// A file's flush makes its contents durable, a directory's its entries: a
// POSIX file system may otherwise lose a freshly created name across a power
// cut even though the file behind it was flushed.
Status flush_staged_entry(const StagedEntry& entry) {
  if (entry.kind == EntryKind::Directory) return env().sync_directory(entry.path);
  auto file = env().open_file(entry.path, OpenMode::WriteExisting);
  if (!file) return fail(file.error());
  return env().sync(*file);
}

// The staged files in depth-first listing order, each directory after what
// it holds. The walk stops at the first listing error or special entry; the
// entries seen before it are still flushed, and their flush errors come
// first, as if each entry were flushed when met.
struct StagedFiles {
  std::vector<StagedEntry> entries;
  Status stop;
};

void collect_staged_files(const Path& directory, StagedFiles& staged) {
  auto entries = env().list_directory(directory);
  if (!entries) {
    staged.stop = fail(entries.error());
    return;
  }
  for (const DirEntry& entry : *entries) {
    const Path path = directory / entry.name;
    switch (entry.kind) {
      case EntryKind::Directory:
        collect_staged_files(path, staged);
        if (!staged.stop) return;
        staged.entries.push_back({path, EntryKind::Directory});
        continue;
      case EntryKind::File:
        staged.entries.push_back({path, EntryKind::File});
        continue;
      case EntryKind::Symlink:
      case EntryKind::Special:
        break;
    }
    // Links could point the installed tree anywhere, and opening a FIFO or a
    // device for writing can block or act on hardware: neither is installed.
    staged.stop = fail_other(std::string(kSpecialEntryMessage));
    return;
  }
}

// One flush after another is dominated by the wait for each file's journal
// commit; flushes that wait together share commits, so a few workers cut the
// cost of many small files several times over.
constexpr std::size_t kFlushWorkers = 8;
constexpr std::size_t kFilesPerFlushWorker = 16;

// Flushes every entry and returns the error of the first failing one in
// `entries` order. After a failure no entry later than it is started.
Status flush_entries(const std::vector<StagedEntry>& entries) {
  std::vector<Status> results(entries.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{entries.size()};
  auto work = [&] {
    for (std::size_t index = next++; index < entries.size() && index < first_failure; index = next++) {
      results[index] = flush_staged_entry(entries[index]);
      if (results[index]) continue;
      std::size_t current = first_failure;
      while (index < current && !first_failure.compare_exchange_weak(current, index)) {
      }
    }
  };
  const std::size_t helpers = std::min(kFlushWorkers, entries.size() / kFilesPerFlushWorker);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    auto started = env().start_thread(work);
    if (!started) break;  // fewer helpers only make it slower
    threads.push_back(std::move(*started));
  }
  work();
  for (std::thread& thread : threads) thread.join();
  for (Status& result : results) {
    if (!result) return result;
  }
  return {};
}
}  // namespace

// Module names and versions become directory and file names in every
// installation, Windows ones included, so a device name is refused on every
// platform: no real module or version needs one.
Status validate_path_component(std::string_view component) {
  const bool valid = !component.empty() && component.front() != '.' && component.back() != '.' &&
                     std::all_of(component.begin(), component.end(), is_component_byte) &&
                     !is_windows_device_name(component);
  if (valid) return {};
  return fail(ErrorKind::InvalidInput, "Invalid path component: " + std::string(component));
}

namespace {

// A digit from 1 to 9, or the superscript one, two or three (U+00B9, U+00B2,
// U+00B3) in UTF-8.
bool is_port_number(std::string_view number) {
  constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') ||
         std::ranges::find(kSuperscripts, number) != kSuperscripts.end();
}

bool is_port_device(std::string_view stem) {
  if (stem.size() < 4) return false;
  const std::string_view port = stem.substr(0, 3);
  return (json::equal_ignoring_ascii_case(port, "COM") || json::equal_ignoring_ascii_case(port, "LPT")) &&
         is_port_number(stem.substr(3));
}

// What Windows refuses in a name whatever the file system: the control
// characters and the characters its path syntax reserves.
bool is_refused_on_windows(char c) {
  constexpr std::string_view kReserved = "<>:\"/\\|?*";
  return static_cast<unsigned char>(c) < 0x20 || kReserved.find(c) != std::string_view::npos;
}

}  // namespace

bool is_windows_device_name(std::string_view component) {
  // Windows looks only at the text before the first dot, without the spaces
  // that end it.
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  constexpr std::array<std::string_view, 6> kNamedDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  return is_port_device(stem) || std::ranges::any_of(kNamedDevices, [stem](std::string_view device) {
           return json::equal_ignoring_ascii_case(stem, device);
         });
}

bool is_valid_windows_name(std::string_view component) {
  // Windows drops a trailing dot or space when it opens a name, so such a
  // name would reach a different file than it says.
  return !component.empty() && component.back() != '.' && component.back() != ' ' &&
         std::ranges::none_of(component, is_refused_on_windows) && !is_windows_device_name(component);
}

Result<DirectoryState> inspect_directory(const Path& path) {
  auto status = env().status(path, FollowLinks::No);
  if (!status) {
    if (status.error().kind() == ErrorKind::NotFound) return DirectoryState::Absent;
    return fail(status.error());
  }
  if (status->kind == EntryKind::Directory) return DirectoryState::Present;
  return fail_other("Expected a directory, refusing to replace " + path_to_utf8(path));
}

Status rename_with_retry(const Path& from, const Path& to) {
  for (int attempt = 1;; ++attempt) {
    Status renamed = env().rename(from, to);
    if (renamed || !is_transient(renamed.error().kind()) || attempt == kRenameAttempts) return renamed;
    env().sleep_for(kRenameRetryPause);
  }
}

Status validate_staged_tree(const Path& directory) {
  StagedFiles staged;
  collect_staged_files(directory, staged);
  if (staged.stop) staged.entries.push_back({directory, EntryKind::Directory});
  if (auto flushed = flush_entries(staged.entries); !flushed) return flushed;
  return staged.stop;
}

Status write_file_durably(const Path& destination, std::string_view contents) {
  // An empty path or a bare root names no file that could be replaced.
  if (!destination.has_relative_path()) return fail_other("Missing parent directory");
  const Path directory = destination.has_parent_path() ? destination.parent_path() : Path(".");

  auto temp = create_temp_file(directory);
  if (!temp) return fail(temp.error());
  if (auto moved = fill_and_move_into_place(*temp, destination, contents); !moved) {
    temp->handle.close();
    // The caller needs the original error; a temp file we cannot remove is a
    // harmless leftover that the transaction cleanup sweeps away.
    (void)env().remove_file(temp->path);
    return moved;
  }
  // A rename is only durable once its directory is flushed; without this a
  // crash could bring back the old contents after we reported success.
  return env().sync_directory(directory);
}

Status remove_chosen_files(const Path& directory, const std::function<bool(const DirEntry&)>& chosen) {
  auto entries = env().list_directory(directory);
  if (!entries) {
    if (entries.error().kind() == ErrorKind::NotFound) return {};
    return fail(entries.error());
  }
  for (const DirEntry& entry : *entries) {
    if (entry.kind == EntryKind::Directory || !chosen(entry)) continue;
    if (auto removed = env().remove_file(directory / entry.name); !removed) return removed;
  }
  return {};
}

Status remove_abandoned_temp_files(const Path& directory) {
  return remove_chosen_files(
      directory, [](const DirEntry& entry) { return entry.kind == EntryKind::File && is_temp_name(entry.name); });
}

Status ensure_free_space(const Path& directory, std::uint64_t bytes, std::string_view work) {
  constexpr std::uint64_t kMargin = 1'048'576;
  const auto free = env().free_space(directory);
  if (!free) return {};
  const std::uint64_t needed = bytes + std::min(kMargin, std::numeric_limits<std::uint64_t>::max() - bytes);
  if (*free >= needed) return {};
  return fail(ErrorKind::Other, "Not enough free space to " + std::string(work) + ": " + std::to_string(needed) +
                                    " bytes needed, " + std::to_string(*free) + " free");
}

}  // namespace orvel
