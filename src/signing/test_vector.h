#pragma once

// The checked-in test vector of testdata/, made with the openssl command line
// (testdata/README.md has the commands).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "signing/signing.h"
#include "testing/temp_dir.h"

namespace orvel::signing::testing {

// The text of testdata/`name`, found through ORVEL_TEST_SOURCE_DIR, which
// the test runner sets.
inline std::string test_data(std::string_view name) {
  const char* root = std::getenv("ORVEL_TEST_SOURCE_DIR");
  if (root == nullptr) throw std::runtime_error("ORVEL_TEST_SOURCE_DIR is not set: run the tests through ctest");
  return orvel::testing::read_test_file(std::filesystem::path(root) / "src" / "signing" / "testdata" / name);
}

inline PrivateKey test_private_key(std::string_view name) {
  auto key = parse_private_key_pem(test_data(name));
  if (!key) throw std::runtime_error(std::string(name) + ": " + key.error().text());
  return *key;
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace orvel::signing::testing
