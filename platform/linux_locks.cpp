// Byte-range locks and sharing marks on Linux.
//
// DOS locks belong to the file handle: two handles of one process exclude each other, and closing
// one handle leaves the locks of every other handle alone. Classic POSIX record locks belong to
// the process instead, and any close of the file drops all of them, so they cannot stand in for
// DOS locks. Open-file-description locks (F_OFD_SETLK, Linux's own) belong to the open file, which
// is what a DOS handle is; they are the only kind used here. DOS lock requests fail at once and
// the callers poll; only the fast hand-off waits in the kernel's queue (linux_wait.cpp).
//
// A descriptor opened read-only cannot hold an exclusive fcntl lock (EBADF), so its locks are
// shared ones. They still exclude every writer; only two read-only handles no longer exclude each
// other, which cannot tear a record. A lock asks first for the exclusive kind and takes the shared
// one after EBADF, unless the stream that it is asked for can only read: then the shared lock
// comes first, and a locked read costs no refused call. The stream itself says how its handle was
// opened, so the hint cannot outlive the handle. A descriptor number of a closed read-only handle
// may be opened again for writing by any code of the process; a table by number would then give
// the writer a shared lock. A stream that can only read takes a shared lock even on a descriptor
// that could also write: it cannot write the bytes that it locks.
//
// Sharing marks (the protocol in host.cpp) are shared locks here, and a mark is tested with
// F_OFD_GETLK, which also works on read-only and write-only descriptors and does not see this
// handle's own locks. A descriptor that may write but not read (a file that the user may write
// and not read, opened "a" or "w") cannot hold a shared lock (EBADF), and an exclusive one on a
// mark byte would refuse every other holder of that mark: the other writers of a deny-none file,
// whose opens would wait for it, and its own open for theirs. It marks in slots of its own
// instead (host.h), one exclusive lock each, on a byte that no other handle locks. No descriptor
// that can read is to be had there: the user may not read the file.
// A file system that refuses the top offsets answers EINVAL. One without any lock operation
// (ENOTSUP) is not a lock held by another node: locks and marks are then skipped, as DOS without
// its sharing service would. A lock service that fails (ENOLCK) or a sandbox that refuses the call
// (ENOSYS) is an error; ClassifyLockError (host.cpp) is the one place that tells these apart.
//
// The sharing service counts as installed on every Linux host: its kernel gives open-file-
// description locks (F_OFD_SETLK, which this host's headers must define to build). Whether one
// file's file system keeps them is told by each lock of that file, as an error where it does not,
// never by a probe of the library's own, which a sandbox may refuse while the board's files can
// still be locked.
#include <fcntl.h>
#include <stdio_ext.h>

#include <cerrno>
#include <cstdio>

#include "linux.h"

namespace dos {

using host::ClassifyLockError;
using host::LockFailure;

int host::SetLock(int handle, short type, off_t offset, off_t length, int command) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = length;
  return fcntl(handle, command, &request);
}

// A descriptor's marks: shared locks on the mark bytes where it can read, exclusive ones in slots
// of its own where it can only write.
struct host::MarkedHandle {
  int handle;
  bool readable;
};

namespace {

// TryMark's answer to one lock of a mark: 0, kOffsetRefused or the errno.
int MarkOutcome(int result) {
  if (result == 0) return 0;
  return errno == EINVAL ? host::kOffsetRefused : errno;
}

}  // namespace

// A slot that another write-only handle holds is passed over; EACCES when every slot is held.
int host::TryMark(MarkedHandle& marked, Mark mark, std::int64_t offset) {
  if (marked.readable) return MarkOutcome(SetLock(marked.handle, F_RDLCK, offset, 1));
  const std::int64_t slots = SlotsOf(offset - mark, mark);
  for (std::int64_t slot = slots; slot < slots + kMarkSlots; ++slot) {
    const int outcome = MarkOutcome(SetLock(marked.handle, F_WRLCK, slot, 1));
    if (outcome == 0 || ClassifyLockError(outcome) != LockFailure::kHeldByAnother) return outcome;
  }
  return EACCES;
}

bool host::HeldElsewhere(MarkedHandle& marked, Mark, std::int64_t offset, std::int64_t length) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = offset;
  probe.l_len = length;
  if (fcntl(marked.handle, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

int host::MarkAndCheckSharing(int handle, const Marks& own, bool readable, bool* placed) {
  MarkedHandle marked{handle, readable};
  return MarkAndCheckSharing(marked, own, placed);
}

LockHint host::HintOf(std::FILE* stream) {
  return __fwritable(stream) ? LockHint::kNone : LockHint::kReadsOnly;
}

int host::Lock(int handle, long offset, long length, LockHint hint) {
  // The kind that the hint expects first, the other when the handle cannot hold that one (EBADF).
  const short expected = hint == LockHint::kReadsOnly ? F_RDLCK : F_WRLCK;
  if (SetLock(handle, expected, offset, length) == 0) return 0;
  if (errno == EBADF && SetLock(handle, expected == F_RDLCK ? F_WRLCK : F_RDLCK, offset, length) == 0) return 0;
  switch (ClassifyLockError(errno)) {
    case LockFailure::kHeldByAnother: errno = EACCES; return -1;
    case LockFailure::kNoLocksHere: return 0;
    case LockFailure::kNever: return -1;
  }
  return -1;
}

int unlock(int handle, long offset, long length) {
  if (!OwnsHandle(handle)) return -1;
  if (host::SetLock(handle, F_UNLCK, offset, length) == 0) return 0;
  return ClassifyLockError(errno) == LockFailure::kNoLocksHere ? 0 : -1;
}

bool host::GivesByteRangeLocks() { return true; }

}  // namespace dos
