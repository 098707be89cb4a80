#pragma once

// The program's fixed frame: run settings, the three roots of a run, the
// banner, the version and platform texts, README.txt and the entry itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "signing/signing.h"

namespace orvel {

inline constexpr std::string_view kUpdaterVersion = "3.11.00";
// The updater's own executable in the installation root; ".exe" is added on
// Windows.
inline constexpr std::string_view kExecutableName = "Orvel_Updater";
inline constexpr std::string_view kReadmeFileName = "README.txt";
inline constexpr std::string_view kReadmeText = "Visit: https://docs.orvel.example/updater";
// Environment variable that moves the data root (logs, second log-size source).
inline constexpr std::string_view kDataRootVariable = "rootDataPath";
// A configured platform of exactly this text means "the running system's".
inline constexpr std::string_view kDefaultPlatform = "default";

// Settings fixed for one run, built by the entry.
struct RunOptions {
  std::string config_url;
  std::uint32_t index_attempts = 5;
  std::chrono::nanoseconds index_retry_pause = std::chrono::seconds(5);
  std::uint64_t min_archive_bytes = 1'048'576;
  // PEM file the HTTPS client trusts beside the system store; empty: none.
  Path extra_ca_file;
  // The release keys whose signatures the run requires; none: the run is
  // unsigned and asks for no signature.
  std::vector<signing::PublicKey> trusted_keys;
};

struct RootPaths {
  Path install_root;  // modules, download cache, lock, transactions, README.txt
  Path data_root;     // logs and the second log-size source
  Path config_root;   // configs/Orvel_Updater_Config.json
};

// "Orvel_Updater | v3.11.00"
[[nodiscard]] std::string version_message();
// "Orvel_Updater | Required platform_arch:{platform}"
[[nodiscard]] std::string platform_message(std::string_view platform);

// Installation root: the current directory when run from a development tree
// ("CMakeLists.txt" here and the executable under ./build), else the
// executable's directory. Data root: $rootDataPath, else the installation root.
[[nodiscard]] Result<RootPaths> detect_roots();

// "{os}_{architecture}" as the running system names itself, e.g. "linux_x64"
// or "win32_x64".
[[nodiscard]] std::string detect_platform();
// The naming rule of detect_platform for one uname-style pair.
[[nodiscard]] std::string platform_name(std::string_view os, std::string_view machine);
// The configured platform unless it is "default" or blank.
[[nodiscard]] std::string resolve_platform(std::string_view configured, std::string_view detected);

inline constexpr std::size_t kBannerIndent = 23;
[[nodiscard]] const std::array<std::string_view, 31>& banner_logo();
// An empty line, then the logo indented; straight to standard output.
void print_banner();

// Writes README.txt unless something of that name exists.
[[nodiscard]] Status ensure_readme(const Path& install_root);

// The default settings with the given endpoint and extra trusted
// certificates, and the release keys built into the program.
[[nodiscard]] RunOptions make_run_options(std::string config_url, Path extra_ca_file);

// Runs one update cycle; prints a failure as "Orvel_Updater | {error}" on
// standard error, its control characters escaped as in the log. Returns the
// process exit code.
[[nodiscard]] int run_program(const RunOptions& options);

}  // namespace orvel
