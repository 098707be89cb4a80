// Replays saved inputs through a fuzz target's entry point: every regular
// file of each directory given (sorted by name, so a failure names the same
// input every time), and every file given directly. Used by CTest to run the
// seed corpora in the ordinary builds, where libFuzzer is not linked.
//
// With "--mutate SECONDS" it fuzzes instead: blind mutations of the given
// inputs (no coverage feedback, so it finds shallow faults only) for that
// long, under whatever sanitizers the build has. An input that kills the
// process is written to "crash-<pid>.bin" in the current directory first.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const fs::path& argument) {
  std::vector<fs::path> inputs;
  if (fs::is_directory(argument)) {
    for (const auto& entry : fs::directory_iterator(argument)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::ranges::sort(inputs);
  } else {
    inputs.push_back(argument);
  }
  return inputs;
}

std::optional<std::vector<std::uint8_t>> read_input(const fs::path& input) {
  std::ifstream file(input, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool replay(const fs::path& input) {
  auto data = read_input(input);
  if (!data) {
    std::fprintf(stderr, "cannot read %s\n", input.c_str());
    return false;
  }
  std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(), data->size());
  // Exactly the input's size, so that AddressSanitizer sees any read past
  // the end as it would under libFuzzer.
  LLVMFuzzerTestOneInput(data->empty() ? nullptr : data->data(), data->size());
  return true;
}

// The input being run, kept where a dying process can still write it out.
std::vector<std::uint8_t> g_current;

void save_current_input(int) {
  char name[64];
  std::snprintf(name, sizeof name, "crash-%d.bin", static_cast<int>(::getpid()));
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] const auto written = ::write(fd, g_current.data(), g_current.size());
    ::close(fd);
  }
  ::signal(SIGABRT, SIG_DFL);
}

constexpr std::size_t kMaxMutatedSize = 4096;

void mutate(std::vector<std::uint8_t>& data, const std::vector<std::vector<std::uint8_t>>& corpus, std::mt19937& rng) {
  auto below = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::size_t steps = 1 + below(4);
  for (std::size_t step = 0; step < steps; ++step) {
    switch (below(6)) {
      case 0:  // flip one bit
        if (!data.empty()) data[below(data.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // set a byte to a value that often matters
        if (!data.empty()) {
          static constexpr std::uint8_t kValues[] = {0, 0xFF, 0x7F, 0x80, '/', '\\', '.', '"', '{', '[', ':', 0x20};
          data[below(data.size())] = kValues[below(sizeof kValues)];
        }
        break;
      case 2: {  // insert random bytes
        const std::size_t at = below(data.size() + 1);
        const std::size_t count = 1 + below(8);
        for (std::size_t i = 0; i < count; ++i)
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(below(256)));
        break;
      }
      case 3:  // delete a range
        if (!data.empty()) {
          const std::size_t at = below(data.size());
          const std::size_t count = 1 + below(std::min<std::size_t>(16, data.size() - at));
          data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + count));
        }
        break;
      case 4:  // duplicate a range
        if (!data.empty()) {
          const std::size_t at = below(data.size());
          const std::size_t count = 1 + below(std::min<std::size_t>(64, data.size() - at));
          std::vector<std::uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                                          data.begin() + static_cast<std::ptrdiff_t>(at + count));
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(below(data.size() + 1)), piece.begin(), piece.end());
        }
        break;
      default: {  // splice in a piece of another input
        const auto& other = corpus[below(corpus.size())];
        if (other.empty()) break;
        const std::size_t at = below(other.size());
        const std::size_t count = 1 + below(other.size() - at);
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(below(data.size() + 1)),
                    other.begin() + static_cast<std::ptrdiff_t>(at),
                    other.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
    }
  }
  if (data.size() > kMaxMutatedSize) data.resize(kMaxMutatedSize);
}

int fuzz(double seconds, unsigned seed, const std::vector<fs::path>& inputs) {
  std::vector<std::vector<std::uint8_t>> corpus;
  for (const fs::path& input : inputs) {
    if (auto data = read_input(input)) corpus.push_back(std::move(*data));
  }
  if (corpus.empty()) corpus.emplace_back();
  ::signal(SIGABRT, save_current_input);
  std::mt19937 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (int batch = 0; batch < 16; ++batch, ++runs) {
      g_current = corpus[std::uniform_int_distribution<std::size_t>(0, corpus.size() - 1)(rng)];
      mutate(g_current, corpus, rng);
      // A copy of exactly the input's size (see replay()).
      const std::vector<std::uint8_t> data = g_current;
      LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzzed %zu inputs in %.1f s: %.0f executions per second, seed %u\n", runs, elapsed,
              static_cast<double>(runs) / elapsed, seed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--mutate SECONDS [--seed N]] <corpus directory or input file>...\n", argv[0]);
    return 2;
  }
  int first = 1;
  std::optional<double> mutate_seconds;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  while (first + 1 < argc && argv[first][0] == '-' && argv[first][1] == '-') {
    const std::string flag = argv[first];
    if (flag == "--mutate") {
      mutate_seconds = std::atof(argv[first + 1]);
    } else if (flag == "--seed") {
      seed = static_cast<unsigned>(std::strtoul(argv[first + 1], nullptr, 10));
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
    first += 2;
  }
  if (mutate_seconds) {
    std::vector<fs::path> inputs;
    for (int i = first; i < argc; ++i) {
      auto found = inputs_of(argv[i]);
      inputs.insert(inputs.end(), found.begin(), found.end());
    }
    return fuzz(*mutate_seconds, seed, inputs);
  }
  std::size_t replayed = 0;
  for (int i = first; i < argc; ++i) {
    const auto inputs = inputs_of(argv[i]);
    if (inputs.empty()) {
      std::fprintf(stderr, "no inputs in %s\n", argv[i]);
      return 1;
    }
    for (const fs::path& input : inputs) {
      if (!replay(input)) return 1;
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
