#pragma once

// Publishes module build directories as a static release tree that any HTTPS
// file server can serve in the layout the updater reads:
//
//   {out}/api/v2/updater-config                      {"pkgIndex": base + "index.json", "url": base}
//   {out}/index.json                                 version -> platform -> module -> archive path
//   {out}/{version}/{platform}/{module}.zip          deterministic archive of the module directory
//   {out}/{version}/{platform}/{module}.zip.manifest.json   {"zipSha256": ..., "version": ...}
//
// With a signing key also (release_signing.h):
//   {out}/index.json.sig                             the index statement, signed
//   {out}/{version}/{platform}/{module}.zip.sig      the archive statement, signed

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "signing/signing.h"

namespace orvel::publish {

enum class Overwrite { Refuse, Allow };

struct PublishRequest {
  std::string base_url;  // the address the out directory is served at; "/" is added when missing
  Path out_dir;
  std::string version;
  std::string platform;
  std::vector<Path> module_dirs;  // each directory's name is the module name
  Overwrite overwrite = Overwrite::Refuse;
  std::optional<signing::PrivateKey> signing_key = std::nullopt;  // none: an unsigned release
  std::int64_t expires_in_days = 30;                              // of the index statement
};

struct PublishedModule {
  std::string module;
  Path archive;
  std::string sha256;
};

[[nodiscard]] Result<std::vector<PublishedModule>> publish(const PublishRequest& request);

// Writes a ZIP of every file and directory below `source_dir`, entries sorted
// by path, fixed times and attributes, so the same tree gives the same bytes.
[[nodiscard]] Status write_deterministic_zip(const Path& source_dir, const Path& archive);

}  // namespace orvel::publish
