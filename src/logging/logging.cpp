#include "logging/logging.h"

#include <cstdio>
#include <limits>
#include <string>

#include "json/text.h"

namespace orvel {
namespace {

constexpr std::string_view kEraseLine = "\r\x1b[2K";
constexpr std::string_view kColourReset = "\x1b[0m";
constexpr std::uint64_t kBytesPerMegabyte = 1'048'576;

// One lock for everything written to standard output, so that a log line and
// the download progress line never interleave.
std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_console_locked(const std::string& text) {
  std::lock_guard lock(console_mutex());
  env().write_console(ConsoleStream::Out, text);
}

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Error:
      return "\x1b[31m";
  }
  return "\x1b[32m";
}

std::uint64_t megabytes_to_bytes(std::uint64_t megabytes) {
  constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint64_t>::max();
  if (megabytes > kMaximum / kBytesPerMegabyte) return kMaximum;
  return megabytes * kBytesPerMegabyte;
}

Path generation_path(const Path& log_path, int generation) {
  Path path = log_path;
  path += "." + std::to_string(generation);
  return path;
}

// A missing file is what the rotation wants anyway.
bool succeeded_or_missing(const Status& status) {
  return status.has_value() || status.error().kind() == ErrorKind::NotFound;
}

}  // namespace

void print_console_line(std::string_view text) {
  std::string out;
  out.reserve(kEraseLine.size() + text.size() + 1);
  out.append(kEraseLine).append(text).push_back('\n');
  write_console_locked(out);
}

void print_status_line(std::string_view text, EndLine end_line) {
  std::string out;
  out.reserve(kEraseLine.size() + text.size() + 1);
  out.append(kEraseLine).append(text);
  if (end_line == EndLine::Yes) out.push_back('\n');
  // One unbuffered write: nothing is left to flush afterwards.
  write_console_locked(out);
}

std::string format_log_line(const LocalTime& time, LogLevel level, std::string_view message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", time.year, time.month, time.day, time.hour,
                time.minute, time.second, time.millisecond);
  std::string line;
  line.reserve(48 + message.size());
  line.append("[").append(stamp).append("] [").append(level_text(level)).append("] Orvel_Updater - ").append(message);
  return line;
}

Logger::Logger(Path path, std::uint64_t max_bytes, FileHandle file)
    : file_(std::move(file)), path_(std::move(path)), max_bytes_(max_bytes) {}

Result<SharedLogger> Logger::open(const Path& path, std::uint64_t max_size_mb) {
  if (auto created = create_directory_with_parents(path.parent_path()); !created) return fail(created.error());
  auto file = env().open_file(path, OpenMode::Append);
  if (!file) return fail(file.error());
  return std::make_shared<Logger>(path, megabytes_to_bytes(max_size_mb), std::move(*file));
}

void Logger::log(LogLevel level, std::string_view message) {
  // Logging never fails its caller, not even when memory runs out.
  try {
    // Messages carry texts from outside (entry names, server replies, paths):
    // escaped, none of them can end the line early and forge the next one, or
    // drive the terminal. The colour codes and line end are added after.
    const std::string line = format_log_line(env().local_time_now(), level, json::escape_control_characters(message));
    std::string coloured;
    coloured.reserve(line.size() + 16);
    coloured.append(level_colour(level)).append(line).append(kColourReset);
    print_console_line(coloured);
    write_to_file(line);
  } catch (...) {
  }
}

void Logger::write_to_file(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::uint64_t size = 0;
  if (file_) {
    // Asked every time, so that growth by other writers counts too.
    if (auto reported = env().file_size(*file_)) size = *reported;
  }
  // S + L + 1 > max_bytes, written so that it cannot overflow.
  const std::uint64_t needed = static_cast<std::uint64_t>(line.size()) + 1;
  const bool rotation_needed = needed > max_bytes_ || size > max_bytes_ - needed;
  if (rotation_needed && !rotate()) return;
  if (!file_) return;
  // Line and newline in one write straight to the file, so that a run killed
  // mid-line never leaves a line the next run's first line would join; a
  // failed write is dropped and the next line tries again.
  std::string terminated;
  terminated.reserve(line.size() + 1);
  terminated.append(line).push_back('\n');
  (void)write_text(*file_, terminated);
}

bool Logger::rotate() {
  // Without a file from here on: if any step fails, later lines go to the
  // console only.
  file_.reset();
  const Path first = generation_path(path_, 1);
  const Path second = generation_path(path_, 2);
  if (!succeeded_or_missing(env().remove_file(second))) return false;
  if (!succeeded_or_missing(env().rename(first, second))) return false;
  if (!succeeded_or_missing(env().rename(path_, first))) return false;
  auto reopened = env().open_file(path_, OpenMode::Append);
  if (!reopened) return false;
  file_ = std::move(*reopened);
  return true;
}

}  // namespace orvel
