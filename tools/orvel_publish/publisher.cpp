/*
 * Turns module directories into reproducible ZIP archives under out/version/platform, then updates
 * the package index and the updater's configuration reply. publish validates the request, loads
 * any existing index and runs publish_module for each directory in order. publish_module checks
 * the directory, walks and sorts its tree, checks entry names for Windows platforms, writes the
 * archive under a temporary name, hashes it, optionally signs it, writes its manifest and only
 * then renames it into place. The index, its signature and the reply are written after every
 * module succeeded. A failing module leaves earlier modules' files in place and the index
 * unchanged.
 */
#include "orvel_publish/publisher.h"

#include <zip.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "archives/executable_check.h"
#include "archives/manifest.h"
#include "archives/zip_reader.h"
#include "core/file_tree.h"
#include "json/strict_json.h"
#include "orvel_publish/release_signing.h"

namespace orvel::publish {
namespace {

struct TreeEntry {
  std::string relative;  // with "/" separators; directories end with "/"
  Path full;
  bool is_directory;
};

// Every file and directory below `dir`, refusing anything the updater would
// refuse to install (links, FIFOs, sockets, devices).
Status collect_tree(const Path& dir, const std::string& prefix, std::vector<TreeEntry>& out) {
  // The listing order is not relied on; sorted_tree sorts the result afterwards.
  auto entries = env().list_directory(dir);
  if (!entries) return fail(entries.error());
  for (const DirEntry& entry : *entries) {
    const Path full = dir / entry.name;
    switch (entry.kind) {
      case EntryKind::Directory:
        out.push_back({prefix + entry.name + "/", full, true});
        // A directory is recorded before its contents and the prefix grows by one level per call,
        // e.g. "data/" then "data/content.txt".
        if (auto nested = collect_tree(full, prefix + entry.name + "/", out); !nested) return nested;
        break;
      case EntryKind::File:
        out.push_back({prefix + entry.name, full, false});
        break;
      case EntryKind::Symlink:
      case EntryKind::Special:
        // The first link or special file aborts the whole walk; the caller drops everything
        // collected so far.
        return fail_other("Refusing to publish a link or special file: " + path_to_utf8(full));
    }
  }
  return {};
}

// A time whose DOS form is the same in every time zone: libzip converts with
// the local zone, and mktime undoes exactly that conversion.
time_t fixed_entry_time() {
  // Zero-initialised so unset fields are defined. tm_isdst = -1 lets mktime decide whether
  // daylight saving applies on that date.
  std::tm noon{};
  noon.tm_year = 2000 - 1900;
  noon.tm_mon = 0;
  noon.tm_mday = 1;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  return std::mktime(&noon);
}

std::string zip_error_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Sets the Unix mode. Directories get 040755, and the file whose relative path equals
// executable_name gets 0100755. Every other file gets 0100644, including a file named like the
// module inside a subdirectory, since its relative path is "sub/NAME".
Status add_entry(zip_t* archive, const TreeEntry& entry, const std::string& executable_name) {
  zip_int64_t index;
  std::uint32_t mode;
  if (entry.is_directory) {
    index = zip_dir_add(archive, entry.relative.c_str(), ZIP_FL_ENC_UTF_8);
    mode = 040755;
  } else {
    zip_source_t* source = zip_source_file(archive, path_to_utf8(entry.full).c_str(), 0, -1);
    if (source == nullptr)
      return fail_other("Cannot read " + path_to_utf8(entry.full) + ": " + zip_error_text(archive));
    index = zip_file_add(archive, entry.relative.c_str(), source, ZIP_FL_ENC_UTF_8);
    // On failure libzip leaves the source with the caller, so it is freed here; on success the
    // archive owns it.
    if (index < 0) zip_source_free(source);
    mode = entry.relative == executable_name ? 0100755 : 0100644;
  }
  if (index < 0) return fail_other("Cannot add " + entry.relative + ": " + zip_error_text(archive));
  const auto at = static_cast<zip_uint64_t>(index);
  // Gives every entry the same time, fixed compression (deflate level 6 for files, store for
  // directories) and a Unix-made mode, so only names and contents vary. For example, 0100644 << 16
  // lands in the upper 16 bits.
  if (zip_file_set_mtime(archive, at, fixed_entry_time(), 0) != 0 ||
      zip_set_file_compression(archive, at, entry.is_directory ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
    return fail_other("Cannot set attributes of " + entry.relative + ": " + zip_error_text(archive));
  }
  return {};
}

std::string with_trailing_slash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

std::string module_name_of(const Path& dir) {
  Path normal = dir.lexically_normal();
  // "mods/Orvel_Node/" normalises to a path with an empty filename, so the parent is used and the
  // result is "Orvel_Node".
  if (normal.filename().empty()) normal = normal.parent_path();
  return path_to_utf8(normal.filename());
}

Result<nlohmann::json> read_existing_index(const Path& path) {
  // No index yet (a first publish): start from an empty object.
  if (!path_exists(path)) return nlohmann::json::object();
  auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  auto index = json::parse(*text);
  if (!index) return fail_other("Cannot read the published index " + path_to_utf8(path) + ": " + index.error().text());
  // The later merge indexes the root by version key, which needs an object.
  if (!index->is_object()) return fail_other("The published index " + path_to_utf8(path) + " is not a JSON object");
  return *index;
}

// Every entry below `dir`, sorted by path so that the same tree gives the same
// archive.
Result<std::vector<TreeEntry>> sorted_tree(const Path& dir) {
  std::vector<TreeEntry> entries;
  if (auto collected = collect_tree(dir, "", entries); !collected) return fail(collected.error());
  // Byte order on the relative path keeps each directory before its contents, because "data/" is a
  // prefix of "data/content.txt".
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.relative < b.relative; });
  return entries;
}

// An updater on Windows refuses names Windows cannot hold and entries that
// collide ignoring case, so an archive for a Windows platform must have
// neither, whatever system it is published from.
Status check_entry_names(const std::vector<TreeEntry>& tree, const std::string& platform) {
  // Releases for other platforms are not checked against Windows name rules.
  if (!platform.starts_with("win32_")) return {};
  auto refused = [&platform](const Error& error) {
    return fail_other("Cannot publish for " + platform + ": " + error.text());
  };
  std::vector<ZipEntryInfo> entries;
  for (const TreeEntry& entry : tree) {
    // Each name is admitted as it is added, so the first invalid name stops the check.
    entries.push_back(ZipEntryInfo{.name = entry.relative});
    if (auto path = admit_entry_path(entries.back(), EntryNameRules::Windows); !path) return refused(path.error());
  }
  // Case collisions are judged over the complete list, e.g. "README.txt" against "readme.txt".
  if (auto distinct = check_case_collisions(entries, EntryNameRules::Windows); !distinct) {
    return refused(distinct.error());
  }
  return {};
}

Status write_zip_of(const std::vector<TreeEntry>& entries, const Path& archive_path, const std::string& executable) {
  int error_code = 0;
  // ZIP_TRUNCATE makes a leftover temporary archive from an interrupted run start over empty.
  zip_t* archive = zip_open(path_to_utf8(archive_path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code);
  if (archive == nullptr) {
    zip_error_t error;
    // zip_open fails without an archive to ask, so its integer code is turned into a zip_error_t
    // to get a message.
    zip_error_init_with_code(&error, error_code);
    std::string text = "Cannot create " + path_to_utf8(archive_path) + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail_other(std::move(text));
  }
  for (const TreeEntry& entry : entries) {
    if (auto added = add_entry(archive, entry, executable); !added) {
      zip_discard(archive);
      return added;
    }
  }
  // libzip writes the archive and reads the source files only in zip_close. On failure the handle
  // stays open and must still be discarded.
  if (zip_close(archive) != 0) {
    std::string text = "Cannot write " + path_to_utf8(archive_path) + ": " + zip_error_text(archive);
    zip_discard(archive);
    return fail_other(std::move(text));
  }
  return {};
}

Status check_module_dir(const Path& dir, const std::string& module, const std::string& platform) {
  // The module name is checked first because it becomes a file name in the release directory.
  if (auto valid = validate_path_component(module); !valid) return valid;
  // Links are not followed, so a symlink pointing at a directory is refused as a module directory.
  auto state = env().status(dir, FollowLinks::No);
  if (!state) return fail(state.error());
  if (state->kind != EntryKind::Directory) return fail_other("Not a module directory: " + path_to_utf8(dir));
  return check_module_executable(module, platform, dir);
}

Result<PublishedModule> publish_module(const PublishRequest& request, const Path& module_dir, const Path& release_dir) {
  const std::string module = module_name_of(module_dir);
  if (auto checked = check_module_dir(module_dir, module, request.platform); !checked) return fail(checked.error());

  const Path archive = release_dir / (module + ".zip");
  // The final name is checked, not the temporary one. With Allow, the old archive stays served
  // until the rename replaces it.
  if (request.overwrite == Overwrite::Refuse && path_exists(archive)) {
    return fail_other(module + " " + request.version + " for " + request.platform +
                      " is already published: " + path_to_utf8(archive) + " (use --force to replace it)");
  }
  auto tree = sorted_tree(module_dir);
  if (!tree) return fail(tree.error());
  if (auto named = check_entry_names(*tree, request.platform); !named) return fail(named.error());
  // Build under a temporary name so a server never serves a half-written archive.
  const Path partial = release_dir / (module + ".zip.publishing");
  // The module name doubles as the executable's name for the 0755 mode.
  if (auto zipped = write_zip_of(*tree, partial, module); !zipped) return fail(zipped.error());
  auto digest = sha256_of_file(partial);
  if (!digest) return fail(digest.error());
  if (request.signing_key) {
    // The size comes from the temporary file, which holds the same bytes that the rename later
    // puts under the final name.
    auto size = env().status(partial, FollowLinks::No);
    if (!size) return fail(size.error());
    const signing::ArchiveStatement statement{module, request.platform, request.version, *digest, size->size};
    if (auto signed_archive = write_archive_signature(archive, statement, *request.signing_key); !signed_archive) {
      return fail(signed_archive.error());
    }
  }
  // The signature and the manifest are written before the rename, so the archive's final name
  // appears last.
  const nlohmann::json manifest = {{"zipSha256", *digest}, {"version", request.version}};
  if (auto written = write_file_durably(release_dir / (module + ".zip.manifest.json"), manifest.dump(2) + "\n");
      !written) {
    return fail(written.error());
  }
  if (auto moved = env().rename(partial, archive); !moved) return fail(moved.error());
  return PublishedModule{module, archive, *digest};
}

}  // namespace

// Shares the walk, sort and writer with publish_module; the executable name again comes from the
// directory's name.
Status write_deterministic_zip(const Path& source_dir, const Path& archive_path) {
  auto tree = sorted_tree(source_dir);
  if (!tree) return fail(tree.error());
  return write_zip_of(*tree, archive_path, module_name_of(source_dir));
}

Result<std::vector<PublishedModule>> publish(const PublishRequest& request) {
  if (!request.base_url.starts_with("https://")) {
    return fail_other("The base address must start with https:// (the updater only downloads over HTTPS)");
  }
  // Version and platform become directory names below, so they are validated before any directory
  // is created.
  if (auto valid = validate_path_component(request.version); !valid) return fail(valid.error());
  if (auto valid = validate_path_component(request.platform); !valid) return fail(valid.error());
  if (request.module_dirs.empty()) return fail_other("No module directory given");

  const Path release_dir = request.out_dir / request.version / request.platform;
  if (auto made = create_directory_with_parents(release_dir); !made) return fail(made.error());

  const Path index_path = request.out_dir / "index.json";
  auto index = read_existing_index(index_path);
  if (!index) return fail(index.error());

  std::vector<PublishedModule> published;
  // Modules are published in the given order. With Refuse, a directory given twice fails on its
  // second pass, because the first pass has already put the archive in place.
  for (const Path& module_dir : request.module_dirs) {
    auto module = publish_module(request, module_dir, release_dir);
    if (!module) return fail(module.error());
    (*index)[request.version][request.platform][module->module] =
        request.version + "/" + request.platform + "/" + module->module + ".zip";
    published.push_back(std::move(*module));
  }

  // The index and the endpoint's reply go last: a client never sees a
  // version before its archives and manifests are in place.
  if (auto written = write_file_durably(index_path, index->dump(2) + "\n"); !written) return fail(written.error());
  if (request.signing_key) {
    // The index file is signed only after it has been written.
    if (auto signed_index = sign_index(request.out_dir, *request.signing_key, request.expires_in_days); !signed_index) {
      return fail(signed_index.error());
    }
  }
  const std::string base = with_trailing_slash(request.base_url);
  const nlohmann::json reply = {{"pkgIndex", base + "index.json"}, {"url", base}};
  const Path reply_path = request.out_dir / "api" / "v2" / "updater-config";
  // api/v2 may not exist yet even when the release directory does.
  if (auto made = create_directory_with_parents(reply_path.parent_path()); !made) return fail(made.error());
  if (auto written = write_file_durably(reply_path, reply.dump(2) + "\n"); !written) return fail(written.error());
  return published;
}

}  // namespace orvel::publish
