// orvel_publish: turns module build directories into a release tree that a
// static HTTPS file server can serve to the updater.
#include <string>
#include <string_view>
#include <vector>

#include "orvel_publish/publisher.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: orvel_publish --base-url URL --out DIR --version VERSION --platform PLATFORM [--force] MODULE_DIR...\n"
    "\n"
    "Publishes each MODULE_DIR (its name is the module name) as VERSION for PLATFORM into DIR:\n"
    "  DIR/VERSION/PLATFORM/MODULE.zip                 deterministic archive (sorted entries, fixed times)\n"
    "  DIR/VERSION/PLATFORM/MODULE.zip.manifest.json   its SHA-256 digest and version\n"
    "  DIR/index.json                                  the package index, merged with the one already there\n"
    "  DIR/api/v2/updater-config                       the configuration endpoint's reply\n"
    "\n"
    "  --base-url URL   the https:// address at which DIR is served\n"
    "  --force          replace an archive that is already published\n"
    "  --help           show this text\n"
    "\n"
    "Module names, the version and the platform must be letters, digits, '-', '.' and '_' (no leading or\n"
    "trailing dot). Orvel_Node and Orvel_Server must hold their executable (MODULE.exe on win32_* platforms).\n";

void print(orvel::ConsoleStream stream, std::string_view text) { orvel::env().write_console(stream, text); }

}  // namespace

int main(int argc, char** argv) {
  orvel::publish::PublishRequest request;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      print(orvel::ConsoleStream::Out, kUsage);
      return 0;
    } else if (arg == "--force") {
      request.overwrite = orvel::publish::Overwrite::Allow;
    } else if (arg == "--base-url" && value(text)) {
      request.base_url = text;
    } else if (arg == "--out" && value(text)) {
      request.out_dir = text;
    } else if (arg == "--version" && value(text)) {
      request.version = text;
    } else if (arg == "--platform" && value(text)) {
      request.platform = text;
    } else if (!arg.starts_with("--")) {
      request.module_dirs.emplace_back(arg);
    } else {
      print(orvel::ConsoleStream::Err, "orvel_publish: unknown or incomplete option " + std::string(arg) + "\n\n");
      print(orvel::ConsoleStream::Err, kUsage);
      return 2;
    }
  }
  if (request.base_url.empty() || request.out_dir.empty() || request.version.empty() || request.platform.empty()) {
    print(orvel::ConsoleStream::Err, "orvel_publish: --base-url, --out, --version and --platform are required\n\n");
    print(orvel::ConsoleStream::Err, kUsage);
    return 2;
  }
  auto published = orvel::publish::publish(request);
  if (!published) {
    print(orvel::ConsoleStream::Err, "orvel_publish: " + published.error().text() + "\n");
    return 1;
  }
  for (const auto& module : *published) {
    print(orvel::ConsoleStream::Out, "Published " + module.module + " " + request.version + " for " + request.platform +
                                         ": " + orvel::path_to_utf8(module.archive) + " sha256 " + module.sha256 +
                                         "\n");
  }
  return 0;
}
