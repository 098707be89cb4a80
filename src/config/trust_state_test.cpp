/*
 * Tests load_index_counter and save_index_counter in a temp directory with FaultEnv installed. The
 * logger's file is read to see which loads warned. The cases cover a missing file, round trips up
 * to the largest counter, each kind of broken record, and an open failure injected through
 * FaultEnv.
 */
#include "config/trust_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "testing/fault_env.h"
#include "testing/os_error.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::EnvCall;
using testing::FaultEnv;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

class TrustStateTest : public ::testing::Test {
 protected:
  TrustStateTest() {
    // Only the configs directory is created, since save_index_counter needs its directory to
    // exist.
    fs::create_directories(path_.parent_path());
    logger_ = Logger::open(dir_ / "logs" / "Orvel_Updater_Log.txt", 10).value_or(nullptr);
  }
  void SetUp() override { ASSERT_NE(logger_, nullptr); }

  Result<std::uint64_t> load() { return load_index_counter(path_, *logger_); }
  std::string log_text() const {
    const Path log = dir_ / "logs" / "Orvel_Updater_Log.txt";
    return fs::exists(log) ? read_test_file(log) : "";
  }

  TempDir dir_;
  FaultEnv fault_env_;
  ScopedEnv scoped_env_{fault_env_};
  SharedLogger logger_;
  const Path path_ = dir_ / "configs" / "Orvel_Updater_Trust.json";
};

TEST_F(TrustStateTest, MissingFileCountsAsZeroQuietlyAndIsNotCreated) {
  auto counter = load();
  ASSERT_TRUE(counter) << counter.error().text();
  EXPECT_EQ(*counter, 0u);
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(TrustStateTest, SavedCounterReadsBackInItsWrittenForm) {
  for (const std::uint64_t value : {std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max()}) {
    ASSERT_TRUE(save_index_counter(path_, value));
    EXPECT_EQ(read_test_file(path_), "{\"indexCounter\": " + std::to_string(value) + "}");
    auto counter = load();
    ASSERT_TRUE(counter) << counter.error().text();
    EXPECT_EQ(*counter, value);
  }
  // Spacing and keys of a later version do not matter.
  write_test_file(path_, "\n{ \"other\": [1], \"indexCounter\" : 12 }\n");
  // value_or(0) makes a failed load compare unequal to 12.
  EXPECT_EQ(load().value_or(0), 12u);
  EXPECT_EQ(log_text(), "");
}

// Whatever is in the file, a record it is not counts as 0; the file is left
// as it is for the run to replace once an index is accepted.
TEST_F(TrustStateTest, BrokenFileCountsAsZeroWithAWarning) {
  struct Case {
    std::string contents;
    std::string reason;
  };
  // Each reason ends with the parser's line and column. Each load adds exactly one warning and
  // leaves the file byte for byte as it was.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `indexCounter` at line 1 column 2"},
      {R"({"indexCounter": -3})",
       "invalid value for `indexCounter`: expected a non-negative integer at line 1 column 19"},
      {R"({"indexCounter": 2.0})",
       "invalid value for `indexCounter`: expected a non-negative integer at line 1 column 20"},
      {R"({"indexCounter": "9"})",
       "invalid value for `indexCounter`: expected a non-negative integer at line 1 column 20"},
      {R"({"indexCounter": 18446744073709551616})",
       "invalid value for `indexCounter`: expected a non-negative integer at line 1 column 37"},
      {R"({"indexCounter": 3, "indexCounter": 4})", "duplicate field `indexCounter` at line 1 column 34"},
      {R"({"indexCounter": 3} 4)", "trailing characters at line 1 column 21"},
      {"[5]", "invalid type: sequence, expected a trust record at line 1 column 1"},
      {"{\"indexCounter\": 5, \"x\": \"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    write_test_file(path_, c.contents);
    // Only the text appended by this load is compared. substr(26) skips "[", the 23-character
    // stamp, "]" and a space.
    const std::size_t log_before = log_text().size();
    auto counter = load();
    ASSERT_TRUE(counter) << counter.error().text();
    EXPECT_EQ(*counter, 0u);
    EXPECT_EQ(log_text().substr(log_before).substr(26), "[WARN] Orvel_Updater - Trust file " + path_.string() +
                                                            " is broken, counting from index counter 0: " + c.reason +
                                                            "\n");
    EXPECT_EQ(read_test_file(path_), c.contents);
  }
}

// A file that is there but cannot be read says nothing about the counter:
// the run stops rather than forget which releases it has seen.
TEST_F(TrustStateTest, UnreadableFileIsAnError) {
  write_test_file(path_, R"({"indexCounter": 5})");
  // Opening the trust file fails with EACCES. Because the file exists, the missing-file rule does
  // not apply, and the error keeps kind PermissionDenied.
  fault_env_.fail_call(EnvCall::OpenFile, testing::os_error(EACCES), "Orvel_Updater_Trust.json");
  auto counter = load();
  ASSERT_FALSE(counter);
  EXPECT_EQ(counter.error().text(),
            "Cannot read trust file " + path_.string() + ": " + testing::os_error(EACCES).text());
  EXPECT_EQ(counter.error().kind(), ErrorKind::PermissionDenied);
  // A read failure is returned rather than logged.
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace orvel
