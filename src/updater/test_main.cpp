// The test build of the program: the same entry, pointed by environment
// variables at an in-process server, with a short index retry pause so that
// process-level tests never wait for the shipped one.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#include "updater/program.h"

namespace {

std::string environment_or_empty(const std::string& name) { return orvel::env().get_environment(name).value_or(""); }

}  // namespace

int main() {
  orvel::RunOptions options = orvel::make_run_options(environment_or_empty("ORVEL_TEST_CONFIG_URL"),
                                                      environment_or_empty("ORVEL_TEST_CA_FILE"));
  const std::string pause = environment_or_empty("ORVEL_TEST_INDEX_PAUSE_MS");
  std::uint64_t milliseconds = 0;
  const auto [end, error] = std::from_chars(pause.data(), pause.data() + pause.size(), milliseconds);
  if (!pause.empty() && error == std::errc() && end == pause.data() + pause.size()) {
    options.index_retry_pause = std::chrono::milliseconds(milliseconds);
  }
  return orvel::run_program(options);
}
