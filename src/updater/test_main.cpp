// The test build of the program: the same entry, pointed by environment
// variables at an in-process server, with a short index retry pause so that
// process-level tests never wait for the shipped one, and with release keys
// of the test's own beside the built-in ones.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#include "json/text.h"
#include "updater/program.h"

namespace {

std::string environment_or_empty(const std::string& name) { return orvel::env().get_environment(name).value_or(""); }

// The public keys of the PEM file named by ORVEL_TEST_TRUSTED_KEYS, added to
// the options' keys; no variable, no keys added.
orvel::Status add_test_keys(orvel::RunOptions& options) {
  const std::string key_file = environment_or_empty("ORVEL_TEST_TRUSTED_KEYS");
  if (key_file.empty()) return {};
  auto refused = [&key_file](const orvel::Error& error) {
    return orvel::fail_other("Cannot read trusted keys from " + key_file + ": " + error.text());
  };
  auto pem = orvel::read_whole_file(orvel::path_from_utf8(key_file));
  if (!pem) return refused(pem.error());
  auto keys = orvel::signing::parse_public_keys_pem(*pem);
  if (!keys) return refused(keys.error());
  options.trusted_keys.insert(options.trusted_keys.end(), keys->begin(), keys->end());
  return {};
}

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
  if (auto added = add_test_keys(options); !added) {
    orvel::env().write_console(
        orvel::ConsoleStream::Err,
        "Orvel_Updater | " + orvel::json::escape_control_characters(added.error().text()) + "\n");
    return 1;
  }
  return orvel::run_program(options);
}
