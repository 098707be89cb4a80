// orvel_publish: turns module build directories into a release tree that a
// static HTTPS file server can serve to the updater, and signs it.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_publish/publisher.h"
#include "orvel_publish/release_signing.h"

namespace {

// Printed in full for --help and again after every usage error.
constexpr std::string_view kUsage =
    "Usage: orvel_publish --base-url URL --out DIR --version VERSION --platform PLATFORM [--force]\n"
    "                     [--signing-key FILE [--expires-in DAYS]] MODULE_DIR...\n"
    "       orvel_publish sign-index --signing-key FILE --site DIR [--expires-in DAYS]\n"
    "       orvel_publish keygen --out DIR\n"
    "\n"
    "Publishes each MODULE_DIR (its name is the module name) as VERSION for PLATFORM into DIR:\n"
    "  DIR/VERSION/PLATFORM/MODULE.zip                 deterministic archive (sorted entries, fixed times)\n"
    "  DIR/VERSION/PLATFORM/MODULE.zip.manifest.json   its SHA-256 digest and version\n"
    "  DIR/index.json                                  the package index, merged with the one already there\n"
    "  DIR/api/v2/updater-config                       the configuration endpoint's reply\n"
    "With --signing-key also MODULE.zip.sig beside each archive and DIR/index.json.sig, which an updater\n"
    "built with the matching public key requires.\n"
    "\n"
    "  --base-url URL      the https:// address at which DIR is served\n"
    "  --force             replace an archive that is already published\n"
    "  --signing-key FILE  the Ed25519 private key (PEM) that signs the release\n"
    "  --expires-in DAYS   how long the signed index stays valid (default 30); renew it with sign-index\n"
    "  --help              show this text\n"
    "\n"
    "sign-index signs DIR/index.json again (a higher counter, a new expiry), for a scheduled job that keeps a\n"
    "release fresh. keygen writes DIR/signing-key.pem (keep it offline, readable by you only) and\n"
    "DIR/signing-key.pub.pem (build the updater with -DORVEL_TRUSTED_KEYS=DIR/signing-key.pub.pem).\n"
    "\n"
    "Module names, the version and the platform must be letters, digits, '-', '.' and '_' (no leading or\n"
    "trailing dot). Orvel_Node and Orvel_Server must hold their executable (MODULE.exe on win32_* platforms).\n";

void print(orvel::ConsoleStream stream, std::string_view text) { orvel::env().write_console(stream, text); }

// Usage errors exit with 2, while failures of the work itself exit with 1 (see failed).
int usage_error(std::string_view message) {
  print(orvel::ConsoleStream::Err, "orvel_publish: " + std::string(message) + "\n\n");
  print(orvel::ConsoleStream::Err, kUsage);
  return 2;
}

int failed(const orvel::Error& error) {
  print(orvel::ConsoleStream::Err, "orvel_publish: " + error.text() + "\n");
  return 1;
}

// from_chars must consume the whole text. "30d" stops at 'd' and is refused, and so are a leading
// '+' and surrounding spaces. A leading '-' is parsed, so "-5" is accepted here.
bool parse_days(std::string_view text, std::int64_t& days) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
  return error == std::errc() && end == text.data() + text.size();
}

// Options shared by every command, read from argv[first...].
struct Options {
  orvel::publish::PublishRequest request;
  std::string signing_key;
  std::string site;
  bool help = false;
  // Set once, and it ends the loop, so only the first unreadable option is reported.
  std::string bad;  // the first option that could not be read
};

