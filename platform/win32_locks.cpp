// Byte-range locks on Windows.
//
// Locks are LockFileEx locks, exclusive and failing at once as DOS function 5Ch did. They belong to
// the handle: two handles of one process exclude each other, and closing one handle leaves the
// locks of every other alone. A file system that gives no locks at all (a request that it does not
// support) is not a lock held by another node: locking is then skipped, as on the Linux host.
#include <windows.h>

#include <cerrno>

#include "win32.h"

namespace dos {

using host::LockFailure;

bool host::LockRange(HANDLE file, std::uint64_t offset, std::uint64_t length, DWORD flags) {
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, DWORD(length), DWORD(length >> 32), &at);
}

bool host::UnlockRange(HANDLE file, std::uint64_t offset, std::uint64_t length) {
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  return UnlockFileEx(file, 0, DWORD(length), DWORD(length >> 32), &at);
}

// Every handle can hold an exclusive lock here, whatever its access: no hint is needed.
LockHint host::HintOf(std::FILE*) { return LockHint::kNone; }

int host::Lock(int handle, long offset, long length, LockHint) {
  if (offset < 0 || length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (LockRange(HandleOf(handle), std::uint64_t(offset), std::uint64_t(length), LOCKFILE_EXCLUSIVE_LOCK)) return 0;
  const DWORD error = GetLastError();
  switch (ClassifyWin32Error(error)) {
    case LockFailure::kHeldByAnother: errno = EACCES; return -1;
    case LockFailure::kNoLocksHere: return 0;
    case LockFailure::kNever: errno = ErrnoOf(error); return -1;
  }
  return -1;
}

// LockFileEx could wait in a queue through an overlapped request, but how wine and the file
// servers order such waiters is not known: a refused lock waits by the caller's growing sleeps.
QueuedLock host::WaitForLock(std::FILE*, long, long, unsigned) { return QueuedLock::kNoQueue; }

int unlock(int handle, long offset, long length) {
  if (host::UnlockRange(host::HandleOf(handle), std::uint64_t(offset), std::uint64_t(length))) return 0;
  // Releasing what is not locked is no failure, as on the Linux host.
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_LOCKED || host::ClassifyWin32Error(error) == LockFailure::kNoLocksHere) return 0;
  errno = host::ErrnoOf(error);
  return -1;
}

// No waiter listens for a release here: they sleep between attempts.
void AnnounceRelease(int, long) {}

// Windows always gives byte-range locks: the file-sharing service is installed.
bool host::GivesByteRangeLocks() { return true; }

}  // namespace dos
