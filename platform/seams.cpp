// The services that tests can replace, dispatched to the host's own unless a test has put
// another in its place.
#include <cerrno>
#include <utility>

#include "dos.h"
#include "host.h"
#include "seams.h"

namespace dos {
namespace {

// The calls below reach the host through these pointers, which are never null: they start at the
// host's functions, and a null replacement selects those again. All threads share them without
// synchronisation, so replace one only while no other thread is calling; the last open's outcome
// is kept per thread.
seam::DelayFunction delayFunction = host::Delay;
seam::InterruptFunction interruptFunction = host::Interrupt;
seam::LockFunction lockFunction = host::Lock;
seam::StampQueryFunction stampQueryFunction = host::GetFtime;
seam::OpenFunction openFunction = host::Open;

}  // namespace

int lock(int handle, long offset, long length) {
  // The ownership test comes before the dispatch, so a replacement sees only handles that pass it.
  if (!OwnsHandle(handle)) return -1;
  return lockFunction(handle, offset, length, LockHint::kNone);
}

int lock(std::FILE* stream, long offset, long length) {
  if (!OwnsHandle(fileno(stream))) return -1;
  return lockFunction(fileno(stream), offset, length, host::HintOf(stream));
}

void delay(unsigned milliseconds) { delayFunction(milliseconds); }

// When the ownership test fails, *stamp is left untouched.
int getftime(int handle, ftime* stamp) { return OwnsHandle(handle) ? stampQueryFunction(handle, stamp) : -1; }

namespace {
thread_local OpenOutcome lastOpen;
}  // namespace

std::FILE* _fsopen(const char* path, const char* mode, int shflag) {
  std::FILE* stream = openFunction(path, mode, shflag);
  // Taken before the assignments below can disturb errno; a success records 0, even over a stale
  // errno.
  const int error = stream == nullptr ? errno : 0;
  lastOpen.dosPath = path;
  lastOpen.error = error;
  errno = error;  // the string's allocation may have changed it
  return stream;
}

// The reference is to the calling thread's record, which its next _fsopen overwrites.
const OpenOutcome& LastOpen() { return lastOpen; }

int int86(int interrupt, const REGS* in, REGS* out) { return interruptFunction(interrupt, in, out); }

namespace seam {
DelayFunction ReplaceDelay(DelayFunction replacement) {
  // Returns the previous function, so handing it back later undoes nested replacements in reverse
  // order.
  return std::exchange(delayFunction, replacement ? replacement : host::Delay);
}
InterruptFunction ReplaceInterrupt(InterruptFunction replacement) {
  return std::exchange(interruptFunction, replacement ? replacement : host::Interrupt);
}
LockFunction ReplaceLock(LockFunction replacement) {
  return std::exchange(lockFunction, replacement ? replacement : host::Lock);
}
StampQueryFunction ReplaceStampQuery(StampQueryFunction replacement) {
  return std::exchange(stampQueryFunction, replacement ? replacement : host::GetFtime);
}
OpenFunction ReplaceOpen(OpenFunction replacement) {
  return std::exchange(openFunction, replacement ? replacement : host::Open);
}
}  // namespace seam

}  // namespace dos
