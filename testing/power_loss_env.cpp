/*
 * Simulates a file system in memory so tests can cut power at any point and see what survives.
 * Each inode keeps a current copy of its data and directory entries next to a durable copy. sync
 * copies a file's current state to durable, sync_directory does the same for a directory's
 * entries, and power_loss rebuilds the whole tree from durable state alone. Every call that
 * changes the tree first goes through enter_changing_call, which counts and logs it. Once the
 * limit from stop_after_changing_calls is reached, it fails that call and every later one until
 * power_loss.
 */
#include "testing/power_loss_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "testing/os_error.h"
#include "testing/temp_dir.h"

namespace orvel::testing {

// Files use data, directories use entries; each has a durable twin that only a sync, a directory
// sync or a put_durable call updates.
struct PowerLossEnv::Inode {
  EntryKind kind = EntryKind::File;
  std::string data;
  std::string durable_data;
  std::map<std::string, InodePtr> entries;
  std::map<std::string, InodePtr> durable_entries;
};

// position serves read and write only, and read_at leaves it alone; path is normalized at open and
// drives the sync exclusions and the log text.
struct PowerLossEnv::OpenFile {
  InodePtr inode;
  OpenMode mode;
  Path path;
  std::uint64_t position = 0;
};

// The directory holding an entry, and the entry's name in it.
struct PowerLossEnv::Location {
  InodePtr directory;
  std::string name;
};

namespace {

// What a directory reports as its size, as ext4 does for a small one.
constexpr std::uint64_t kDirectorySize = 4096;

// What free_space reports: far more than any test writes.
constexpr std::uint64_t kFreeSpace = std::uint64_t{1} << 40;

std::unexpected<Error> fail_os(int code) { return fail(os_error(code)); }

// Each open file is keyed by the native value of a real read handle on the test program, so
// closing the FileHandle closes a real file; a reused native value replaces the old entry by
// assignment.
Result<FileHandle> open_handle_key() {
  auto program = system_env().executable_path();
  if (!program) return fail(program.error());
  return system_env().open_file(*program, OpenMode::Read);
}

// The names along an absolute path; a relative one starts at "/" (the
// working directory of this file system).
std::vector<std::string> components(const Path& path) {
  // Paths are normalized lexically, so "/a/./b/../c" gives a, c, and "x/y" gives the same names as
  // "/x/y"; a ".." that would climb above the root is dropped.
  std::vector<std::string> names;
  for (const Path& part : path.lexically_normal().relative_path()) {
    const std::string name = generic_text(part);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  return names;
}

bool can_read(OpenMode mode) {
  // Modes not listed, such as Append or WriteExisting, open write-only, and reads on them fail
  // with EBADF.
  return mode == OpenMode::Read || mode == OpenMode::CreateNew || mode == OpenMode::CreateNewTemporary ||
         mode == OpenMode::CreateNewPrivate || mode == OpenMode::OpenOrCreate;
}

// Every mode but Read and WriteExisting may create the file, and open_file counts those opens as
// changing calls even when the file exists.
bool creates(OpenMode mode) { return mode != OpenMode::Read && mode != OpenMode::WriteExisting; }

std::string to_text(std::span<const std::byte> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Removes `name` from a directory's current entries, refusing what unlink and
// rmdir refuse.
template <class Entries>
Status remove_entry(Entries& entries, const std::string& name, RemoveAs expected) {
  // Only the current entries change; the durable entries keep the name until the directory is
  // synced, so power loss brings a removed entry back.
  auto found = entries.find(name);
  if (found == entries.end()) return fail_os(ENOENT);
  const bool is_directory = found->second->kind == EntryKind::Directory;
  if (expected == RemoveAs::File && is_directory) return fail_os(EISDIR);
  if (expected == RemoveAs::EmptyDirectory) {
    if (!is_directory) return fail_os(ENOTDIR);
    if (!found->second->entries.empty()) return fail_os(ENOTEMPTY);
  }
  entries.erase(found);
  return {};
}

std::string removal_text(RemoveAs expected, const Path& path) {
  return (expected == RemoveAs::File ? "remove file " : "remove directory ") + generic_text(path);
}

}  // namespace

PowerLossEnv::PowerLossEnv() : root_(std::make_shared<Inode>()) { root_->kind = EntryKind::Directory; }

PowerLossEnv::~PowerLossEnv() = default;

// Each step must start from a directory, else ENOTDIR; a path with no names resolves to the root.
Result<PowerLossEnv::InodePtr> PowerLossEnv::find(const Path& path) const {
  InodePtr current = root_;
  for (const std::string& name : components(path)) {
    if (current->kind != EntryKind::Directory) return fail_os(ENOTDIR);
    auto entry = current->entries.find(name);
    if (entry == current->entries.end()) return fail_os(ENOENT);
    current = entry->second;
  }
  return current;
}

// Unlike find, the last name need not exist. The root yields EBUSY, which each caller turns into
// its own answer: open_file allows reading it, create_directory reports EEXIST, remove_file
// EISDIR.
Result<PowerLossEnv::Location> PowerLossEnv::find_parent(const Path& path) const {
  std::vector<std::string> names = components(path);
  if (names.empty()) return fail_os(EBUSY);  // the root has no entry to change
  std::string name = std::move(names.back());
  names.pop_back();
  InodePtr current = root_;
  for (const std::string& part : names) {
    auto entry = current->entries.find(part);
    if (entry == current->entries.end()) return fail_os(ENOENT);
    current = entry->second;
    if (current->kind != EntryKind::Directory) return fail_os(ENOTDIR);
  }
  return Location{std::move(current), std::move(name)};
}

// Handles this env never opened, or whose entry was dropped by power_loss, give EBADF.
Result<PowerLossEnv::OpenFile*> PowerLossEnv::open_file_of(const FileHandle& file) {
  auto found = open_files_.find(file.native());
  if (found == open_files_.end()) return fail_os(EBADF);
  return found->second.get();
}

// A negative stop_after_ means no limit. Example: with 3 calls done, stop_after_changing_calls(2)
// sets the limit to 5; calls four and five succeed, and the sixth sets stopped_, after which every
// changing call fails. Failed calls are neither counted nor logged.
std::optional<Error> PowerLossEnv::enter_changing_call(const std::string& what) {
  if (stopped_ || (stop_after_ >= 0 && changing_calls_ >= stop_after_)) {
    stopped_ = true;
    return Error::other("simulated crash");
  }
  ++changing_calls_;
  call_log_.push_back(what);
  return std::nullopt;
}

// Creates missing directories along the way and copies each parent's whole current entry map into
// its durable one, so sibling entries there become durable too; the returned directory's own
// durable entries are left to the caller.
PowerLossEnv::InodePtr PowerLossEnv::durable_directory(const std::vector<std::string>& names) {
  InodePtr directory = root_;
  for (const std::string& name : names) {
    InodePtr& child = directory->entries[name];
    if (!child) {
      child = std::make_shared<Inode>();
      child->kind = EntryKind::Directory;
    }
    directory->durable_entries = directory->entries;
    directory = child;
  }
  return directory;
}

// Replaces any entry of that name with a new inode whose data is already durable; nothing here
// counts as a changing call.
void PowerLossEnv::put_durable_file(const Path& path, std::string_view contents) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names = components(path);
  const std::string name = names.back();
  names.pop_back();
  InodePtr directory = durable_directory(names);
  InodePtr& file = directory->entries[name];
  file = std::make_shared<Inode>();
  file->data = std::string(contents);
  file->durable_data = file->data;
  directory->durable_entries = directory->entries;
}

void PowerLossEnv::put_durable_directory(const Path& path) {
  std::lock_guard lock(mutex_);
  (void)durable_directory(components(path));
}

std::string PowerLossEnv::describe_tree(const Path& root) const {
  std::lock_guard lock(mutex_);
  auto top = find(root);
  if (!top || (*top)->kind != EntryKind::Directory) return {};
  // A set sorts the lines. Directories end in "/" and files read name=data from current contents,
  // e.g. "a/" then "a/b=xy"; a missing root, or a file, gives an empty string.
  std::set<std::string> lines;
  auto walk = [&](auto& self, const Inode& directory, const std::string& prefix) -> void {
    for (const auto& [name, child] : directory.entries) {
      if (child->kind == EntryKind::Directory) {
        lines.insert(prefix + name + "/");
        self(self, *child, prefix + name + "/");
      } else {
        lines.insert(prefix + name + "=" + child->data);
      }
    }
  };
  walk(walk, **top, "");
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::optional<std::string> PowerLossEnv::file_contents(const Path& path) const {
  std::lock_guard lock(mutex_);
  auto found = find(path);
  if (!found || (*found)->kind != EntryKind::File) return std::nullopt;
  // Returns the current data, which may not survive power_loss.
  return (*found)->data;
}

void PowerLossEnv::power_loss() {
  std::lock_guard lock(mutex_);
  // Copies, so that an inode reachable under two names becomes two trees.
  auto survivor = [](auto& self, const Inode& inode) -> InodePtr {
    auto kept = std::make_shared<Inode>();
    kept->kind = inode.kind;
    kept->data = inode.durable_data;
    kept->durable_data = inode.durable_data;
    // Only durable entries are followed, and each kept inode's current state is set to its durable
    // one.
    for (const auto& [name, child] : inode.durable_entries) kept->entries[name] = self(self, *child);
    kept->durable_entries = kept->entries;
    return kept;
  };
  root_ = survivor(survivor, *root_);
  // Open handles, the stop limit and the stopped flag are reset, while the call count and log are
  // kept. Example: a file that was created, written and synced, but whose directory was never
  // synced, is gone afterward because its name was only in the current entries.
  open_files_.clear();
  stop_after_ = -1;
  stopped_ = false;
}

int PowerLossEnv::changing_calls() const {
  std::lock_guard lock(mutex_);
  return changing_calls_;
}

void PowerLossEnv::stop_after_changing_calls(int count) {
  std::lock_guard lock(mutex_);
  // The limit counts on from calls already made, not from zero.
  stop_after_ = changing_calls_ + count;
}

bool PowerLossEnv::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::vector<std::string> PowerLossEnv::changing_call_log() const {
  std::lock_guard lock(mutex_);
  return call_log_;
}

void PowerLossEnv::ignore_directory_syncs_of(const Path& directory) {
  std::lock_guard lock(mutex_);
  // Stored as normalized generic text and matched exactly in sync_directory, so subdirectories are
  // still synced.
  unsynced_directories_.insert(generic_text(directory.lexically_normal()));
}

void PowerLossEnv::ignore_file_syncs_in(const Path& directory) {
  std::lock_guard lock(mutex_);
  // Matched against the exact parent of an open file's path, so only files directly in that
  // directory are affected.
  unsynced_file_directories_.insert(generic_text(directory.lexically_normal()));
}

Result<FileHandle> PowerLossEnv::open_file(const Path& path, OpenMode mode) {
  std::lock_guard lock(mutex_);
  // Only creating modes pass the crash check, and they do so before any lookup, so a failing open
  // still counts.
  if (creates(mode)) {
    if (auto crash = enter_changing_call("open " + generic_text(path))) return fail(*crash);
  }
  auto location = find_parent(path);
  if (!location) {
    // Opening the root itself: only reading is possible.
    if (location.error().os_code() != EBUSY) return fail(location.error());
    if (mode != OpenMode::Read) return fail_os(EISDIR);
  }
  // The root opened for reading is the only case that reaches here without a location; every other
  // path sets inode from its entry below.
  InodePtr inode = location ? nullptr : root_;
  if (location) {
    auto& entries = location->directory->entries;
    if (auto existing = entries.find(location->name); existing != entries.end()) {
      if (mode == OpenMode::CreateNew || mode == OpenMode::CreateNewTemporary || mode == OpenMode::CreateNewPrivate) {
        return fail_os(EEXIST);
      }
      inode = existing->second;
      if (inode->kind == EntryKind::Directory && mode != OpenMode::Read) return fail_os(EISDIR);
      // Truncation clears only the current data; the durable data stays until sync.
      if (mode == OpenMode::CreateTruncate || mode == OpenMode::CreateTruncateExecutable) inode->data.clear();
    } else {
      if (!creates(mode)) return fail_os(ENOENT);
      inode = std::make_shared<Inode>();
      // A new name goes into the current entries only; it survives power_loss once the parent
      // directory is synced.
      entries[location->name] = inode;
    }
  }
  // A real handle of the system's (the test program itself, opened for
  // reading) gives each open file a unique key that closes itself cleanly.
  auto handle = open_handle_key();
  if (!handle) return fail(handle.error());
  open_files_[handle->native()] = std::make_unique<OpenFile>(OpenFile{inode, mode, path.lexically_normal()});
  return std::move(*handle);
}

Result<std::size_t> PowerLossEnv::read(FileHandle& file, std::span<std::byte> buffer) {
  std::lock_guard lock(mutex_);
  auto open = open_file_of(file);
  if (!open) return fail(open.error());
  OpenFile& state = **open;
  if (!can_read(state.mode)) return fail_os(EBADF);
  if (state.inode->kind == EntryKind::Directory) return fail_os(EISDIR);
  const std::string& data = state.inode->data;
  // At or past the end, read returns 0, as at end of file.
  if (state.position >= data.size()) return 0;
  const std::size_t count = std::min<std::size_t>(buffer.size(), data.size() - state.position);
  std::memcpy(buffer.data(), data.data() + state.position, count);
  state.position += count;
  return count;
}

Result<std::size_t> PowerLossEnv::read_at(FileHandle& file, std::uint64_t offset, std::span<std::byte> buffer) {
  std::lock_guard lock(mutex_);
  auto open = open_file_of(file);
  if (!open) return fail(open.error());
  const OpenFile& state = **open;
  if (!can_read(state.mode)) return fail_os(EBADF);
  if (state.inode->kind == EntryKind::Directory) return fail_os(EISDIR);
  const std::string& data = state.inode->data;
  if (offset >= data.size()) return 0;
  const std::size_t count = std::min<std::size_t>(buffer.size(), data.size() - offset);
  std::memcpy(buffer.data(), data.data() + offset, count);
  return count;
}

Status PowerLossEnv::write(FileHandle& file, std::span<const std::byte> data) {
  std::lock_guard lock(mutex_);
  auto open = open_file_of(file);
  // The crash check comes before the handle check, so a write on a bad handle still counts and is
  // logged with "?".
  if (auto crash = enter_changing_call("write " + (open ? generic_text((*open)->path) : std::string("?")))) {
    return fail(*crash);
  }
  if (!open) return fail(open.error());
  OpenFile& state = **open;
  if (state.mode == OpenMode::Read) return fail_os(EBADF);
  std::string& contents = state.inode->data;
  if (state.mode == OpenMode::Append) state.position = contents.size();
  // Example: with "abc" at position 1, writing "XYZW" grows the string to 5 and gives "aXYZW"; a
  // position past the end is padded with zero bytes first.
  if (contents.size() < state.position + data.size()) contents.resize(state.position + data.size());
  contents.replace(state.position, data.size(), to_text(data));
  state.position += data.size();
  return {};
}

Status PowerLossEnv::sync(FileHandle& file) {
  std::lock_guard lock(mutex_);
  auto open = open_file_of(file);
  if (auto crash = enter_changing_call("sync " + (open ? generic_text((*open)->path) : std::string("?")))) {
    return fail(*crash);
  }
  if (!open) return fail(open.error());
  Inode& inode = *(*open)->inode;
  // A file in an ignored directory still counts as a changing call but keeps its old durable data.
  if (unsynced_file_directories_.contains(generic_text((*open)->path.parent_path()))) return {};
  inode.durable_data = inode.data;
  // Entries are copied too, which covers a directory opened and synced through its handle.
  inode.durable_entries = inode.entries;
  return {};
}

Status PowerLossEnv::start_writeback(FileHandle& file, std::uint64_t, std::uint64_t) {
  std::lock_guard lock(mutex_);
  // Only the handle is checked; durability is unaffected and no call is counted.
  if (auto open = open_file_of(file); !open) return fail(open.error());
  return {};
}

Result<std::uint64_t> PowerLossEnv::file_size(FileHandle& file) {
  std::lock_guard lock(mutex_);
  auto open = open_file_of(file);
  if (!open) return fail(open.error());
  const Inode& inode = *(*open)->inode;
  return inode.kind == EntryKind::Directory ? kDirectorySize : inode.data.size();
}

Status PowerLossEnv::try_lock_exclusive(FileHandle& file) {
  std::lock_guard lock(mutex_);
  // Locking always succeeds on a valid handle; no other holder is tracked.
  if (auto open = open_file_of(file); !open) return fail(open.error());
  return {};
}

Result<FileStatus> PowerLossEnv::status(const Path& path, FollowLinks) {
  std::lock_guard lock(mutex_);
  auto found = find(path);
  if (!found) return fail(found.error());
  const Inode& inode = **found;
  // The link mode is ignored, since this file system has no links.
  return FileStatus{inode.kind, inode.kind == EntryKind::Directory ? kDirectorySize : inode.data.size()};
}

Result<std::vector<DirEntry>> PowerLossEnv::list_directory(const Path& path) {
  std::lock_guard lock(mutex_);
  auto found = find(path);
  if (!found) return fail(found.error());
  if ((*found)->kind != EntryKind::Directory) return fail_os(ENOTDIR);
  std::vector<DirEntry> entries;
  for (const auto& [name, child] : (*found)->entries) entries.push_back({name, child->kind});
  return entries;
}

Status PowerLossEnv::create_directory(const Path& path) {
  std::lock_guard lock(mutex_);
  if (auto crash = enter_changing_call("create directory " + generic_text(path))) return fail(*crash);
  auto location = find_parent(path);
  // Creating the root reports EEXIST, as the root always exists.
  if (!location) return location.error().os_code() == EBUSY ? fail_os(EEXIST) : fail(location.error());
  auto& entries = location->directory->entries;
  if (entries.contains(location->name)) return fail_os(EEXIST);
  auto directory = std::make_shared<Inode>();
  directory->kind = EntryKind::Directory;
  entries[location->name] = std::move(directory);
  return {};
}

Status PowerLossEnv::rename(const Path& from, const Path& to) {
  std::lock_guard lock(mutex_);
  if (auto crash = enter_changing_call("rename " + generic_text(from) + " -> " + generic_text(to))) return fail(*crash);
  auto source = find_parent(from);
  if (!source) return fail(source.error());
  auto moved = source->directory->entries.find(source->name);
  if (moved == source->directory->entries.end()) return fail_os(ENOENT);
  InodePtr inode = moved->second;
  auto target = find_parent(to);
  if (!target) return fail(target.error());
  auto& target_entries = target->directory->entries;
  if (auto existing = target_entries.find(target->name); existing != target_entries.end()) {
    // Renaming an entry onto itself succeeds without change, though it was already counted.
    if (existing->second == inode) return {};  // two names of one entry: nothing to do
    const bool replaced_is_directory = existing->second->kind == EntryKind::Directory;
    if (inode->kind == EntryKind::Directory && !replaced_is_directory) return fail_os(ENOTDIR);
    if (inode->kind != EntryKind::Directory && replaced_is_directory) return fail_os(EISDIR);
    if (replaced_is_directory && !existing->second->entries.empty()) return fail_os(ENOTEMPTY);
  }
  if (inode->kind == EntryKind::Directory) {
    // A directory cannot move below itself.
    const std::vector<std::string> from_names = components(from);
    const std::vector<std::string> to_names = components(to);
    // Example: moving "/a" to "/a/b" gives the names a, and a, b; the first list is a prefix of
    // the longer second, so EINVAL.
    if (to_names.size() > from_names.size() && std::equal(from_names.begin(), from_names.end(), to_names.begin())) {
      return fail_os(EINVAL);
    }
  }
  source->directory->entries.erase(source->name);
  // The move changes current entries only; until both directories are synced, power_loss brings
  // back the old names.
  target_entries[target->name] = std::move(inode);
  return {};
}

// Has no effect in memory.
Status PowerLossEnv::set_temporary(const Path&, bool) { return {}; }

Status PowerLossEnv::remove_file(const Path& path) {
  std::lock_guard lock(mutex_);
  if (auto crash = enter_changing_call(removal_text(RemoveAs::File, path))) return fail(*crash);
  auto location = find_parent(path);
  // Removing the root as a file reports EISDIR.
  if (!location) return location.error().os_code() == EBUSY ? fail_os(EISDIR) : fail(location.error());
  return remove_entry(location->directory->entries, location->name, RemoveAs::File);
}

Status PowerLossEnv::remove_directory(const Path& path) {
  std::lock_guard lock(mutex_);
  if (auto crash = enter_changing_call(removal_text(RemoveAs::EmptyDirectory, path))) return fail(*crash);
  auto location = find_parent(path);
  if (!location) return fail(location.error());
  return remove_entry(location->directory->entries, location->name, RemoveAs::EmptyDirectory);
}

Status PowerLossEnv::sync_directory(const Path& path) {
  std::lock_guard lock(mutex_);
  if (auto crash = enter_changing_call("sync directory " + generic_text(path))) return fail(*crash);
  auto found = find(path);
  if (!found) return fail(found.error());
  if ((*found)->kind != EntryKind::Directory) return fail_os(ENOTDIR);
  // Only the entries become durable; the data of the files needs its own sync.
  if (unsynced_directories_.contains(generic_text(path.lexically_normal()))) return {};
  (*found)->durable_entries = (*found)->entries;
  return {};
}

Result<std::uint64_t> PowerLossEnv::free_space(const Path& path) {
  std::lock_guard lock(mutex_);
  if (auto found = find(path); !found) return fail(found.error());
  // Any existing path reports the same fixed amount.
  return kFreeSpace;
}

Result<PowerLossEnv::InodePtr> PowerLossEnv::directory_of(const FileHandle& directory) {
  // Callers already hold mutex_.
  auto open = open_file_of(directory);
  if (!open) return fail(open.error());
  if ((*open)->inode->kind != EntryKind::Directory) return fail_os(ENOTDIR);
  return (*open)->inode;
}

Result<FileHandle> PowerLossEnv::open_directory_handle(InodePtr directory, const Path& path) {
  auto handle = open_handle_key();
  if (!handle) return fail(handle.error());
  // Directory handles open in Read mode, so a write through one fails with EBADF.
  open_files_[handle->native()] =
      std::make_unique<OpenFile>(OpenFile{std::move(directory), OpenMode::Read, path.lexically_normal()});
  return std::move(*handle);
}

Result<FileHandle> PowerLossEnv::open_directory(const Path& path) {
  std::lock_guard lock(mutex_);
  auto found = find(path);
  if (!found) return fail(found.error());
  if ((*found)->kind != EntryKind::Directory) return fail_os(ENOTDIR);
  return open_directory_handle(*found, path);
}

Result<FileHandle> PowerLossEnv::open_directory_at(FileHandle& parent, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto directory = directory_of(parent);
  if (!directory) return fail(directory.error());
  const auto& entries = (*directory)->entries;
  auto found = entries.find(std::string(name));
  if (found == entries.end()) return fail_os(ENOENT);
  if (found->second->kind != EntryKind::Directory) return fail_os(ENOTDIR);
  // The new handle's path is the parent's path joined with name, used for log text and sync
  // checks.
  return open_directory_handle(found->second, open_files_.at(parent.native())->path / name);
}

Result<std::vector<DirEntry>> PowerLossEnv::list_directory_at(FileHandle& directory) {
  std::lock_guard lock(mutex_);
  auto found = directory_of(directory);
  if (!found) return fail(found.error());
  std::vector<DirEntry> entries;
  for (const auto& [name, child] : (*found)->entries) entries.push_back({name, child->kind});
  return entries;
}

Status PowerLossEnv::remove_at(FileHandle& directory, std::string_view name, RemoveAs expected) {
  std::lock_guard lock(mutex_);
  auto open = open_file_of(directory);
  // An unknown handle is logged as "?" joined with name, and the call still counts as a changing
  // call.
  const Path removed = (open ? (*open)->path : Path("?")) / name;
  if (auto crash = enter_changing_call(removal_text(expected, removed))) return fail(*crash);
  auto parent = directory_of(directory);
  if (!parent) return fail(parent.error());
  return remove_entry((*parent)->entries, std::string(name), expected);
}

// Matches components, which treats relative paths as starting at "/".
Result<Path> PowerLossEnv::current_directory() { return Path("/"); }

// A fixed path inside this file system, independent of the real program.
Result<Path> PowerLossEnv::executable_path() { return Path("/bin/orvel_updater"); }

std::optional<std::string> PowerLossEnv::get_environment(const std::string&) { return std::nullopt; }

void PowerLossEnv::write_console(ConsoleStream stream, std::string_view text) {
  // Console output, sleeping, the clocks and the system name pass through to the system env.
  system_env().write_console(stream, text);
}

void PowerLossEnv::sleep_for(std::chrono::nanoseconds duration) { system_env().sleep_for(duration); }

LocalTime PowerLossEnv::local_time_now() { return system_env().local_time_now(); }

std::int64_t PowerLossEnv::unix_time_now() { return system_env().unix_time_now(); }

SystemName PowerLossEnv::system_name() { return system_env().system_name(); }

Result<std::thread> PowerLossEnv::start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& refused) {
    return fail(os_error(refused.code().value()));
  }
}

}  // namespace orvel::testing
