/*
 * Tests format_log_line, the console primitives and Logger in a temp directory. FaultEnv captures
 * console output and injects failures into file size, rename and write calls. The rotation tests
 * fill the log to a chosen size and choose message lengths so that each log line is exactly a
 * given length. They then check what lands in the log file and in its .1 and .2 generations.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::EnvCall;
using testing::FaultEnv;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;

constexpr std::uint64_t kMegabyte = 1'048'576;
// Matches a whole plain log line: the bracketed stamp with milliseconds, the bracketed level, the
// fixed program name and any message.
const std::regex kLinePattern(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\] \[(INFO|WARN|ERROR)\] Orvel_Updater - .*)");

// Splits on LF; a final LF adds no empty element, so a file with n terminated lines gives n
// entries and an empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A temp directory, the log path inside it, and a FaultEnv that captures the
// console.
class LoggerTest : public ::testing::Test {
 protected:
  // Uses EXPECT because this returns a value; callers then ASSERT on the null pointer returned
  // after a failure.
  SharedLogger open_logger(std::uint64_t max_mb) {
    auto logger = Logger::open(log_path_, max_mb);
    EXPECT_TRUE(logger) << logger.error().text();
    return logger ? *logger : nullptr;
  }
  // Generation n is the log path with "." and n appended.
  Path generation(int number) const { return log_path_.string() + "." + std::to_string(number); }
  // A message that makes the whole log line exactly `length` bytes long.
  static std::string message_for_line_length(std::size_t length) {
    // Every stamp field is zero-padded to a fixed width, so any time gives the same Info prefix of
    // 49 bytes. A line length of 75 therefore yields a 26-byte message; callers log these messages
    // with info().
    const std::size_t prefix = format_log_line(LocalTime{2025, 1, 1, 0, 0, 0, 0}, LogLevel::Info, "").size();
    return std::string(length - prefix, 'm');
  }

  TempDir dir_;
  Path log_path_ = dir_ / "logs" / "Orvel_Updater_Log.txt";
  FaultEnv fault_env_;
  ScopedEnv scoped_{fault_env_};
};

TEST(FormatLogLine, BuildsTheExactLine) {
  struct Case {
    LocalTime time;
    LogLevel level;
    std::string_view message;
    std::string_view expected;
  };
  // The year is padded to four digits, the other fields to two and the milliseconds to three. The
  // message is appended untouched, spaces and pipes included.
  const Case cases[] = {
      {{2025, 3, 7, 14, 5, 9, 42}, LogLevel::Info, "", "[2025-03-07T14:05:09.042] [INFO] Orvel_Updater - "},
      {{2025, 12, 31, 23, 59, 59, 999},
       LogLevel::Warn,
       "disk | slow",
       "[2025-12-31T23:59:59.999] [WARN] Orvel_Updater - disk | slow"},
      {{987, 1, 2, 3, 4, 5, 7}, LogLevel::Error, " x ", "[0987-01-02T03:04:05.007] [ERROR] Orvel_Updater -  x "},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_line(c.time, c.level, c.message), c.expected);
}

// Each call is one write beginning with the erase prefix; only EndLine::Yes and print_console_line
// add a line end.
TEST(ConsolePrimitives, EraseTheLineAndWriteOnce) {
  FaultEnv fault_env;
  ScopedEnv scoped(fault_env);
  print_status_line("10 %", EndLine::No);
  EXPECT_EQ(fault_env.console_out(), "\r\x1b[2K10 %");
  print_status_line("100 %", EndLine::Yes);
  print_console_line("done");
  EXPECT_EQ(fault_env.console_out(), "\r\x1b[2K10 %\r\x1b[2K100 %\n\r\x1b[2Kdone\n");
}

TEST_F(LoggerTest, WritesColouredConsoleLineAndPlainFileLine) {
  struct Case {
    LogLevel level;
    std::string_view colour;
    std::string_view level_text;
  };
  const Case cases[] = {{LogLevel::Info, "\x1b[32m", "INFO"},
                        {LogLevel::Warn, "\x1b[33m", "WARN"},
                        {LogLevel::Error, "\x1b[31m", "ERROR"}};
  // The console gets each file line after the erase prefix, wrapped in its level's colour and the
  // reset code; the file line itself carries no codes.
  SharedLogger logger = open_logger(10);
  ASSERT_TRUE(logger);
  std::string expected_console;
  for (const Case& c : cases) logger->log(c.level, "");
  logger->info("Orvel_Node | Updated!");

  const std::vector<std::string> lines = split_lines(read_test_file(log_path_));
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], kLinePattern)) << lines[i];
    const std::string_view colour = i < 3 ? cases[i].colour : "\x1b[32m";
    expected_console += "\r\x1b[2K" + std::string(colour) + lines[i] + "\x1b[0m\n";
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(lines[i].ends_with("[" + std::string(cases[i].level_text) + "] Orvel_Updater - ")) << lines[i];
  }
  EXPECT_TRUE(lines[3].ends_with("[INFO] Orvel_Updater - Orvel_Node | Updated!"));
  EXPECT_EQ(fault_env_.console_out(), expected_console);
  EXPECT_EQ(read_test_file(log_path_).back(), '\n');
}

// A text from outside must not end its line early: a name carrying a line
// break and a time stamp would otherwise add a line that reads as the
// program's own. Text without control characters is written as it is.
TEST_F(LoggerTest, ControlCharactersAreWrittenEscapedSoEveryMessageStaysOneLine) {
  struct Case {
    std::string message;
    std::string written;
  };
  // The first case embeds a line break followed by a forged log line, which stays inside one line
  // once escaped. Backslashes and multibyte UTF-8 are kept as they are, while CR, ESC, tab and
  // 0x7f are escaped.
  const Case cases[] = {
      {"Zip entry escapes destination directory: ../x\n[2025-01-01T00:00:00.000] [INFO] Orvel_Updater - "
       "Orvel_Server | Updated!",
       R"(Zip entry escapes destination directory: ../x\n[2025-01-01T00:00:00.000] [INFO] Orvel_Updater - )"
       "Orvel_Server | Updated!"},
      {"a\r\x1b[2Kb\tc\x7f", R"(a\r\u{1b}[2Kb\tc\u{7f})"},
      {"C:\\Orvel\\n | gr\xC3\xBC\xC3\x9F", "C:\\Orvel\\n | gr\xC3\xBC\xC3\x9F"},
  };
  SharedLogger logger = open_logger(10);
  ASSERT_TRUE(logger);
  for (const Case& c : cases) logger->error(c.message);

  const std::vector<std::string> lines = split_lines(read_test_file(log_path_));
  ASSERT_EQ(lines.size(), std::size(cases));
  std::string expected_console;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], kLinePattern)) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("] [ERROR] Orvel_Updater - " + cases[i].written)) << lines[i];
    expected_console += "\r\x1b[2K\x1b[31m" + lines[i] + "\x1b[0m\n";
  }
  EXPECT_EQ(fault_env_.console_out(), expected_console);
}

TEST_F(LoggerTest, AppendsToAnExistingLog) {
  // Open appends: the earlier content is kept and the new line follows it.
  write_test_file(log_path_, "earlier run\n");
  SharedLogger logger = open_logger(10);
  ASSERT_TRUE(logger);
  logger->info("again");
  const std::vector<std::string> lines = split_lines(read_test_file(log_path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_TRUE(lines[1].ends_with(" - again"));
}

TEST_F(LoggerTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  struct Case {
    std::size_t line_length;
    bool rotates;
  };
  // 1,048,500 + 75 + 1 is exactly the limit; one byte more is above it.
  for (const Case c : {Case{75, false}, Case{76, true}}) {
    SCOPED_TRACE(c.line_length);
    fs::remove_all(dir_ / "logs");
    // The log directory is removed for each case, so the second case starts without the first
    // case's generations.
    write_test_file(log_path_, std::string(1'048'500, 'x'));
    SharedLogger logger = open_logger(1);
    ASSERT_TRUE(logger);
    const std::string message = message_for_line_length(c.line_length);
    logger->info(message);
    logger.reset();

    if (c.rotates) {
      // The old content moves whole to .1, and the new file holds only the new line and its LF.
      EXPECT_EQ(fs::file_size(generation(1)), 1'048'500u);
      EXPECT_EQ(fs::file_size(log_path_), c.line_length + 1);
      EXPECT_TRUE(read_test_file(log_path_).ends_with(message + "\n"));
    } else {
      EXPECT_FALSE(fs::exists(generation(1)));
      // Without rotation the file reaches exactly 1 MB.
      EXPECT_EQ(fs::file_size(log_path_), kMegabyte);
    }
    EXPECT_FALSE(fs::exists(generation(2)));
  }
}

// One rotation removes the old .2, moves .1 to .2 and moves the live file to .1. No third
// generation is made, so "second generation" is lost.
TEST_F(LoggerTest, RotationShiftsBothGenerations) {
  write_test_file(log_path_, std::string(kMegabyte, 'c'));
  write_test_file(generation(1), "first generation");
  write_test_file(generation(2), "second generation");
  SharedLogger logger = open_logger(1);
  ASSERT_TRUE(logger);
  logger->warn("after rotation");

  EXPECT_EQ(read_test_file(generation(2)), "first generation");
  EXPECT_EQ(read_test_file(generation(1)), std::string(kMegabyte, 'c'));
  const std::vector<std::string> lines = split_lines(read_test_file(log_path_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[WARN] Orvel_Updater - after rotation"));
  EXPECT_FALSE(fs::exists(log_path_.string() + ".3"));
}

TEST_F(LoggerTest, FailedRotationLeavesConsoleOnlyLogging) {
  const std::string full(kMegabyte, 'f');
  write_test_file(log_path_, full);
  SharedLogger logger = open_logger(1);
  ASSERT_TRUE(logger);
  // The rotation's first rename (.1 to .2) fails with PermissionDenied, which, unlike NotFound,
  // stops the rotation after the logger has already dropped its file.
  fault_env_.fail_call(EnvCall::Rename, Error(ErrorKind::PermissionDenied, "denied"), "", 1);

  logger->info("dropped from the file");
  logger->info("console only");
  // Neither line reached the file: the first was dropped when rotation failed, and the second
  // found no file to write to.
  EXPECT_EQ(read_test_file(log_path_), full);
  EXPECT_FALSE(fs::exists(generation(1)));
  const std::vector<std::string> console = split_lines(fault_env_.console_out());
  ASSERT_EQ(console.size(), 2u);
  EXPECT_TRUE(console[0].ends_with(" - dropped from the file\x1b[0m"));
  EXPECT_TRUE(console[1].ends_with(" - console only\x1b[0m"));

  // Without a file the size counts as 0: only a line longer than the whole
  // limit tries the rotation again, and this time it succeeds.
  const std::string oversized = message_for_line_length(kMegabyte);
  logger->info(oversized);
  EXPECT_EQ(read_test_file(generation(1)), full);
  EXPECT_TRUE(read_test_file(log_path_).ends_with(oversized + "\n"));
}

TEST_F(LoggerTest, FileProblemsNeverStopTheNextLine) {
  write_test_file(log_path_, std::string(kMegabyte, 'z'));
  SharedLogger logger = open_logger(1);
  ASSERT_TRUE(logger);

  // An unreadable size counts as 0: the full file is appended to, not rotated.
  fault_env_.fail_call(EnvCall::FileSize, Error::other("no size"), "", 1);
  logger->info("appended");
  EXPECT_FALSE(fs::exists(generation(1)));
  EXPECT_TRUE(read_test_file(log_path_).ends_with(" - appended\n"));

  // A failed write loses that line only; the file stays and the next line
  // rotates normally.
  fault_env_.fail_call(EnvCall::Write, Error::other("disk full"), "", 1);
  // The full file rotates before this line, so .1 holds the earlier content and "appended". The
  // write into the new file then fails, and only this line is lost.
  logger->info("lost");
  logger->info("kept");
  EXPECT_TRUE(read_test_file(generation(1)).ends_with(" - appended\n"));
  const std::vector<std::string> lines = split_lines(read_test_file(log_path_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" - kept"));
}

// Two threads log 200 lines each. Every file and console line must come out whole, with none mixed
// into another.
TEST_F(LoggerTest, LinesFromTwoThreadsStayWhole) {
  SharedLogger logger = open_logger(10);
  ASSERT_TRUE(logger);
  constexpr int kLinesPerThread = 200;
  auto writer = [&logger](char tag) {
    for (int i = 0; i < kLinesPerThread; ++i) logger->info(std::string(40, tag));
  };
  std::thread other(writer, 'a');
  writer('b');
  other.join();

  const std::vector<std::string> file_lines = split_lines(read_test_file(log_path_));
  const std::vector<std::string> console_lines = split_lines(fault_env_.console_out());
  ASSERT_EQ(file_lines.size(), 2u * kLinesPerThread);
  ASSERT_EQ(console_lines.size(), 2u * kLinesPerThread);
  const std::regex whole_line(R"(.* - (a{40}|b{40}))");
  for (const std::string& line : file_lines) {
    EXPECT_TRUE(std::regex_match(line, kLinePattern) && std::regex_match(line, whole_line)) << line;
  }
  for (const std::string& line : console_lines) {
    constexpr std::string_view kStart = "\r\x1b[2K\x1b[32m";
    constexpr std::string_view kEnd = "\x1b[0m";
    ASSERT_TRUE(line.starts_with(kStart) && line.ends_with(kEnd)) << line;
    const std::string plain = line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size());
    EXPECT_TRUE(std::regex_match(plain, kLinePattern) && std::regex_match(plain, whole_line)) << line;
  }
}

// Directory creation fails with AlreadyExists when a plain file has the log directory's name, and
// that file is left as it was.
TEST_F(LoggerTest, OpenFailsWhenTheLogDirectoryIsAFile) {
  write_test_file(dir_ / "logs", "not a directory");
  auto logger = Logger::open(log_path_, 10);
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_test_file(dir_ / "logs"), "not a directory");
}

// Open creates every missing parent and an empty log file.
TEST_F(LoggerTest, OpenCreatesMissingDirectories) {
  const Path deep = dir_ / "a" / "b" / "logs" / "Orvel_Updater_Log.txt";
  auto logger = Logger::open(deep, 10);
  ASSERT_TRUE(logger) << logger.error().text();
  EXPECT_TRUE(fs::is_regular_file(deep));
  EXPECT_EQ(fs::file_size(deep), 0u);
}

TEST_F(LoggerTest, LimitIsMegabytesSaturatingAtTheMaximum) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The conversion saturates. 17,592,186,044,415 MB is the largest that fits, giving 2^64 minus
  // 2^20 bytes; one more megabyte clamps to the maximum.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1, kMegabyte}, {10, 10'485'760}, {17'592'186'044'415, kMax - kMegabyte + 1}, {17'592'186'044'416, kMax},
      {kMax, kMax},
  };
  for (const auto& [megabytes, bytes] : cases) {
    SharedLogger logger = open_logger(megabytes);
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->max_bytes(), bytes) << megabytes;
  }
  // With the largest limit the size test itself must not overflow.
  SharedLogger logger = open_logger(kMax);
  // With max_bytes at the maximum, the size test cannot wrap: the line is appended and no .1
  // appears.
  logger->info("still appended");
  EXPECT_FALSE(fs::exists(generation(1)));
}

}  // namespace
}  // namespace orvel
