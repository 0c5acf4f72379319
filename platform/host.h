// What each host gives behind the services of dos.h that tests can replace (seams.cpp): one
// definition of each in posix.cpp or win32.cpp, whichever this host builds; and what both hosts
// decide alike (host.cpp).
#pragma once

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

int Lock(int handle, long offset, long length);
void Delay(unsigned milliseconds);
int GetFtime(int handle, ftime* stamp);
int Interrupt(int interrupt, const REGS* in, REGS* out);

}  // namespace dos::host
