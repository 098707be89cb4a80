#include "logging/logging.h"

#include <cstdio>
#include <limits>
#include <string>

#include "json/strict_json.h"

namespace orvel {
namespace {

constexpr std::string_view kEraseLine = "\r\x1b[2K";
constexpr std::string_view kColourReset = "\x1b[0m";
constexpr std::uint64_t kBytesPerMegabyte = 1'048'576;
constexpr std::uint64_t kDefaultMaxLogSizeMb = 10;
constexpr std::string_view kMaxLogSizeName = "maxLogSizeMB";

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

// Decodes strict UTF-8 (no overlong forms, no surrogates); nullopt when the
// bytes are not valid text.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    int length;
    char32_t code;
    char32_t minimum;
    if (lead < 0x80) {
      length = 1, code = lead, minimum = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    if (bytes.size() - i < static_cast<std::size_t>(length)) return std::nullopt;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    out.push_back(code);
    i += length;
  }
  return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// "  +25 " -> 25. Only decimal digits with an optional leading plus; anything
// else, an overflow or 0 yields nothing, so the caller moves to the next source.
std::optional<std::uint64_t> parse_size_text(std::string_view text) {
  const auto decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  std::u32string_view rest = *decoded;
  while (!rest.empty() && is_white_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_white_space(rest.back())) rest.remove_suffix(1);
  if (!rest.empty() && rest.front() == U'+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char32_t c : rest) {
    if (c < U'0' || c > U'9') return std::nullopt;
    const std::uint64_t digit = c - U'0';
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> size_from_config_file(const Path& path) {
  const auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  const auto document = json::parse(*text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto member = document->find(kMaxLogSizeName);
  if (member == document->end()) return std::nullopt;
  // Negative numbers are stored as signed integers and fractions or exponents
  // as floats; only a plain non-negative integer counts.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value == 0) return std::nullopt;
    return value;
  }
  if (member->is_string()) return parse_size_text(member->get_ref<const std::string&>());
  return std::nullopt;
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

std::uint64_t resolve_max_log_size_mb(std::span<const Path> config_candidates) {
  if (const auto variable = env().get_environment(std::string(kMaxLogSizeName))) {
    if (const auto size = parse_size_text(*variable)) return *size;
  }
  for (const Path& candidate : config_candidates) {
    if (const auto size = size_from_config_file(candidate)) return *size;
  }
  return kDefaultMaxLogSizeMb;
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
    const std::string line = format_log_line(env().local_time_now(), level, message);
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
