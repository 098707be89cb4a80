#pragma once

// Small helpers shared by the tests of whole runs: scripted answers, digests
// and the run's log read back without time stamps.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "https_test_server.h"

namespace orvel::testing {

// An answer with a status and a body, nothing else scripted.
[[nodiscard]] ScriptedResponse answer(int status, std::string body = {});

// Lower-case hexadecimal SHA-256 of `data`.
[[nodiscard]] std::string sha256_hex(std::string_view data);

// The log's messages as "LEVEL message", without the time stamps; empty when
// there is no log.
[[nodiscard]] std::vector<std::string> logged(const std::filesystem::path& log_path);

// Only the messages about `module` ("… {module} | …"): with two jobs the
// download thread of the second writes while the first installs, so only each
// module's own lines have a fixed order.
[[nodiscard]] std::vector<std::string> lines_about(const std::vector<std::string>& messages, const std::string& module);

}  // namespace orvel::testing
