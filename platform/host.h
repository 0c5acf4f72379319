// What each host gives behind the services of dos.h that tests can replace (seams.cpp): one
// definition of each in the linux_*.cpp files or in the win32_*.cpp files, whichever this host
// builds; what both hosts decide alike (host.cpp): the sharing protocol over each host's way of
// trying one mark, the classes of a failed lock, the grammar of a mode string, the interrupt; and
// the layout of the sharing marks that both hosts place alike.
#pragma once

#include <array>
#include <cstdint>

#include "dos.h"

namespace dos::host {

// What a failed lock request means, told from its errno the same way on every host.
enum class LockFailure {
  kHeldByAnother,  // another handle holds a byte of the range: EACCES, tried again later
  kNoLocksHere,    // the file system gives no locks at all: nothing is held there, a success
  kNever,          // the range can never be locked: the request fails with its own errno
};
LockFailure ClassifyLockError(int error);

// A standard mode string: "r", "w" or "a", then any of "+", "b" and "t", and "x" after "w"
// (create a new file or fail with EEXIST). Streams are always binary: "t" changes nothing.
struct OpenMode {
  char kind = '\0';    // 'r', 'w' or 'a'
  bool update = false;  // "+"
  bool reads = false, writes = false, creates = false, truncates = false, appends = false;
  bool exclusive = false;
};
// False when `mode` is no such string.
bool ParseMode(const char* mode, OpenMode* parsed);

std::FILE* Open(const char* path, const char* mode, int shflag);
int Lock(int handle, long offset, long length, LockHint hint);
QueuedLock WaitForLock(std::FILE* stream, long offset, long length, unsigned milliseconds);
LockHint HintOf(std::FILE* stream);
void Delay(unsigned milliseconds);
int GetFtime(int handle, ftime* stamp);
int Interrupt(int interrupt, const REGS* in, REGS* out);  // host.cpp, over the next one
// Whether this host gives byte-range locks: the sharing service's installation check.
bool GivesByteRangeLocks();

// ---- Sharing marks, the same on every host ----
//
// Every handle records its access and its denials as locks on a few mark bytes far above any
// record: one mark for each access it has (read, write) and one for each denial it makes
// (deny-read, deny-write). An open first places its own marks and only then tests whether another
// handle holds an opposing one, so that two conflicting opens never both succeed. Every host uses
// the same bytes in the same order, so that nodes of different hosts on one file honour each
// other's sharing modes wherever their byte-range locks meet (one machine, or a file server that
// carries them).
enum Mark { kReadMark, kWriteMark, kDenyReadMark, kDenyWriteMark, kMarkCount };
using Marks = std::array<bool, kMarkCount>;

// What each mark of one handle conflicts with in another.
inline constexpr std::array<Mark, kMarkCount> kOpposingMark = {kDenyReadMark, kDenyWriteMark, kReadMark,
                                                               kWriteMark};

// Mark m sits at base + m: at the top of the offset range, or, on a file system that refuses such
// offsets (as some network file systems do past 2^31 or 2^32), at the first base lower down that
// it takes, which is the same for every node of that file system.
inline constexpr std::array<std::int64_t, 3> kMarkBases = {
    INT64_MAX - kMarkCount,      // top of the range
    0xFFFFFFFFLL - kMarkCount,  // below 2^32
    0x7FFFFFFFLL - kMarkCount,  // below 2^31
};

// A handle that can hold only exclusive locks (on Linux, a descriptor that may write but not read)
// cannot share a mark byte with the other holders of that mark: its lock would refuse them all.
// It marks in a slot of its own instead, the first one free of the kMarkSlots one-byte slots that
// each mark has below the mark bytes, and every test of a mark looks at its byte and its slots.
inline constexpr std::int64_t kMarkSlots = 256;
// The first slot of mark m for the marks at `base`.
constexpr std::int64_t SlotsOf(std::int64_t base, int mark) { return base - (kMarkCount - mark) * kMarkSlots; }
// No mark or slot lies below this offset, on any file system.
inline constexpr std::int64_t kLowestMark = SlotsOf(kMarkBases.back(), 0);

// A node of this machine that sleeps until a range is let go (the fast hand-off) says so with a
// shared lock on one of kWaitSlots one-byte slots, the one that the range's first word picks, just
// below the marks' slots at each base (the first base that the file system takes), so that a
// release asks the kernel once whether any node waits there. No mark, slot or record lies there.
inline constexpr std::int64_t kWaitSlots = 256;
// The first wait slot for the marks at `base`.
constexpr std::int64_t WaitSlotsOf(std::int64_t base) { return SlotsOf(base, 0) - kWaitSlots; }

// The marks of a handle with this access and DOS sharing field (compatibility mode taken as
// deny-none); false when the field holds no sharing mode.
inline bool MarksOf(int shflag, bool reads, bool writes, Marks* marks) {
  bool deniesRead = false, deniesWrite = false;
  switch (shflag & 0x70) {
    case SH_COMPAT:
    case SH_DENYNO: break;
    case SH_DENYWR: deniesWrite = true; break;
    case SH_DENYRD: deniesRead = true; break;
    case SH_DENYRW: deniesRead = deniesWrite = true; break;
    default: return false;
  }
  *marks = {reads, writes, deniesRead, deniesWrite};
  return true;
}

// The mode string and the sharing field of an open, parsed; false with errno EINVAL when either
// is none.
bool ParseOpen(const char* mode, int shflag, OpenMode* parsed, Marks* marks);

// One open handle as the sharing protocol sees it, defined by each host with the two primitives
// below (one definition of each, in the host that this build makes; no virtual call, so that an
// open costs no more than the host's own calls).
struct MarkedHandle;
// What TryMark gives when the file system takes no lock at that offset.
inline constexpr int kOffsetRefused = -1;
// Places the handle's mark `mark` on the byte at `offset`, or in a slot of its own where the
// handle holds only exclusive locks: 0, kOffsetRefused, or the errno of the failure (EACCES when
// another handle holds it, or every slot).
int TryMark(MarkedHandle& handle, Mark mark, std::int64_t offset);
// Whether another handle holds a lock on mark `mark`, placed on its byte at `offset` (length 1)
// or in one of its slots from `offset` on (length kMarkSlots).
bool HeldElsewhere(MarkedHandle& handle, Mark mark, std::int64_t offset, std::int64_t length);

// Places the handle's marks at the first base of kMarkBases that the file system takes: 0, or the
// errno with which the open fails. *base is where they went, or -1 where the file system keeps no
// locks or takes none of the bases, and so has no marks to enforce.
int PlaceMarks(MarkedHandle& handle, const Marks& own, std::int64_t* base);
// Places the marks, then tests the opposing ones, on their bytes and in their slots: 0 when the
// open may stand, or its errno.
// *placed (where given) tells whether the handle holds marks: false where the file system has none.
int MarkAndCheckSharing(MarkedHandle& handle, const Marks& own, bool* placed = nullptr);

}  // namespace dos::host
