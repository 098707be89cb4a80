#include "archives/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "archives/zip_layout.h"
#include "core/file_tree.h"
#include "json/text.h"

namespace orvel {

// The libzip source over our open file. It lives on the heap, owned by the
// archive, because libzip keeps a pointer to it.
struct ZipFileSource {
  ReadAheadFile file;
  std::uint64_t position = 0;
  zip_error_t error{};
  // The last env() failure: libzip only knows "read error", the caller should
  // see the file-system's own error.
  std::optional<Error> io_error;

  explicit ZipFileSource(ReadAheadFile archive_file) : file(std::move(archive_file)) { zip_error_init(&error); }
  ~ZipFileSource() { zip_error_fini(&error); }
  ZipFileSource(const ZipFileSource&) = delete;
  ZipFileSource& operator=(const ZipFileSource&) = delete;
};

namespace {

// An entry name as messages quote it: the archive chose it, and it may be
// up to 64 KiB long.
std::string shown(std::string_view name) { return json::shorten_text(name, json::kMaxQuotedBytes); }

// " in entry {name}", or nothing for archive-level failures.
std::string in_entry(std::string_view name) {
  if (name.empty()) return {};
  return " in entry " + shown(name);
}

std::string entry_phrase(std::string_view name) {
  if (name.empty()) return "an entry";
  return "entry " + shown(name);
}

std::string library_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Turns a libzip error into ours. `entry_name` is empty for archive-level
// failures. A file-system failure during the operation is the real cause
// whatever libzip made of it (its layers report a failed read as a premature
// end, for example), so it wins; the caller resets it before each operation.
Error to_error(int code, const ZipFileSource& source, std::string_view entry_name) {
  if (source.io_error) return *source.io_error;
  switch (code) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
      return Error::other("Zip archive cannot be read: " + library_text(code));
    case ZIP_ER_NOZIP:
      return invalid_zip_archive("not a Zip archive");
    case ZIP_ER_INCONS:
      return invalid_zip_archive("inconsistent headers or sizes" + in_entry(entry_name));
    case ZIP_ER_EOF:
      return invalid_zip_archive("unexpected end of data" + in_entry(entry_name));
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return invalid_zip_archive("corrupt compressed data" + in_entry(entry_name));
    case ZIP_ER_CRC:
      return Error(ErrorKind::InvalidInput, "Zip entry failed its CRC-32 check: " + shown(entry_name));
    case ZIP_ER_EXISTS:  // only the consistency check reports it, for a name used twice
      return invalid_zip_archive("two entries have the same name");
    case ZIP_ER_MULTIDISK:
      return unsupported_zip_archive("archive spans several disks");
    case ZIP_ER_COMPNOTSUPP:
      return unsupported_zip_archive(entry_phrase(entry_name) + " uses an unsupported compression method");
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return unsupported_zip_archive(entry_phrase(entry_name) + " is encrypted");
    default:
      return Error::other("Zip reader error: " + library_text(code));
  }
}

zip_int64_t read_source(ZipFileSource& source, void* data, zip_uint64_t length) {
  auto* out = static_cast<std::byte*>(data);
  std::uint64_t done = 0;
  // libzip takes a short read for the end of the file, so keep reading until
  // the request is met or the file really ends.
  while (done < length) {
    const std::uint64_t chunk = std::min<std::uint64_t>(length - done, std::numeric_limits<std::int32_t>::max());
    auto count = source.file.read_at(source.position, std::span(out + done, static_cast<std::size_t>(chunk)));
    if (!count) {
      zip_error_set(&source.error, ZIP_ER_READ, count.error().os_code());
      source.io_error = count.error();
      return -1;
    }
    if (*count == 0) break;
    done += *count;
    source.position += *count;
  }
  return static_cast<zip_int64_t>(done);
}

zip_int64_t file_source_callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& source = *static_cast<ZipFileSource*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source.position = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return read_source(source, data, length);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // the archive owns the source and frees it
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source.error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->size = source.file.size();
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t offset =
          zip_source_seek_compute_offset(source.position, source.file.size(), data, length, &source.error);
      if (offset < 0) return -1;
      source.position = static_cast<std::uint64_t>(offset);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source.position);
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      // An empty file is a failed download, not an archive without entries.
      return 0;
    default:
      zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The central directory's record of the entry; the name is left to
