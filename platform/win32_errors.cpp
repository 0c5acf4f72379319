// Win32 errors as errno values on Windows.
//
// The run-time's open leaves its errno (2 for a missing file or directory, EACCES for a sharing
// violation or an access denial, told apart by its Win32 error); the Win32 calls made here have
// their errors mapped in ErrnoOf alone, which keeps a lock or sharing violation apart from an
// access denial.
#include <windows.h>

#include <cerrno>

#include "win32.h"

namespace dos {

// A lock or sharing violation (another handle's doing, waited for) is EACCES, and an access
// denial (this process's rights) EPERM, told apart. An error that no errno names is EIO, a
// failure of the host, never an invalid argument.
int host::ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return EPERM;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTSUP;  // a file system without the operation
    default: return EIO;
  }
}

// Named apart from ClassifyLockError, which takes an errno: one name for both would let a Win32
// number pass for an errno.
host::LockFailure host::ClassifyWin32Error(DWORD error) { return ClassifyLockError(ErrnoOf(error)); }

int host::Failed() {
  errno = ErrnoOf(GetLastError());
  return -1;
}

}  // namespace dos