Options read_options(int argc, char** argv, int first) {
  Options options;
  // All three commands share one parser, so publish options given to keygen or sign-index are read
  // and then ignored.
  for (int i = first; i < argc && options.bad.empty(); ++i) {
    const std::string_view arg = argv[i];
    // Takes the following argument as the value and advances i past it. When the option is last on
    // the line it returns false; the option then matches no branch and is recorded as bad ("--out"
    // alone gives bad = "--out").
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--force") {
      options.request.overwrite = orvel::publish::Overwrite::Allow;
    } else if (arg == "--base-url" && value(text)) {
      options.request.base_url = text;
    } else if (arg == "--out" && value(text)) {
      options.request.out_dir = text;
    } else if (arg == "--version" && value(text)) {
      options.request.version = text;
    } else if (arg == "--platform" && value(text)) {
      options.request.platform = text;
    } else if (arg == "--signing-key" && value(options.signing_key)) {
    } else if (arg == "--site" && value(options.site)) {
    } else if (arg == "--expires-in" && value(text) && parse_days(text, options.request.expires_in_days)) {
    } else if (!arg.starts_with("--")) {
      // Every argument not starting with "--" is a module directory, including a single-dash one
      // such as "-x". For keygen and sign-index these are collected but unused.
      options.request.module_dirs.emplace_back(arg);
    } else {
      options.bad = arg;
    }
  }
  return options;
}

// Only --out is used. make_signing_key writes both key files into that directory and returns the
// key with its id.
int keygen(const Options& options) {
  if (options.request.out_dir.empty()) return usage_error("keygen needs --out DIR");
  auto key = orvel::publish::make_signing_key(options.request.out_dir);
  if (!key) return failed(key.error());
  print(orvel::ConsoleStream::Out, "Wrote " + orvel::path_to_utf8(options.request.out_dir) + "/" +
                                       std::string(orvel::publish::kSigningKeyFileName) + " and " +
                                       std::string(orvel::publish::kPublicKeyFileName) + ", key id " + key->id + "\n");
  return 0;
}

// --expires-in defaults to the PublishRequest default of 30 days when not given.
int sign_index(const Options& options) {
  if (options.signing_key.empty() || options.site.empty()) {
    return usage_error("sign-index needs --signing-key FILE and --site DIR");
  }
  auto key = orvel::publish::read_signing_key(options.signing_key);
  if (!key) return failed(key.error());
  auto statement = orvel::publish::sign_index(options.site, *key, options.request.expires_in_days);
  if (!statement) return failed(statement.error());
  print(orvel::ConsoleStream::Out,
        "Signed index.json: counter " + std::to_string(statement->counter) + ", expires " + statement->expires + "\n");
  return 0;
}

// Options arrive by value so the key read from disk can be moved into the request.
int publish(Options options) {
  auto& request = options.request;
  if (request.base_url.empty() || request.out_dir.empty() || request.version.empty() || request.platform.empty()) {
    return usage_error("--base-url, --out, --version and --platform are required");
  }
  // The key is read before anything is published, so an unreadable key file fails the run before
  // any archive is written.
  if (!options.signing_key.empty()) {
    auto key = orvel::publish::read_signing_key(options.signing_key);
    if (!key) return failed(key.error());
    request.signing_key = std::move(*key);
  }
  auto published = orvel::publish::publish(request);
  if (!published) return failed(published.error());
  for (const auto& module : *published) {
    print(orvel::ConsoleStream::Out, "Published " + module.module + " " + request.version + " for " + request.platform +
                                         ": " + orvel::path_to_utf8(module.archive) + " sha256 " + module.sha256 +
                                         "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only argv[1] selects a command. Anything else there, an option or a module directory, means
  // publish.
  const std::string_view command = argc > 1 ? argv[1] : "";
  const bool subcommand = command == "keygen" || command == "sign-index";
  // Options of a subcommand start after its name. For publish, argv[1] is itself an option or a
  // module directory.
  const Options options = read_options(argc, argv, subcommand ? 2 : 1);
  // Help is checked before required options, so --help placed before the first bad option prints
  // the usage and exits 0.
  if (options.help) {
    print(orvel::ConsoleStream::Out, kUsage);
    return 0;
  }
  if (!options.bad.empty()) return usage_error("unknown or incomplete option " + options.bad);
  if (command == "keygen") return keygen(options);
  if (command == "sign-index") return sign_index(options);
  // With no arguments at all the request is empty, and publish reports the required options as a
  // usage error.
  return publish(options);
}
