#pragma once

// Small helpers shared by the tests of whole runs: scripted answers, digests
// and the run's log read back without time stamps.

#include <gtest/gtest.h>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/https_test_server.h"

namespace orvel::testing {

// An answer with a status and a body, nothing else scripted.
[[nodiscard]] ScriptedResponse answer(int status, std::string body = {});

// Incompressible but reproducible bytes, different for every seed text.
[[nodiscard]] std::string incompressible_bytes(std::string_view seed, std::size_t size);

// Lower-case hexadecimal SHA-256 of `data`.
[[nodiscard]] std::string sha256_hex(std::string_view data);

// The log's messages as "LEVEL message", without the time stamps; empty when
// there is no log.
[[nodiscard]] std::vector<std::string> logged(const std::filesystem::path& log_path);

// Only the messages about `module` ("… {module} | …"): with two jobs the
// download thread of the second writes while the first installs, so only each
// module's own lines have a fixed order.
[[nodiscard]] std::vector<std::string> lines_about(const std::vector<std::string>& messages, const std::string& module);

// One message per line, indented: for a failing assertion's explanation.
[[nodiscard]] std::string describe_messages(const std::vector<std::string>& messages);

// Every entry below `root` by its relative path: "directory", "link", or the
// SHA-256 of a file's contents (short lines on a mismatch, however large the
// files).
[[nodiscard]] std::map<std::string, std::string> hashed_tree_listing(const std::filesystem::path& root);

// The names of the entries directly in `dir`.
[[nodiscard]] std::set<std::string> names_in(const std::filesystem::path& dir);

// Success when both trees hold the same entries with the same contents; on a
// mismatch, both listings.
[[nodiscard]] ::testing::AssertionResult same_tree(const std::filesystem::path& actual,
                                                   const std::filesystem::path& expected);

}  // namespace orvel::testing
