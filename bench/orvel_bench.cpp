// orvel_bench: the benchmark's helper program (scripts/bench.sh drives it).
//
// Each stage subcommand runs one library step exactly as the updater runs it,
// in a process of its own, so that it is timed the same way as the command-line
// tool it is compared with (process start included on both sides). `time` is
// that one clock: it runs a command and reports wall time and peak resident
// size, so no figure depends on which timer measured it.
//
//   orvel_bench generate big|many DIR MODULE SCALE   module tree for publishing
//   orvel_bench generate random DIR MODULE MIB       incompressible payload of MIB MiB
//   orvel_bench download URL DIR CA_FILE             download_archive, progress line on
//   orvel_bench digest ARCHIVE SHA256                verify_archive_checksum
//   orvel_bench check ARCHIVE                        validate_archive_legacy
//   orvel_bench extract ARCHIVE DIR                  extract_archive
//   orvel_bench flush DIR                            validate_staged_tree
//   orvel_bench fsync-loop DIR                       the plain baseline: open + fsync each file in turn
//   orvel_bench time [--out null|pipe] [--cwd DIR] -- COMMAND...
//                                                    prints "{seconds} {peak RSS KiB} {exit code}"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "archives/download.h"
#include "archives/extraction.h"
#include "archives/manifest.h"
#include "archives/zip_check.h"
#include "core/env.h"
#include "core/file_tree.h"
#include "net/https_client.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

int report_error(std::string_view step, const orvel::Error& error) {
  std::fprintf(stderr, "orvel_bench %.*s: %s\n", static_cast<int>(step.size()), step.data(), error.text().c_str());
  return 1;
}

int usage() {
  std::fputs(
      "usage: orvel_bench generate big|many DIR MODULE SCALE | generate random DIR MODULE MIB\n"
      "       orvel_bench download URL DIR CA_FILE | digest ARCHIVE SHA256 | check ARCHIVE\n"
      "       orvel_bench extract ARCHIVE DIR | flush DIR | fsync-loop DIR\n"
      "       orvel_bench time [--out null|pipe] [--cwd DIR] -- COMMAND...\n",
      stderr);
  return 2;
}

// --- Module trees -----------------------------------------------------------

// Deterministic content, so that runs on different machines publish the same
// archives and their sizes can be compared.
class ContentMaker {
 public:
  explicit ContentMaker(std::uint64_t seed) : random_(seed) {
    // A vocabulary of short pseudo-words: text that deflate brings to roughly
    // a third, like logs, scripts and resources in a real module.
    const std::string_view letters = "etaoinshrdlucmfwypvbgkjqxz";
    std::uniform_int_distribution<int> length(2, 9);
    std::uniform_int_distribution<std::size_t> letter(0, 11);
    for (int i = 0; i < 160; ++i) {
      std::string word;
      for (int n = length(random_); n > 0; --n) word += letters[letter(random_)];
      words_.push_back(word);
    }
  }

