/*
 * Table-driven checks of the order of sources in resolve_max_log_size_mb: each case sets or clears
 * the maxLogSizeMB variable in a fault-injecting environment, writes up to two candidate files in
 * a fresh temporary directory, and compares the result. A second test injects a read failure on
 * the first candidate to show that an unreadable file is skipped rather than fatal.
 */
#include "config/log_size.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

using testing::EnvCall;
using testing::FaultEnv;
using testing::TempDir;
using testing::write_test_file;

TEST(ResolveMaxLogSizeMb, TakesTheFirstSourceThatGivesAValue) {
  // A nullopt variable is left unset and a nullopt file is never written, so its candidate path
  // does not exist and that source yields nothing.
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> first_file;
    std::optional<std::string> second_file;
    std::uint64_t expected;
  };
  // Rejected values fall through rather than fail: "-5" in the variable gives way to the file's
  // 30, "" to the file's 3, and 50.0 in the first file, a float rather than an unsigned integer,
  // to the second file's 4; when no source is left, the default 10 comes back.
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, 10},
      {"variable with blanks", " 25 \t", R"({"maxLogSizeMB": 30})", std::nullopt, 25},
      {"variable with plus", "+7", std::nullopt, std::nullopt, 7},
      {"variable with unicode blanks", "\u00a0\u300012\u2003", std::nullopt, std::nullopt, 12},
      {"variable largest", "18446744073709551615", std::nullopt, std::nullopt, 18446744073709551615u},
      {"variable negative", "-5", R"({"maxLogSizeMB": 30})", std::nullopt, 30},
      {"variable zero", "0", std::nullopt, std::nullopt, 10},
      {"variable fraction", "1.5", std::nullopt, std::nullopt, 10},
      {"variable letters", "ten", std::nullopt, std::nullopt, 10},
      {"variable inner blank", "1 2", std::nullopt, std::nullopt, 10},
      {"variable two signs", "++3", std::nullopt, std::nullopt, 10},
      {"variable overflow", "18446744073709551616", std::nullopt, std::nullopt, 10},
      {"variable not text",
       "\xff"
       "12",
       std::nullopt, std::nullopt, 10},
      {"variable empty", "", R"({"maxLogSizeMB": 3})", std::nullopt, 3},
      {"file string", std::nullopt, R"({"maxLogSizeMB": "50"})", std::nullopt, 50},
      {"file string trimmed", std::nullopt, "{\"maxLogSizeMB\": \" +50\\t\"}", std::nullopt, 50},
      {"file largest", std::nullopt, R"({"maxLogSizeMB": 18446744073709551615})", std::nullopt, 18446744073709551615u},
      {"file too large", std::nullopt, R"({"maxLogSizeMB": 18446744073709551616})", std::nullopt, 10},
      {"file float", std::nullopt, R"({"maxLogSizeMB": 50.0})", R"({"maxLogSizeMB": 4})", 4},
      {"file exponent", std::nullopt, R"({"maxLogSizeMB": 5e1})", std::nullopt, 10},
      {"file negative", std::nullopt, R"({"maxLogSizeMB": -1})", std::nullopt, 10},
      {"file zero", std::nullopt, R"({"maxLogSizeMB": 0})", R"({"maxLogSizeMB": 6})", 6},
      {"file string zero", std::nullopt, R"({"maxLogSizeMB": "0"})", std::nullopt, 10},
      {"file true", std::nullopt, R"({"maxLogSizeMB": true})", std::nullopt, 10},
      {"file null", std::nullopt, R"({"maxLogSizeMB": null})", std::nullopt, 10},
      {"file array", std::nullopt, R"({"maxLogSizeMB": [5]})", std::nullopt, 10},
      {"file object", std::nullopt, R"({"maxLogSizeMB": {"v": 5}})", std::nullopt, 10},
      {"key missing, second file", std::nullopt, R"({"modules": {}})", R"({"maxLogSizeMB": 20})", 20},
      {"first file wins", std::nullopt, R"({"maxLogSizeMB": 8})", R"({"maxLogSizeMB": 20})", 8},
      {"not json", std::nullopt, "maxLogSizeMB=5", R"({"maxLogSizeMB": 9})", 9},
      {"trailing text", std::nullopt, R"({"maxLogSizeMB": 5} x)", std::nullopt, 10},
      {"blanks around document", std::nullopt, "\n  {\"maxLogSizeMB\": 5}\r\n\t", std::nullopt, 5},
      {"not an object", std::nullopt, R"([{"maxLogSizeMB": 5}])", std::nullopt, 10},
      {"key case matters", std::nullopt, R"({"maxlogsizemb": 5})", std::nullopt, 10},
  };
  for (const Case& c : cases) {
    // Labels any failed expectation with the case's name, since every case runs inside this one
    // test.
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultEnv fault_env;
    // Declared after fault_env, so it is destroyed first and never outlives the environment it is
    // given.
    ScopedEnv scoped(fault_env);
    fault_env.set_environment("maxLogSizeMB", c.variable);
    // The files sit in different directories and the first one listed is tried first, which the
    // "first file wins" case relies on.
    const std::array<Path, 2> candidates = {dir / "configs" / "first.json", dir / "data" / "second.json"};
    if (c.first_file) write_test_file(candidates[0], *c.first_file);
    if (c.second_file) write_test_file(candidates[1], *c.second_file);
    EXPECT_EQ(resolve_max_log_size_mb(candidates), c.expected);
  }
}

TEST(ResolveMaxLogSizeMb, UnreadableFileMovesOnToTheNext) {
  TempDir dir;
  FaultEnv fault_env;
  ScopedEnv scoped(fault_env);
  fault_env.set_environment("maxLogSizeMB", std::nullopt);
  const std::array<Path, 2> candidates = {dir / "first.json", dir / "second.json"};
  write_test_file(candidates[0], R"({"maxLogSizeMB": 1})");
  write_test_file(candidates[1], R"({"maxLogSizeMB": 2})");
  // The expected 2 shows that the injected permission failure hits the first file's read, and that
  // the resolver treats it like a missing file, moving on to the second candidate.
  fault_env.fail_call(EnvCall::Read, Error(ErrorKind::PermissionDenied, "denied"), "", 1);
  EXPECT_EQ(resolve_max_log_size_mb(candidates), 2u);
}

}  // namespace
}  // namespace orvel
