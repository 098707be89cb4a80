// The Env in force, and helpers built only from Env calls.
#include <atomic>
#include <cerrno>

#include "core/env.h"

namespace orvel {

// Closing is the platform's (env_posix.cpp, env_windows.cpp); the rest is not.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoNativeHandle);
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

namespace {

std::atomic<Env*> current_env{nullptr};

}  // namespace

Env& env() {
  Env* installed = current_env.load(std::memory_order_acquire);
  return installed ? *installed : system_env();
}

ScopedEnv::ScopedEnv(Env& replacement) : previous_(current_env.exchange(&replacement)) {}

ScopedEnv::~ScopedEnv() { current_env.store(previous_); }

namespace {

Status create_one_directory(const Path& path) {
  auto created = env().create_directory(path);
  if (!created && created.error().kind() == ErrorKind::AlreadyExists) {
    // Somebody made it meanwhile, or a trailing separator named the parent.
    auto now = env().status(path, FollowLinks::Yes);
    if (now && now->kind == EntryKind::Directory) return {};
  }
  return created;
}

}  // namespace

// Up to the nearest directory that exists, then down again creating each
// level: a loop, so a deep path costs no stack.
Status create_directory_with_parents(const Path& path) {
  std::vector<Path> missing;
  for (Path level = path; !level.empty();) {
    auto existing = env().status(level, FollowLinks::Yes);
    if (existing && existing->kind == EntryKind::Directory) break;
    Path parent = level.parent_path();
    const bool at_root = parent == level;
    missing.push_back(std::move(level));
    if (at_root) break;
    level = std::move(parent);
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (auto created = create_one_directory(*level); !created) return created;
  }
  return {};
}

namespace {

Status remove_contents(FileHandle& directory);

// Enters the subdirectory through its parent's handle, never by path: the
// name may have been swapped for a link or a file since the listing, and
// then it goes as that, its target never entered.
Status remove_subdirectory(FileHandle& parent, const std::string& name) {
  auto subdirectory = env().open_directory_at(parent, name);
  if (!subdirectory) {
    if (env().remove_at(parent, name, RemoveAs::File)) return {};
    return fail(subdirectory.error());
  }
  if (auto emptied = remove_contents(*subdirectory); !emptied) return emptied;
  // Some systems refuse to remove a directory that is still open.
  subdirectory->close();
  return env().remove_at(parent, name, RemoveAs::EmptyDirectory);
}

Status remove_contents(FileHandle& directory) {
  auto entries = env().list_directory_at(directory);
  if (!entries) return fail(entries.error());
  for (const DirEntry& entry : *entries) {
    Status removed = entry.kind == EntryKind::Directory ? remove_subdirectory(directory, entry.name)
                                                        : env().remove_at(directory, entry.name, RemoveAs::File);
    if (!removed) return removed;
  }
  return {};
}

}  // namespace

Status remove_directory_tree(const Path& path) {
  auto top = env().open_directory(path);
  if (!top) return fail(top.error());
  if (auto emptied = remove_contents(*top); !emptied) return emptied;
  top->close();
  return env().remove_directory(path);
}

Result<std::string> read_whole_file(const Path& path) {
  auto file = env().open_file(path, OpenMode::Read);
  if (!file) return fail(file.error());
  std::string contents;
  std::byte buffer[65536];
  for (;;) {
    auto count = env().read(*file, buffer);
    if (!count) return fail(count.error());
    if (*count == 0) break;
    contents.append(reinterpret_cast<const char*>(buffer), *count);
  }
  return contents;
}

Status write_text(FileHandle& file, std::string_view text) {
  return env().write(file, std::as_bytes(std::span(text.data(), text.size())));
}

bool path_exists(const Path& path) { return env().status(path, FollowLinks::No).has_value(); }

}  // namespace orvel