// read_entry_info.
Result<zip_stat_t> stat_entry(zip_t* archive, std::uint64_t index, const ZipFileSource& source,
                              std::string_view entry_name) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0) {
    return fail(to_error(zip_error_code_zip(zip_get_error(archive)), source, entry_name));
  }
  return stat;
}

Result<ZipEntryInfo> read_entry_info(zip_t* archive, std::uint64_t index, const ZipFileSource& source) {
  ZipEntryInfo info;
  // Strict decoding: the UTF-8 flag decides, everything else is code page
  // 437, so a name never changes meaning with its bytes' shape.
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
  if (name == nullptr) return fail(to_error(zip_error_code_zip(zip_get_error(archive)), source, {}));
  info.name = name;
  if (zip_file_get_external_attributes(archive, index, 0, &info.made_by_system, &info.external_attributes) != 0) {
    return fail(to_error(zip_error_code_zip(zip_get_error(archive)), source, info.name));
  }
  auto stat = stat_entry(archive, index, source, info.name);
  if (!stat) return fail(stat.error());
  if (stat->valid & ZIP_STAT_SIZE) info.recorded_size = stat->size;
  return info;
}

Status check_entry_supported(zip_t* archive, std::uint64_t index, const ZipEntryInfo& info,
                             const ZipFileSource& source) {
  auto found = stat_entry(archive, index, source, info.name);
  if (!found) return fail(found.error());
  const zip_stat_t& stat = *found;
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
    return fail(unsupported_zip_archive(entry_phrase(info.name) + " is encrypted"));
  }
  if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) {
    return fail(unsupported_zip_archive(entry_phrase(info.name) + " uses compression method " +
                                        std::to_string(stat.comp_method)));
  }
  return {};
}

// The decoded name for messages, or the index when even that cannot be read.
std::string entry_label(zip_t* archive, std::uint64_t index) {
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
  return name != nullptr ? shown(name) : std::to_string(index);
}

// The library and our own reading of the central directory must have found
// the same records, or our checks would judge an archive the library does not
// read.
Status check_same_directory(zip_t* archive, const ZipLayout& layout, std::uint64_t entry_count,
                            const ZipFileSource& source) {
  if (layout.entries.size() != entry_count) return fail(malformed_central_directory());
  for (std::uint64_t index = 0; index < entry_count; ++index) {
    auto stat = stat_entry(archive, index, source, {});
    if (!stat) return fail(stat.error());
    if (!(stat->valid & ZIP_STAT_COMP_SIZE) || stat->comp_size != layout.entries[index].compressed_size) {
      return fail(malformed_central_directory());
    }
  }
  return {};
}

// The library reads a NUL in a name as a blank, so the stored bytes decide.
// An empty name would make the destination itself the entry's path.
Status check_stored_names(const ZipLayout& layout) {
  for (std::size_t index = 0; index < layout.entries.size(); ++index) {
    const std::string& name = layout.entries[index].stored_name;
    const std::string entry = "entry " + std::to_string(index);
    if (name.empty()) return fail(invalid_zip_archive(entry + " has an empty name"));
    if (name.find('\0') != std::string::npos) return fail(invalid_zip_archive(entry + " has a NUL byte in its name"));
  }
  return {};
}

// Each entry's bytes, from its local header to the end of its compressed
// data, must lie before the central directory and apart from every other
// entry's: otherwise one compressed stream can be inflated under many names,
// a small download writing gigabytes. Sorted by offset, only neighbours need
// comparing.
Status check_entries_apart(zip_t* archive, ZipFileSource& source, const ZipLayout& layout) {
  std::vector<std::size_t> by_offset(layout.entries.size());
  std::iota(by_offset.begin(), by_offset.end(), std::size_t{0});
  std::ranges::stable_sort(by_offset, {},
                           [&layout](std::size_t index) { return layout.entries[index].local_header_offset; });
  const std::uint64_t directory = layout.central_directory_offset;
  for (std::size_t k = 0; k < by_offset.size(); ++k) {
    const ZipEntryLayout& entry = layout.entries[by_offset[k]];
    auto overlaps_directory = [&] {
      return invalid_zip_archive("entry " + entry_label(archive, by_offset[k]) + " overlaps the central directory");
    };
    if (entry.local_header_offset >= directory) return fail(overlaps_directory());
    auto end = local_entry_end(source.file, entry);
    if (!end) return fail(end.error());
    if (*end > directory) return fail(overlaps_directory());
    if (k + 1 < by_offset.size() && *end > layout.entries[by_offset[k + 1]].local_header_offset) {
      return fail(invalid_zip_archive("entries " + entry_label(archive, by_offset[k]) + " and " +
                                      entry_label(archive, by_offset[k + 1]) + " overlap"));
    }
  }
  return {};
}

