/*
 * Turns a POSIX errno value into an Error whose category comes from the switch below and whose
 * text is the system message followed by the numeric code.
 */
#include "core/error_posix.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace orvel {

ErrorKind error_kind_from_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ErrorKind::WouldBlock;
    case EINTR:
      return ErrorKind::Interrupted;
    // Any code not listed above, including 0, falls into Other.
    default:
      return ErrorKind::Other;
  }
}

Error posix_error(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be in `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return Error(error_kind_from_errno(code), std::string(message) + " (os error " + std::to_string(code) + ")", code);
}

}  // namespace orvel
