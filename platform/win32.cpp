// The DOS file services on Windows, where the run-time library still has them nearly as DOS
// had them.
//
// Paths. DOS paths are native: drive letters, backslashes and letter case mean here what they
// meant under DOS, and nothing is translated.
//
// Sharing modes are the run-time's own: its sharing-mode open takes the very values of the DOS
// sharing field (deny-none 0x40, deny-write 0x20, ...), and the system refuses a conflicting open
// with a sharing violation before it empties any file. Streams are always binary, as on the POSIX
// host: a record file must never have its bytes translated.
//
// Locks are LockFileEx locks, exclusive and failing at once as DOS function 5Ch did. They belong to
// the handle: two handles of one process exclude each other, and closing one handle leaves the
// locks of every other alone. A file system that gives no locks at all (a request that it does not
// support) is not a lock held by another node: locking is then skipped, as on the POSIX host.
//
// Descriptors. Every descriptor opened here is 3 or above, so that a program that has closed one
// of its standard descriptors never finds its output in a board file. Only regular files are
// opened: a directory is refused at once with EISDIR, a device or a pipe with ENXIO, before
// anything is created, emptied or waited for.
//
// Errors. The run-time's open leaves its errno (2 for a missing file or directory, EACCES for a
// sharing violation); the Win32 calls made here have their errors mapped in ErrnoOf alone.
#include "dos.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <climits>

#include "host.h"

namespace dos {
namespace {

// ---- Errors ----

using host::LockFailure;
using host::OpenMode;

// The errno of a Win32 error: the numbers that the rest of the toolkit tells apart.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION:
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOSYS;
    default: return EINVAL;
  }
}

LockFailure ClassifyLockError(DWORD error) { return host::ClassifyLockError(ErrnoOf(error)); }

// Sets errno from the last Win32 error and gives -1.
int Failed() {
  errno = ErrnoOf(GetLastError());
  return -1;
}

HANDLE HandleOf(int handle) { return reinterpret_cast<HANDLE>(_get_osfhandle(handle)); }

// ---- Descriptors ----

// The descriptor moved to 3 or above where the run-time handed out 0, 1 or 2. Its duplicate
// takes the lowest free number too, so the low ones are held until one above them comes. A
// duplicate would be inherited by the programs that this one starts: it is made private again.
int AboveStandard(int handle) {
  int low[3];
  int lows = 0;
  while (handle >= 0 && handle <= 2) {
    low[lows++] = handle;
    handle = _dup(handle);
  }
  const int error = errno;
  if (lows > 0 && handle >= 0) SetHandleInformation(HandleOf(handle), HANDLE_FLAG_INHERIT, 0);
  while (lows > 0) _close(low[--lows]);
  errno = error;
  return handle;
}

