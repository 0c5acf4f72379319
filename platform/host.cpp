// What both hosts decide alike: the sharing protocol, the classes of a failed lock, the grammar of
// a mode string and the interrupt.
//
// Sharing modes. DOS keeps the access and the denials of every open handle and refuses an open
// that conflicts. Here each handle records them as locks on the mark bytes of host.h, far above
// any record, the same bytes on every host. An open first places its own marks and only then tests
// whether another handle holds an opposing mark. Because marking comes before testing, two
// conflicting opens can never both succeed: at worst both see each other and fail, and the
// callers' retry policy tries again. A handle that can hold only exclusive locks marks in slots of
// its own (host.h), so that it refuses no open whose mode agrees with its own; the tests look at
// the slots as well as at the mark bytes. A failed open closes its handle, which removes its marks. A
// file system that refuses the top offsets gets the marks lower down, at the same place for every
// node; one that gives no locks at all has no marks to enforce. How a host places one mark and
// tests one is its own (TryMark and HeldElsewhere: fcntl locks on Linux, LockFileEx on Windows).
//
// platform/sharing.pml models this protocol (tools/check-sharing-model checks it): its steps 0 to
// 3 are the placing loop of PlaceMarks, one TryMark each, and its steps 4 to 11 the tests of
// MarkAndCheckSharing, two HeldElsewhere each (the mark's byte, then its slots); its mark then
// test order is the order of the two calls in MarkAndCheckSharing. A change to either routine
// changes the model with it.
#include "host.h"

#include <cerrno>

namespace dos::host {

LockFailure ClassifyLockError(int error) {
  switch (error) {
    case EAGAIN:
    case EACCES:
      return LockFailure::kHeldByAnother;
    // A file system that has no lock operation at all. Not ENOLCK, which is a lock service that
    // failed (an NFS server's lock manager out of reach, the kernel's lock table full) while the
    // other nodes still lock, nor ENOSYS, a sandbox's filter that refuses the call to this process
    // alone: both are errors, for going on without the lock would be locking switched off in
    // silence.
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return LockFailure::kNoLocksHere;
    default:
      return LockFailure::kNever;
  }
}

int PlaceMarks(MarkedHandle& handle, const Marks& own, std::int64_t* base) {
  *base = -1;
  for (const std::int64_t candidate : kMarkBases) {
    bool rangeRefused = false;
    for (int m = 0; m < kMarkCount && !rangeRefused; ++m) {
      if (!own[m]) continue;
      const int error = TryMark(handle, Mark(m), candidate + m);
      if (error == 0) continue;
      if (error == kOffsetRefused) {
        rangeRefused = true;
        continue;
      }
      switch (ClassifyLockError(error)) {
        case LockFailure::kHeldByAnother: return EACCES;
        case LockFailure::kNoLocksHere: return 0;
        case LockFailure::kNever: return error;
      }
    }
    if (rangeRefused) continue;
    *base = candidate;
    return 0;
  }
  return 0;
}

int MarkAndCheckSharing(MarkedHandle& handle, const Marks& own, bool* placed) {
  std::int64_t base;
  const int error = PlaceMarks(handle, own, &base);
  if (placed != nullptr) *placed = base >= 0;
  if (error != 0 || base < 0) return error;
  for (int m = 0; m < kMarkCount; ++m) {
    if (!own[m]) continue;
    const Mark opposing = kOpposingMark[m];
    if (HeldElsewhere(handle, opposing, base + opposing, 1) ||
        HeldElsewhere(handle, opposing, SlotsOf(base, opposing), kMarkSlots)) {
      return EACCES;
    }
  }
  return 0;
}

bool ParseMode(const char* mode, OpenMode* parsed) {
  *parsed = {};
  switch (mode[0]) {
    case 'r': parsed->reads = true; break;
    case 'w': parsed->writes = parsed->creates = parsed->truncates = true; break;
    case 'a': parsed->writes = parsed->creates = parsed->appends = true; break;
    default: return false;
  }
  for (const char* c = mode + 1; *c != '\0'; ++c) {
    if (*c == '+') parsed->update = true;
    else if (*c == 'x' && mode[0] == 'w') parsed->exclusive = true;
    else if (*c != 'b' && *c != 't') return false;
  }
  if (parsed->update) parsed->reads = parsed->writes = true;
  parsed->kind = mode[0];
  return true;
}

bool ParseOpen(const char* mode, int shflag, OpenMode* parsed, Marks* marks) {
  if (ParseMode(mode, parsed) && MarksOf(shflag, parsed->reads, parsed->writes, marks)) return true;
  errno = EINVAL;
  return false;
}

int Interrupt(int interrupt, const REGS* in, REGS* out) {
  *out = *in;
  if (interrupt == 0x2F && in->x.ax == 0x1000) out->h.al = GivesByteRangeLocks() ? 0xFF : 0x00;
  return out->x.ax;
}

}  // namespace dos::host
