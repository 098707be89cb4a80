// File-tree primitives of the install transaction.
#include "file_tree.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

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
  for (const char c : path.native()) {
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

struct TempFile {
  Path path;
  FileHandle handle;
};

Result<TempFile> create_temp_file(const Path& directory) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    Path candidate = directory / random_temp_name();
    auto file = env().open_file(candidate, OpenMode::CreateNew);
    if (file) return TempFile{std::move(candidate), std::move(*file)};
    if (file.error().kind() != ErrorKind::AlreadyExists) return fail(at_path(file.error(), candidate));
  }
  return fail(at_path(Error(ErrorKind::AlreadyExists, "too many temporary files exist"), directory));
}

// Until the rename succeeds the destination is untouched; the rename swaps in
// the complete, flushed new file at once.
Status fill_and_move_into_place(TempFile& temp, const Path& destination, std::string_view contents) {
  if (auto written = write_text(temp.handle, contents); !written) return fail(at_path(written.error(), temp.path));
  if (auto synced = env().sync(temp.handle); !synced) return synced;
  temp.handle.close();
  return env().rename(temp.path, destination);
}

Status flush_existing_file(const Path& path) {
  auto file = env().open_file(path, OpenMode::WriteExisting);
  if (!file) return fail(file.error());
  return env().sync(*file);
}

Status validate_staged_entry(const Path& path, EntryKind kind) {
  switch (kind) {
    case EntryKind::Directory:
      return validate_staged_tree(path);
    case EntryKind::File:
      return flush_existing_file(path);
    case EntryKind::Symlink:
    case EntryKind::Special:
      break;
  }
  // Links could point the installed tree anywhere, and opening a FIFO or a
  // device for writing can block or act on hardware: neither is installed.
  return fail_other(std::string(kSpecialEntryMessage));
}

}  // namespace

Status validate_path_component(std::string_view component) {
  const bool valid = !component.empty() && component.front() != '.' && component.back() != '.' &&
                     std::all_of(component.begin(), component.end(), is_component_byte);
  if (valid) return {};
  return fail(ErrorKind::InvalidInput, "Invalid path component: " + std::string(component));
}

Result<DirectoryState> inspect_directory(const Path& path) {
  auto status = env().status(path, FollowLinks::No);
  if (!status) {
    if (status.error().kind() == ErrorKind::NotFound) return DirectoryState::Absent;
    return fail(status.error());
  }
  if (status->kind == EntryKind::Directory) return DirectoryState::Present;
  return fail_other("Expected a directory, refusing to replace " + path.string());
}

Status rename_with_retry(const Path& from, const Path& to) {
  for (int attempt = 1;; ++attempt) {
    Status renamed = env().rename(from, to);
    if (renamed || !is_transient(renamed.error().kind()) || attempt == kRenameAttempts) return renamed;
    env().sleep_for(kRenameRetryPause);
  }
}

Status validate_staged_tree(const Path& directory) {
  auto entries = env().list_directory(directory);
  if (!entries) return fail(entries.error());
  for (const DirEntry& entry : *entries) {
    if (auto valid = validate_staged_entry(directory / entry.name, entry.kind); !valid) return valid;
  }
  return {};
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

}  // namespace orvel