bool IsDirectory(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---- Open modes ----

// The run-time's open flags for a mode, always binary.
int OpenFlags(const OpenMode& mode) {
  int flags = _O_BINARY | _O_NOINHERIT;
  if (mode.creates) flags |= _O_CREAT;
  if (mode.truncates) flags |= _O_TRUNC;
  if (mode.appends) flags |= _O_APPEND;
  if (mode.exclusive) flags |= _O_EXCL;
  if (mode.update) return flags | _O_RDWR;
  return flags | (mode.reads ? _O_RDONLY : _O_WRONLY);
}

// The stream mode that matches the open flags.
const char* StreamMode(const OpenMode& mode) {
  switch (mode.kind) {
    case 'r': return mode.update ? "r+b" : "rb";
    case 'w': return mode.update ? "w+b" : "wb";
    default: return mode.update ? "a+b" : "ab";
  }
}

// The run-time's sharing flag, whose values are those of DOS; -1 for a value that is no DOS
// sharing mode.
int ShareFlag(int shflag) {
  switch (shflag & 0x70) {
    case SH_COMPAT: return SH_DENYNO;  // as on the POSIX host, compatibility is taken as deny-none
    case SH_DENYNO:
    case SH_DENYWR:
    case SH_DENYRD:
    case SH_DENYRW: return shflag & 0x70;
    default: return -1;
  }
}

// ---- Stamps ----

// FILETIME counts 100-nanosecond steps from 1601-01-01.
constexpr std::int64_t kStepsPerSecond = 10'000'000;
constexpr std::int64_t kStepsFrom1601To1970 = 116'444'736'000'000'000;

ftime StampOf(const FILETIME& time) {
  const std::int64_t steps =
      std::int64_t((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime) - kStepsFrom1601To1970;
  std::int64_t seconds = steps / kStepsPerSecond;
  std::int64_t rest = steps % kStepsPerSecond;
  if (rest < 0) {  // before 1970: the nanoseconds still count forwards
    --seconds;
    rest += kStepsPerSecond;
  }
  return {seconds, std::int32_t(rest * 100)};
}

FILETIME FileTimeOf(const ftime& stamp) {
  const std::uint64_t steps =
      std::uint64_t(stamp.seconds * kStepsPerSecond + stamp.nanoseconds / 100 + kStepsFrom1601To1970);
  return {DWORD(steps), DWORD(steps >> 32)};
}

}  // namespace

std::optional<std::string> HostPath(const char* dosPath) { return std::string(dosPath); }

bool NamesOpenFile(const char* dosPath, int handle) {
  const HANDLE named = CreateFileA(dosPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  const bool known = GetFileInformationByHandle(named, &a) && GetFileInformationByHandle(HandleOf(handle), &b);
  CloseHandle(named);
  return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

std::FILE* _fsopen(const char* path, const char* mode, int shflag) {
  // The run-time's own sharing-mode open, by handle: its stream open knows no "x".
  OpenMode parsed;
  const int share = ShareFlag(shflag);
  if (!host::ParseMode(mode, &parsed) || share < 0) {
    errno = EINVAL;
    return nullptr;
  }
  // A directory cannot be opened at all, and the run-time's refusal would read as a sharing
  // violation, which is waited for.
  if (IsDirectory(path)) {
    errno = EISDIR;
    return nullptr;
  }
  const int handle = AboveStandard(_sopen(path, OpenFlags(parsed), share, _S_IREAD | _S_IWRITE));
  if (handle < 0) return nullptr;
  if (GetFileType(HandleOf(handle)) != FILE_TYPE_DISK) {  // a device such as NUL or CON, a pipe
    _close(handle);
    errno = ENXIO;
    return nullptr;
  }
  std::FILE* stream = _fdopen(handle, StreamMode(parsed));
  if (stream == nullptr) {
    const int error = errno;
    _close(handle);
    errno = error;
  }
  return stream;
}

int host::Lock(int handle, long offset, long length) {
  if (offset < 0 || length < 0) {
    errno = EINVAL;
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  if (LockFileEx(HandleOf(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, DWORD(length), 0, &at)) {
    return 0;
  }
  const DWORD error = GetLastError();
  switch (ClassifyLockError(error)) {
    case LockFailure::kHeldByAnother: errno = EACCES; return -1;
    case LockFailure::kNoLocksHere: return 0;
    case LockFailure::kNever: errno = ErrnoOf(error); return -1;
  }
  return -1;
}

int unlock(int handle, long offset, long length) {
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  if (UnlockFileEx(HandleOf(handle), 0, DWORD(length), 0, &at)) return 0;
  // Releasing what is not locked is no failure, as on the POSIX host.
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_LOCKED || ClassifyLockError(error) == LockFailure::kNoLocksHere) return 0;
  errno = ErrnoOf(error);
  return -1;
}

long filelength(int handle) {
  const __int64 length = _filelengthi64(handle);
  if (length > LONG_MAX) {
    errno = EOVERFLOW;  // beyond the 32 bits of a DOS length
    return -1;
  }
  return long(length);
}

int host::GetFtime(int handle, ftime* stamp) {
  FILETIME lastWrite;
  if (!GetFileTime(HandleOf(handle), nullptr, nullptr, &lastWrite)) return Failed();
  *stamp = StampOf(lastWrite);
  return 0;
}

int setftime(int handle, const ftime* stamp) {
  // Set on the handle, the time stays: the system does not stamp the file again at its close.
  const FILETIME lastWrite = FileTimeOf(*stamp);
  return SetFileTime(HandleOf(handle), nullptr, nullptr, &lastWrite) ? 0 : Failed();
}

void host::Delay(unsigned milliseconds) { Sleep(milliseconds); }

// Windows always gives byte-range locks: the file-sharing service is installed.
int host::Interrupt(int interrupt, const REGS* in, REGS* out) {
  *out = *in;
  if (interrupt == 0x2F && in->x.ax == 0x1000) out->h.al = 0xFF;
  return out->x.ax;
}

}  // namespace dos
