#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace orvel {

// The categories that callers tell apart. Operating-system errors are sorted
// into them in one place per platform (error_posix.cpp); docs/platform.md
// has the table.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  WouldBlock,
  Interrupted,
  AlreadyExists,
  InvalidInput,
  Other,
};

// An error value: a category and the text shown to the operator. Errors from
// the operating system keep the system's message and show as
// "{message} (os error {code})".
class Error {
 public:
  Error(ErrorKind kind, std::string text, int os_code = 0) : kind_(kind), text_(std::move(text)), os_code_(os_code) {}

  [[nodiscard]] static Error other(std::string text) { return {ErrorKind::Other, std::move(text)}; }

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  // 0 for errors made by the program.
  [[nodiscard]] int os_code() const { return os_code_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string text_;
  int os_code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}
inline std::unexpected<Error> fail_other(std::string text) {
  return std::unexpected<Error>(Error::other(std::move(text)));
}

// Readable test failures (GoogleTest finds this by argument-dependent lookup).
inline void PrintTo(const Error& error, std::ostream* out) { *out << "Error(\"" << error.text() << "\")"; }

}  // namespace orvel