// What the library does not check when it opens an archive, tested before any
// entry is read.
Status admit_archive(zip_t* archive, ZipFileSource& source, std::uint64_t entry_count) {
  auto layout = read_zip_layout(source.file);
  if (!layout) return fail(layout.error());
  if (auto same = check_same_directory(archive, *layout, entry_count, source); !same) return same;
  if (auto names = check_stored_names(*layout); !names) return names;
  return check_entries_apart(archive, source, *layout);
}

// Library versions that say which consistency test failed put it after the
// code's own text; that detail is worth passing on.
Error open_error(zip_error_t& error, const ZipFileSource& source) {
  const int code = zip_error_code_zip(&error);
  Error refused = to_error(code, source, {});
  if (code != ZIP_ER_INCONS || source.io_error) return refused;
  const std::string plain = library_text(code) + ": ";
  const std::string full = zip_error_strerror(&error);
  if (!full.starts_with(plain)) return refused;
  return invalid_zip_archive("inconsistent headers or sizes: " + full.substr(plain.size()));
}

}  // namespace

ZipEntry::ZipEntry(ZipEntryInfo info, zip_file* file, ZipFileSource* source)
    : info_(std::move(info)), file_(file), source_(source), unread_(info_.recorded_size) {}

ZipEntry::ZipEntry(ZipEntry&& other) noexcept
    : info_(std::move(other.info_)),
      file_(std::exchange(other.file_, nullptr)),
      source_(std::exchange(other.source_, nullptr)),
      unread_(other.unread_) {}

ZipEntry& ZipEntry::operator=(ZipEntry&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) zip_fclose(file_);
    info_ = std::move(other.info_);
    file_ = std::exchange(other.file_, nullptr);
    source_ = std::exchange(other.source_, nullptr);
    unread_ = other.unread_;
  }
  return *this;
}

ZipEntry::~ZipEntry() {
  if (file_ != nullptr) zip_fclose(file_);
}

Result<std::size_t> ZipEntry::read(std::span<std::byte> buffer) {
  if (buffer.empty()) return std::size_t{0};
  source_->io_error.reset();
  if (unread_ == 0) return confirm_end();
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), unread_));
  const zip_int64_t count = zip_fread(file_, buffer.data(), wanted);
  if (count < 0) return fail(read_error());
  if (count == 0) return fail(invalid_zip_archive(entry_phrase(info_.name) + " is smaller than its recorded size"));
  unread_ -= static_cast<std::uint64_t>(count);
  return static_cast<std::size_t>(count);
}

// One byte more than recorded must not exist; asking for it also makes the
// library meet the end of the content and check its CRC-32.
Result<std::size_t> ZipEntry::confirm_end() {
  std::byte beyond{};
  const zip_int64_t count = zip_fread(file_, &beyond, 1);
  if (count < 0) return fail(read_error());
  if (count > 0) return fail(invalid_zip_archive(entry_phrase(info_.name) + " is larger than its recorded size"));
  return std::size_t{0};
}

Error ZipEntry::read_error() const {
  return to_error(zip_error_code_zip(zip_file_get_error(file_)), *source_, info_.name);
}

ZipArchive::ZipArchive(std::unique_ptr<ZipFileSource> source, zip* archive, std::uint64_t entry_count)
    : source_(std::move(source)), archive_(archive), entry_count_(entry_count) {}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : source_(std::move(other.source_)),
      archive_(std::exchange(other.archive_, nullptr)),
      entry_count_(other.entry_count_) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    close();
    source_ = std::move(other.source_);
    archive_ = std::exchange(other.archive_, nullptr);
    entry_count_ = other.entry_count_;
  }
  return *this;
}

ZipArchive::~ZipArchive() { close(); }

void ZipArchive::close() {
  // Read only: discarding is closing without writing anything back.
  if (archive_ != nullptr) zip_discard(archive_);
  archive_ = nullptr;
  source_.reset();
}

