#pragma once

// Logging: the log line, coloured console output, the size-rotated log file
// and the console primitives shared by all console output.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/env.h"

namespace orvel {

enum class LogLevel { Info, Warn, Error };

enum class EndLine { No, Yes };

// Under the process-wide console lock: CR, ESC "[2K", text and LF in one write.
void print_console_line(std::string_view text);
// Under the console lock: CR, ESC "[2K", text, and LF when `end_line` is Yes.
void print_status_line(std::string_view text, EndLine end_line);

// "[{time}] [{level}] Orvel_Updater - {message}" with local time as
// YYYY-MM-DDTHH:MM:SS.mmm.
[[nodiscard]] std::string format_log_line(const LocalTime& time, LogLevel level, std::string_view message);

class Logger;
using SharedLogger = std::shared_ptr<Logger>;

class Logger {
 public:
  // Creates the log directory, opens the file for appending.
  [[nodiscard]] static Result<SharedLogger> open(const Path& path, std::uint64_t max_size_mb);

  // Never fails: file problems are swallowed, the console still gets the line.
  // Control characters in `message` are written escaped (\n, \u{1b}, ...), so
  // that every message stays one line of plain text.
  void log(LogLevel level, std::string_view message);
  void info(std::string_view message) { log(LogLevel::Info, message); }
  void warn(std::string_view message) { log(LogLevel::Warn, message); }
  void error(std::string_view message) { log(LogLevel::Error, message); }

  [[nodiscard]] const Path& path() const { return path_; }
  [[nodiscard]] std::uint64_t max_bytes() const { return max_bytes_; }

  Logger(Path path, std::uint64_t max_bytes, FileHandle file);

 private:
  void write_to_file(std::string_view line);
  [[nodiscard]] bool rotate();

  std::mutex mutex_;
  std::optional<FileHandle> file_;
  Path path_;
  std::uint64_t max_bytes_;
};

}  // namespace orvel
