/*
 * Helpers for tests of whole runs: a scripted status and body, SHA-256 hex digests through
 * OpenSSL, seeded pseudo-random bytes, the run's log split back into level and message, and
 * directory trees compared by listing each entry's kind or content digest. The tree helpers read
 * through std::filesystem and read_test_file, and same_tree turns two listings into a gtest
 * assertion result.
 */
#include "testing/test_helpers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>

#include "testing/temp_dir.h"

namespace orvel::testing {

ScriptedResponse answer(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two hex digits per byte, high nibble first: the 32 digest bytes give 64 characters, and byte
  // 0xa5 gives "a5".
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string incompressible_bytes(std::string_view seed, std::size_t size) {
  // The seed text's std::hash sets the generator state, so one seed gives the same bytes within
  // one build.
  std::mt19937_64 random(std::hash<std::string_view>{}(seed));
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += sizeof(std::uint64_t)) {
    const std::uint64_t word = random();
    // Each 64-bit word fills up to 8 bytes in the platform's byte order, the last copy cut short:
    // size 10 takes 8 bytes, then 2.
    std::memcpy(bytes.data() + i, &word, std::min(sizeof word, size - i));
  }
  return bytes;
}

std::vector<std::string> logged(const std::filesystem::path& log_path) {
  std::vector<std::string> messages;
  if (!std::filesystem::exists(log_path)) return messages;
  const std::string text = read_test_file(log_path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // The level is the text between the first "] [" and the next "]", and the message follows the
    // first " - " after it: "[t] [INFO] - done" gives "INFO done".
    const std::size_t level = line.find("] [") + 3;
    const std::size_t level_end = line.find(']', level);
    messages.push_back(line.substr(level, level_end - level) + " " + line.substr(line.find(" - ", level_end) + 3));
    // A final newline ends the loop without adding an empty message; a last line without one is
    // still read.
    start = end + 1;
  }
  return messages;
}

std::vector<std::string> lines_about(const std::vector<std::string>& messages, const std::string& module) {
  std::vector<std::string> about;
  for (const std::string& message : messages) {
    // The spaces and " | " around the module keep one module's name from matching inside
    // another's.
    if (message.find(" " + module + " | ") != std::string::npos) about.push_back(message);
  }
  return about;
}

std::string describe_messages(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& message : messages) text += "  " + message + "\n";
  return text;
}

std::map<std::string, std::string> hashed_tree_listing(const std::filesystem::path& root) {
  std::map<std::string, std::string> listing;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    if (entry.is_symlink()) {
      listing[relative] = "link";
    } else if (entry.is_directory()) {
      listing[relative] = "directory";
    } else {
      listing[relative] = sha256_hex(read_test_file(entry.path()));
    }
  }
  return listing;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

::testing::AssertionResult same_tree(const std::filesystem::path& actual, const std::filesystem::path& expected) {
  // Checked first because iterating a path that is not a directory throws; this reports it as a
  // failed assertion instead. The expected tree gets no such check.
  if (!std::filesystem::is_directory(actual)) return ::testing::AssertionFailure() << actual << " is not a directory";
  const auto actual_listing = hashed_tree_listing(actual);
  const auto expected_listing = hashed_tree_listing(expected);
  if (actual_listing == expected_listing) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << actual << " differs from " << expected << ":\n";
  // Both full listings are printed, so every entry on each side can be compared by eye.
  for (const auto& [name, what] : actual_listing) failure << "  has " << name << ": " << what << "\n";
  for (const auto& [name, what] : expected_listing) failure << "  expected " << name << ": " << what << "\n";
  return failure;
}

}  // namespace orvel::testing
