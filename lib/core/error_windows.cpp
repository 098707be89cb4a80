#include "core/error_windows.h"

#include <windows.h>

#include <string>
#include <type_traits>

namespace orvel {
namespace {

static_assert(std::is_same_v<WindowsErrorCode, DWORD>);

std::string utf8_of(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string converted(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, converted.data(), size, nullptr, nullptr);
  return converted;
}

// The system's text for `code` in the user's language, without the line
// break the system ends it with.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Unknown error";
  DWORD kept = length;
  while (kept > 0 && (buffer[kept - 1] == L'\r' || buffer[kept - 1] == L'\n' || buffer[kept - 1] == L' ')) --kept;
  std::string message = utf8_of(buffer, static_cast<int>(kept));
  ::LocalFree(buffer);
  return message.empty() ? std::string("Unknown error") : message;
}

}  // namespace

ErrorKind error_kind_from_windows(WindowsErrorCode code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case WSAEACCES:
    // Another process holds the file or directory open without sharing it
    // (a program working in a module directory does): refused until it lets
    // go, as the C runtime's EACCES has it.
    case ERROR_SHARING_VIOLATION:
      return ErrorKind::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ErrorKind::AlreadyExists;
    case WSAEWOULDBLOCK:
      return ErrorKind::WouldBlock;
    default:
      return ErrorKind::Other;
  }
}

Error windows_error(WindowsErrorCode code) {
  return Error(error_kind_from_windows(code), system_message(code) + " (os error " + std::to_string(code) + ")",
               static_cast<int>(code));
}

Error last_windows_error() { return windows_error(::GetLastError()); }

}  // namespace orvel
