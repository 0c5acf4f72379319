// What each host gives behind the services of dos.h that tests can replace (seams.cpp): one
// definition of each in posix.cpp or win32.cpp, whichever this host builds.
#pragma once

#include "dos.h"

namespace dos::host {

int Lock(int handle, long offset, long length);
void Delay(unsigned milliseconds);
int GetFtime(int handle, ftime* stamp);
int Interrupt(int interrupt, const REGS* in, REGS* out);

}  // namespace dos::host