Result<ZipArchive> ZipArchive::open(FileHandle file) {
  auto size = env().file_size(file);
  if (!size) return fail(size.error());
  auto source = std::make_unique<ZipFileSource>(ReadAheadFile(std::move(file), *size));

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zip_source = zip_source_function_create(file_source_callback, source.get(), &error);
  if (zip_source == nullptr) {
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return fail(to_error(code, *source, {}));
  }
  // The consistency check makes every local header agree with the central
  // directory, so what the checks below and the callers' tests judge is what
  // gets read.
  zip_t* archive = zip_open_from_source(zip_source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    zip_source_free(zip_source);
    const Error refused = open_error(error, *source);
    zip_error_fini(&error);
    return fail(refused);
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  ZipArchive opened(std::move(source), archive, count < 0 ? 0 : static_cast<std::uint64_t>(count));
  if (auto admitted = admit_archive(opened.archive_, *opened.source_, opened.entry_count_); !admitted) {
    return fail(admitted.error());
  }
  return opened;
}

Result<ZipEntry> ZipArchive::open_entry(std::uint64_t index) {
  source_->io_error.reset();
  auto info = read_entry_info(archive_, index, *source_);
  if (!info) return fail(info.error());
  if (auto supported = check_entry_supported(archive_, index, *info, *source_); !supported) {
    return fail(supported.error());
  }
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return fail(to_error(zip_error_code_zip(zip_get_error(archive_)), *source_, info->name));
  return ZipEntry(std::move(*info), file, source_.get());
}

Result<ZipEntryInfo> ZipArchive::entry_info(std::uint64_t index) {
  source_->io_error.reset();
  return read_entry_info(archive_, index, *source_);
}

Result<ZipArchive> open_zip_archive(const Path& path) {
  auto file = env().open_file(path, OpenMode::Read);
  if (!file) return fail(file.error());
  return ZipArchive::open(std::move(*file));
}

// Entry admission tests.

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Calls `visit` with every component of `name` between separators, empty ones
// included.
template <typename Visit>
void for_each_component(std::string_view name, Visit visit) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    visit(name.substr(start, end - start));
    start = end + 1;
  }
}

// The components of the path the name makes below a destination, or nothing;
// see safe_entry_path.
std::optional<std::vector<std::string_view>> resolved_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;
  // A leading separator covers both a root and a network prefix ("\\server").
  if (!name.empty() && is_separator(name[0])) return std::nullopt;

  std::vector<std::string_view> components;
  bool climbs_out = false;
  for_each_component(name, [&](std::string_view component) {
    if (component == "..") {
      if (components.empty()) {
        climbs_out = true;
      } else {
        components.pop_back();
      }
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
  });
  if (climbs_out) return std::nullopt;
  return components;
}

// Every name as written counts, even one a later ".." takes back: Windows
// would still be asked to open it on the way.
bool has_only_windows_names(std::string_view name) {
  bool valid = true;
  for_each_component(name, [&valid](std::string_view component) {
    if (!component.empty() && component != "." && component != "..") valid = valid && is_valid_windows_name(component);
  });
  return valid;
}

// An entry's resolved path with "/" between the components, as written and
// as Windows compares it.
struct EntryPath {
  std::string written;
  std::string folded;
  bool directory = false;
  std::uint64_t position = 0;  // in the archive
};

