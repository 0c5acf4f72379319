// What the files of the Windows host give each other: the system's handle of a descriptor, the
// errno of a Win32 error, the one lock call and its release, and the run-time's sharing-mode
// open with its marks. Nothing above the host layer sees it.
#pragma once

#include <io.h>
#include <windows.h>

#include <cstdint>

#include "host.h"

namespace dos::host {

// The run-time gives the system's handle as an integer.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
inline HANDLE HandleOf(int handle) { return reinterpret_cast<HANDLE>(_get_osfhandle(handle)); }

// win32_errors.cpp: the errno of a Win32 error, keeping its cause; EIO where no errno names it.
int ErrnoOf(DWORD error);
// win32_errors.cpp: what a failed lock means, from its Win32 error.
LockFailure ClassifyWin32Error(DWORD error);
// win32_errors.cpp: sets errno from the last Win32 error and gives -1.
int Failed();

// win32_locks.cpp: one LockFileEx request of `flags` (LOCKFILE_EXCLUSIVE_LOCK or 0), never the
// waiting kind; false with the Win32 error left for GetLastError.
bool LockRange(HANDLE file, std::uint64_t offset, std::uint64_t length, DWORD flags);
// win32_locks.cpp: gives back a range that LockRange took; false as LockRange.
bool UnlockRange(HANDLE file, std::uint64_t offset, std::uint64_t length);

// win32_files.cpp: the run-time's own sharing-mode open, on a descriptor above the standard ones;
// -1 with errno on failure.
int NativeOpen(const char* path, int flags, int share);
// win32_sharing.cpp: opens with the native share mode, places the marks and tests the opposing
// ones: 0 with the handle in *opened, or the errno of the failure, with nothing left open.
int OpenAndMark(const char* path, int flags, int share, const Marks& own, int* opened);

}  // namespace dos::host
