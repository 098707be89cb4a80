#include <windows.h>

#include <cerrno>
#include <string>

#include "core/error_windows.h"
#include "testing/os_error.h"

namespace orvel::testing {
namespace {

// The Windows code the system's Env reports where POSIX reports the errno
// value; 0 when Windows has none.
DWORD windows_code_of(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      // What the Env gives for a directory that is not one: a category of
      // NotFound, as ENOTDIR has.
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:  // deleting a directory as a file
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
      return ERROR_BUSY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENOLCK:
      return ERROR_SHARING_BUFFER_EXCEEDED;
    case ENOSYS:
      return ERROR_NOT_SUPPORTED;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ELOOP:
      return 681;  // ERROR_STOPPED_ON_SYMLINK: a link where none may be
    default:
      return 0;
  }
}

}  // namespace

Error os_error(int errno_value) {
  // A held lock: the code and category the Env's lock gives.
  if (errno_value == EAGAIN || errno_value == EWOULDBLOCK) {
    return Error(ErrorKind::WouldBlock, windows_error(ERROR_LOCK_VIOLATION).text(), ERROR_LOCK_VIOLATION);
  }
  // Windows calls are not interrupted by signals; tests still need the error.
  if (errno_value == EINTR) return Error(ErrorKind::Interrupted, "Interrupted system call (os error 4)", EINTR);
  if (const DWORD code = windows_code_of(errno_value); code != 0) return windows_error(code);
  return Error::other("errno " + std::to_string(errno_value) + " has no Windows equivalent");
}

}  // namespace orvel::testing