  void write_random(const fs::path& path, std::uint64_t bytes) {
    std::vector<std::uint64_t> block(8192);
    std::ofstream out(path, std::ios::binary);
    while (bytes > 0) {
      for (auto& value : block) value = random_();
      const std::uint64_t count = std::min<std::uint64_t>(bytes, block.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
      bytes -= count;
    }
  }

  void write_text(const fs::path& path, std::uint64_t bytes) {
    std::string text;
    text.reserve(bytes + 16);
    std::uniform_int_distribution<std::size_t> pick(0, words_.size() - 1);
    std::uniform_int_distribution<int> line_words(4, 14);
    std::uniform_int_distribution<int> number(0, 99999);
    while (text.size() < bytes) {
      for (int n = line_words(random_); n > 0; --n) text.append(words_[pick(random_)]).push_back(' ');
      text.append(std::to_string(number(random_))).push_back('\n');
    }
    text.resize(bytes);
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  std::uint64_t pick_between(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }

 private:
  std::mt19937_64 random_;
  std::vector<std::string> words_;
};

// The module's executable, so that the publisher and the updater accept it.
void write_executable(const fs::path& dir, const std::string& module) {
  std::ofstream(dir / module) << "#!/bin/sh\necho " << module << "\n";
  fs::permissions(dir / module, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// About 256 MiB x scale in 50 files: half random, half text.
void generate_big(const fs::path& dir, double scale) {
  ContentMaker maker(1);
  const auto per_file = static_cast<std::uint64_t>(256.0 * static_cast<double>(kMiB) * scale / 50.0);
  for (int i = 0; i < 25; ++i) {
    const fs::path folder = dir / (i % 2 == 0 ? "data" : "resources");
    fs::create_directories(folder);
    maker.write_random(folder / ("blob" + std::to_string(i) + ".bin"), per_file);
    maker.write_text(folder / ("text" + std::to_string(i) + ".txt"), per_file);
  }
}

// About 10,000 x scale small files (about 64 MiB x scale) in nested folders:
// 20 top folders of 10 subfolders each, half text and half random.
void generate_many(const fs::path& dir, double scale) {
  ContentMaker maker(2);
  const auto files = std::max<std::uint64_t>(10, static_cast<std::uint64_t>(10'000.0 * scale));
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path folder = dir / ("lib" + std::to_string(i % 20)) / ("part" + std::to_string((i / 20) % 10));
    fs::create_directories(folder);
    const std::uint64_t size = maker.pick_between(256, 13'000);
    if (i % 2 == 0) {
      maker.write_text(folder / ("file" + std::to_string(i) + ".txt"), size);
    } else {
      maker.write_random(folder / ("file" + std::to_string(i) + ".dat"), size);
    }
  }
}

void generate_random(const fs::path& dir, std::uint64_t mib) {
  ContentMaker maker(3);
  fs::create_directories(dir / "data");
  // Files of at most 64 MiB, as a real module would split a large payload.
  for (std::uint64_t index = 0; mib > 0; ++index) {
    const std::uint64_t part = std::min<std::uint64_t>(mib, 64);
    maker.write_random(dir / "data" / ("payload" + std::to_string(index) + ".bin"), part * kMiB);
    mib -= part;
  }
}

int generate(std::string_view kind, const fs::path& dir, const std::string& module, double amount) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_executable(dir, module);
  if (kind == "big") {
    generate_big(dir, amount);
  } else if (kind == "many") {
    generate_many(dir, amount);
  } else if (kind == "random") {
    generate_random(dir, static_cast<std::uint64_t>(amount));
  } else {
    return usage();
  }
  return 0;
}

// --- Library steps ----------------------------------------------------------

int download(const std::string& url, const fs::path& dir, const fs::path& ca_file) {
  orvel::HttpsClientSettings settings;
  settings.extra_ca_file = ca_file;
  auto client = orvel::HttpsClient::create(settings);
  if (!client) return report_error("download", client.error());
  orvel::DownloadRequest request{.client = *client,
                                 .module = "bench",
                                 .url = url,
                                 .version = "1.0.0",
                                 .platform = "linux_x64",
                                 .dir = dir,
                                 .min_archive_bytes = 1'048'576};
  auto archive = orvel::download_archive(request);
  if (!archive) return report_error("download", archive.error());
  return 0;
}

int digest(const fs::path& archive, const std::string& sha256) {
  const orvel::Manifest manifest{.zipSha256 = sha256, .version = "1.0.0"};
  if (auto verified = orvel::verify_archive_checksum(manifest, archive); !verified) {
    return report_error("digest", verified.error());
  }
  return 0;
}

int check(const fs::path& archive) {
  if (auto valid = orvel::validate_archive_legacy(archive); !valid) return report_error("check", valid.error());
  return 0;
}

int extract(const fs::path& archive, const fs::path& dir) {
  if (auto created = orvel::create_directory_with_parents(dir); !created)
    return report_error("extract", created.error());
  if (auto extracted = orvel::extract_archive(archive, dir); !extracted) {
    return report_error("extract", extracted.error());
  }
  return 0;
}

int flush(const fs::path& dir) {
  if (auto flushed = orvel::validate_staged_tree(dir); !flushed) return report_error("flush", flushed.error());
  return 0;
}

// What an operator's script does: every file opened and fsynced in turn.
int fsync_loop(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      std::perror(entry.path().c_str());
      return 1;
    }
    ::close(fd);
  }
  return 0;
}

// --- The clock --------------------------------------------------------------

enum class Output { Inherit, Null, Pipe };

int time_command(Output output, const char* cwd, char** command) {
  int pipe_ends[2] = {-1, -1};
  if (output == Output::Pipe && ::pipe(pipe_ends) != 0) return std::perror("pipe"), 1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) return std::perror("fork"), 1;
  if (child == 0) {
    if (output == Output::Null) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
    } else if (output == Output::Pipe) {
      ::dup2(pipe_ends[1], STDOUT_FILENO);
      ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) _exit(126);
    ::execvp(command[0], command);
    _exit(127);
  }
  if (output == Output::Pipe) {
    // The reader a terminal or a log collector would be: it drains every byte.
    ::close(pipe_ends[1]);
    char sink[65536];
    while (::read(pipe_ends[0], sink, sizeof sink) > 0) {
    }
    ::close(pipe_ends[0]);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) < 0) return std::perror("wait4"), 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
  return 0;
}

int time_main(int argc, char** argv) {
  Output output = Output::Inherit;
  const char* cwd = nullptr;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--out" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      output = value == "pipe" ? Output::Pipe : Output::Null;
    } else if (arg == "--cwd" && i + 1 < argc) {
      cwd = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  return time_command(output, cwd, argv + i);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "time") return time_main(argc, argv);
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "generate" && args.size() == 4) return generate(args[0], args[1], args[2], std::stod(args[3]));
  if (command == "download" && args.size() == 3) return download(args[0], args[1], args[2]);
  if (command == "digest" && args.size() == 2) return digest(args[0], args[1]);
  if (command == "check" && args.size() == 1) return check(args[0]);
  if (command == "extract" && args.size() == 2) return extract(args[0], args[1]);
  if (command == "flush" && args.size() == 1) return flush(args[0]);
  if (command == "fsync-loop" && args.size() == 1) return fsync_loop(args[0]);
  return usage();
}
