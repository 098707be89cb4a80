/*
 * Holds the fixed parts of an updater run and its process entry point. detect_roots chooses the
 * installation, data and config roots from the current directory, the executable path and an
 * environment variable, and platform_name turns an uname-style OS and machine pair into names such
 * as "linux_x64". The file also prints the banner, writes README.txt only when absent, and builds
 * RunOptions with the built-in release keys. run_program wraps run_update, turning any failure or
 * std::exception into one escaped "Orvel_Updater | ..." line on standard error and exit code 1.
 * All system access goes through env().
 */
#include "updater/program.h"

#include <algorithm>
#include <exception>

#include "core/process_memory.h"
#include "json/text.h"
#include "updater/update_cycle.h"

namespace orvel {
namespace {

// The marks of a development tree: the build system's manifest in the
// current directory and its usual output directory below it.
constexpr std::string_view kBuildManifest = "CMakeLists.txt";
constexpr std::string_view kBuildOutputDirectory = "build";

std::string to_lower_ascii(std::string_view text) {
  std::string lower(text);
  // Only ASCII A-Z are changed; all other bytes, including UTF-8 sequences, pass through
  // unchanged.
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower;
}

bool is_blank(std::string_view text) {
  // Space plus tab, line feed, vertical tab, form feed and carriage return (\t through \r); an
  // empty text counts as blank, since all_of over nothing is true.
  return std::ranges::all_of(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Whole components only: "/a/build" is under "/a/build" but "/a/builder" is not.
// Empty components (from a trailing separator) are not compared.
bool starts_with_components(const Path& path, const Path& prefix) {
  // Example: "/a/build/x" against "/a/build" matches "/", "a" and "build" in turn and returns
  // true; against "/a/builder" it fails at "build" versus "builder". An empty prefix always
  // matches.
  auto path_it = path.begin();
  for (const Path& component : prefix) {
    if (component.empty()) continue;
    while (path_it != path.end() && path_it->empty()) ++path_it;
    if (path_it == path.end() || *path_it != component) return false;
    ++path_it;
  }
  return true;
}

bool is_development_tree(const Path& current, const Path& executable) {
  // Both marks are required: a manifest alone, or an executable under build with no manifest,
  // falls back to the executable's directory.
  return path_exists(current / kBuildManifest) && starts_with_components(executable, current / kBuildOutputDirectory);
}

std::string operating_system_name(std::string_view os) {
  if (os == "Linux") return "linux";
  // MINGW and MSYS prefixes cover the names reported by those Windows shell environments.
  if (os == "Windows" || os == "Windows_NT" || os.starts_with("MINGW") || os.starts_with("MSYS")) return "win32";
  if (os == "Darwin") return "darwin";
  if (os.empty()) return "unknown";
  // Unknown names pass through lowercased, e.g. "FreeBSD" becomes "freebsd".
  return to_lower_ascii(os);
}

std::string architecture_name(std::string_view machine) {
  // Matching is case-insensitive, so "AMD64" also becomes "x64"; unlisted names such as "riscv64"
  // are kept, lowercased.
  const std::string lower = to_lower_ascii(machine);
  if (lower == "x86_64" || lower == "amd64" || lower == "x64") return "x64";
  if (lower == "aarch64" || lower == "arm64") return "arm64";
  if (lower == "i386" || lower == "i486" || lower == "i586" || lower == "i686" || lower == "x86") return "x86";
  if (lower.empty()) return "unknown";
  return lower;
}

// Drawn for this product; every line is 74 characters wide.
constexpr std::array<std::string_view, 31> kBannerLogo = {
    ".========================================================================.",
    ":                                                                        :",
    ":         *                                           +          .       :",
    ":             +              .@@@@@@@@@@@@@@.               *            :",
    ":                        .@@@@@@@@@@@@@@@@@@@@@@.                        :",
    ":       .-~~~~~~~~~~~~~@@@@@@@@@@@@@@@@@@@@@@@@@@@@~~~~~~~~~~~~~-.       :",
    ":    .-'               @@@@@@@@@@@@@@@@@@@@@@@@@@@@               '-.    :",
    ":   (                  @@@@@@@@@@@@@@@@@@@@@@@@@@@@                  )   :",
    ":    '-._              @@@@@@@@@@@@@@@@@@@@@@@@@@@@              _.-'    :",
    ":        '-====================================================-'        :",
    ":                        '@@@@@@@@@@@@@@@@@@@@@@'                        :",
    ":           *                '@@@@@@@@@@@@@@'            .               :",
    ":     .              +                                        *          :",
    ":                                                                        :",
    ":           @@@@@@    @@@@@@@    @@    @@   @@@@@@@@   @@                :",
    ":          @@    @@   @@    @@   @@    @@   @@         @@                :",
    ":          @@    @@   @@    @@   @@    @@   @@         @@                :",
    ":          @@    @@   @@@@@@@     @@  @@    @@@@@@     @@                :",
    ":          @@    @@   @@  @@      @@  @@    @@         @@                :",
    ":          @@    @@   @@   @@      @@@@     @@         @@                :",
    ":           @@@@@@    @@    @@      @@      @@@@@@@@   @@@@@@@@          :",
    ":                                                                        :",
    ":         -=<>=--=<>=--=<>=--=<>=--=<>=--=<>=--=<>=--=<>=--=<>=-         :",
    ":                                                                        :",
    ":                 /\\    /\\    /\\    /\\    /\\    /\\    /\\                 :",
    ":                /@@\\  /@@\\  /@@\\  /@@\\  /@@\\  /@@\\  /@@\\                :",
    ":                 ||    ||    ||    ||    ||    ||    ||                 :",
    ":                 ||    ||    ||    ||    ||    ||    ||                 :",
    ":             ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~             :",
    ":                                                                        :",
    "'========================================================================'",
};

}  // namespace

std::string version_message() { return "Orvel_Updater | v" + std::string(kUpdaterVersion); }

std::string platform_message(std::string_view platform) {
  return "Orvel_Updater | Required platform_arch:" + std::string(platform);
}

Result<RootPaths> detect_roots() {
  // Read before the directory lookups; a variable that is set but empty still wins and gives an
  // empty data root rather than the installation root.
  const std::optional<std::string> data_root = env().get_environment(std::string(kDataRootVariable));
  auto current = env().current_directory();
  if (!current) return fail(current.error());
  auto executable = env().executable_path();
  if (!executable) return fail(executable.error());

  RootPaths roots;
  if (is_development_tree(*current, *executable)) {
    roots.install_root = *current;
  } else if (executable->has_parent_path()) {
    roots.install_root = executable->parent_path();
  } else {
    roots.install_root = *current;
  }
  // Only the data root can move; the config root is always the installation root.
  roots.data_root = data_root ? Path(*data_root) : roots.install_root;
  roots.config_root = roots.install_root;
  return roots;
}

std::string platform_name(std::string_view os, std::string_view machine) {
  // Example: ("Linux", "x86_64") gives "linux" + "_" + "x64", that is "linux_x64".
  return operating_system_name(os) + "_" + architecture_name(machine);
}

std::string detect_platform() {
  const SystemName system = env().system_name();
  return platform_name(system.os, system.machine);
}

std::string resolve_platform(std::string_view configured, std::string_view detected) {
  // The comparison is exact and case-sensitive, so "Default" is kept as a configured platform.
  if (configured == kDefaultPlatform || is_blank(configured)) return std::string(detected);
  return std::string(configured);
}

const std::array<std::string_view, 31>& banner_logo() { return kBannerLogo; }

void print_banner() {
  const std::string indent(kBannerIndent, ' ');
  std::string text = "\n";
  // The tests rebuild this same text from banner_logo and kBannerIndent and compare it byte for
  // byte with standard output.
  for (std::string_view line : kBannerLogo) text.append(indent).append(line).push_back('\n');
  env().write_console(ConsoleStream::Out, text);
}

Status ensure_readme(const Path& install_root) {
  const Path path = install_root / kReadmeFileName;
  // Whatever is there (a file, a directory, a link) belongs to the user.
  if (path_exists(path)) return {};
  auto file = env().open_file(path, OpenMode::CreateTruncate);
  if (!file) return fail(file.error());
  return write_text(*file, kReadmeText);
}

RunOptions make_run_options(std::string config_url, Path extra_ca_file) {
  RunOptions options;
  options.config_url = std::move(config_url);
  options.extra_ca_file = std::move(extra_ca_file);
  const auto built_in = signing::built_in_keys();
  // Every other field keeps its RunOptions default, e.g. 5 index attempts.
  options.trusted_keys.assign(built_in.begin(), built_in.end());
  return options;
}

int run_program(const RunOptions& options) {
  // Called before any work of the cycle starts.
  use_one_shared_heap();
  std::string error_text;
  try {
    const Status outcome = run_update(options);
    // Success prints nothing further here and exits with 0.
    if (outcome) return 0;
    error_text = outcome.error().text();
  } catch (const std::exception& unexpected) {
    // Nothing should throw this far; if it does, fail like any other error.
    error_text = unexpected.what();
  }
  // The error may quote a server or an archive; escaped, it stays one line.
  env().write_console(ConsoleStream::Err, "Orvel_Updater | " + json::escape_control_characters(error_text) + "\n");
  // Every failure, whether an error status or a caught exception, gives the same exit code.
  return 1;
}

}  // namespace orvel