// Only ASCII letters are folded. Windows file systems fold other letters too
// (NTFS by its own upper-case table: "é" and "É", Greek and Cyrillic letters,
// and so on); matching that takes the Unicode case tables, which the updater
// does not carry. Two entries differing only in such letters are not refused:
// on Windows they name one file and the later entry's content wins.
std::optional<EntryPath> entry_path(const ZipEntryInfo& entry, std::uint64_t position) {
  const auto components = resolved_components(entry.name);
  // An empty path is the destination itself, which extraction never replaces.
  if (!components || components->empty()) return std::nullopt;
  EntryPath path{.written = {}, .folded = {}, .directory = is_directory_entry(entry), .position = position};
  for (std::string_view component : *components) {
    if (!path.written.empty()) path.written += '/';
    path.written += component;
  }
  path.folded = path.written;
  for (char& c : path.folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

class SortedPaths {
 public:
  explicit SortedPaths(std::vector<std::string_view> paths) : paths_(std::move(paths)) { std::ranges::sort(paths_); }

  [[nodiscard]] std::size_t count_equal(std::string_view path) const {
    return std::ranges::equal_range(paths_, path).size();
  }
  // The paths below `path` sort from path + "/" up to path + "0", the
  // character after "/".
  [[nodiscard]] std::size_t count_below(const std::string& path) const {
    const auto first = std::ranges::lower_bound(paths_, path + '/');
    return static_cast<std::size_t>(std::ranges::lower_bound(first, paths_.end(), path + '0') - first);
  }

 private:
  std::vector<std::string_view> paths_;
};

// Where the first file in archive order lies that Windows would merge with
// an entry written differently. Every entry written like the file also folds
// like it, so the file collides exactly when more entries fold like it (or
// like something below it) than are written like it.
std::optional<std::uint64_t> first_colliding_file(const std::vector<EntryPath>& paths) {
  std::vector<std::string_view> written;
  std::vector<std::string_view> folded;
  for (const EntryPath& path : paths) {
    written.push_back(path.written);
    folded.push_back(path.folded);
  }
  const SortedPaths by_writing(std::move(written));
  const SortedPaths by_folding(std::move(folded));
  for (const EntryPath& path : paths) {
    if (path.directory) continue;
    if (by_folding.count_equal(path.folded) > by_writing.count_equal(path.written) ||
        by_folding.count_below(path.folded) > by_writing.count_below(path.written)) {
      return path.position;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Path> safe_entry_path(const ZipEntryInfo& entry) {
  const auto components = resolved_components(entry.name);
  if (!components) return std::nullopt;
  Path relative;
  for (std::string_view component : *components) relative /= Path(component);
  return relative;
}

EntryNameRules installation_name_rules() {
  // The name the Windows Env gives its system.
  return env().system_name().os == "win32" ? EntryNameRules::Windows : EntryNameRules::Posix;
}

Result<Path> admit_entry_path(const ZipEntryInfo& entry, EntryNameRules rules) {
  if (entry.name.size() > kMaxEntryNameBytes) return fail(entry_name_too_long_error(entry));
  auto path = safe_entry_path(entry);
  if (!path) return fail(entry_escapes_error(entry));
  if (rules == EntryNameRules::Windows && !has_only_windows_names(entry.name)) {
    return fail(entry_not_valid_on_windows_error(entry));
  }
  return std::move(*path);
}

Status check_case_collisions(std::span<const ZipEntryInfo> entries, EntryNameRules rules) {
  if (rules != EntryNameRules::Windows) return {};
  std::vector<EntryPath> paths;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    if (auto path = entry_path(entries[position], position)) paths.push_back(std::move(*path));
  }
  const auto colliding = first_colliding_file(paths);
  if (!colliding) return {};
  return fail(entries_collide_error(entries[static_cast<std::size_t>(*colliding)]));
}

Status check_case_collisions(ZipArchive& archive, EntryNameRules rules) {
  if (rules != EntryNameRules::Windows) return {};
  std::vector<EntryPath> paths;
  for (std::uint64_t index = 0; index < archive.entry_count(); ++index) {
    auto info = archive.entry_info(index);
    if (!info) return fail(info.error());
    if (auto path = entry_path(*info, index)) paths.push_back(std::move(*path));
  }
  const auto colliding = first_colliding_file(paths);
  if (!colliding) return {};
  auto info = archive.entry_info(*colliding);
  if (!info) return fail(info.error());
  return fail(entries_collide_error(*info));
}

bool is_symlink_entry(const ZipEntryInfo& entry) {
  constexpr std::uint32_t kLinkTypeBits = 0xA000;
  const std::uint32_t mode = entry.external_attributes >> 16;
  return entry.made_by_system == kZipMadeOnUnix && entry.external_attributes != 0 &&
         (mode & kLinkTypeBits) == kLinkTypeBits;
}

bool is_directory_entry(const ZipEntryInfo& entry) { return !entry.name.empty() && is_separator(entry.name.back()); }

Error entry_name_too_long_error(const ZipEntryInfo& entry) {
  return Error(ErrorKind::InvalidInput, "Zip entry name is too long: " + shown(entry.name));
}

Error entry_escapes_error(const ZipEntryInfo& entry) {
  return Error(ErrorKind::InvalidInput, "Zip entry escapes destination directory: " + shown(entry.name));
}

Error entry_not_valid_on_windows_error(const ZipEntryInfo& entry) {
  return Error(ErrorKind::InvalidInput, "Zip entry name is not valid on Windows: " + shown(entry.name));
}

Error entry_is_symlink_error(const ZipEntryInfo& entry) {
  return Error(ErrorKind::InvalidInput, "Zip contains an unsupported symlink: " + shown(entry.name));
}

Error entries_collide_error(const ZipEntryInfo& entry) {
  return Error(ErrorKind::InvalidInput, "Zip entries collide ignoring case: " + shown(entry.name));
}

}  // namespace orvel
