// The DOS file services on Windows, where the run-time library still has them nearly as DOS
// had them.
//
// Paths. DOS paths are native: drive letters, backslashes and letter case mean here what they
// meant under DOS, and nothing is translated.
//
// Sharing modes are first the run-time's own: its sharing-mode open takes the very values of the
// DOS sharing field (deny-none 0x40, deny-write 0x20, ...), and the system refuses a conflicting
// open with a sharing violation. Those share modes are kept by the system (or the file server)
// among its own handles and are seen by no node of another host, so each handle also places the
// sharing marks of host.h, the same bytes as the POSIX host in the same order, mark then test.
// Windows has no lock query, and an exclusive lock is refused by a shared one of the same handle,
// so a mark is tested by trying an exclusive lock of it, given back at once; a mark whose opposite
// this handle holds too (deny-write with write access, deny-read with read access) excludes every
// other holder of it anyway, so it is placed exclusive, which is its own test. A "w" open empties
// the file only once both checks have passed. Streams are always binary, as on the POSIX host: a
// record file must never have its bytes translated.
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
#include <utility>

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

bool LockRange(HANDLE file, std::uint64_t offset, std::uint64_t length, DWORD flags) {
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, DWORD(length), DWORD(length >> 32), &at);
}

bool UnlockRange(HANDLE file, std::uint64_t offset, std::uint64_t length) {
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  return UnlockFileEx(file, 0, DWORD(length), DWORD(length >> 32), &at);
}

// ---- Sharing marks (their layout in host.h) ----

using host::kMarkBases;
using host::kMarkCount;
using host::kOpposingMark;

// How a file system answers a lock at an offset beyond those it takes (307 is
// ERROR_INVALID_LOCK_RANGE, which not every set of headers names).
bool RefusesOffset(DWORD error) { return error == ERROR_INVALID_PARAMETER || error == 307; }

// Does another handle hold a lock on this mark byte? Its exclusive lock is then refused.
bool MarkHeldElsewhere(HANDLE file, std::int64_t mark) {
  if (!LockRange(file, std::uint64_t(mark), 1, LOCKFILE_EXCLUSIVE_LOCK)) {
    return ClassifyLockError(GetLastError()) == LockFailure::kHeldByAnother;
  }
  UnlockRange(file, std::uint64_t(mark), 1);
  return false;
}

// Places the handle's marks at the first base that the file system takes: 0, or the errno with
// which the open fails. *base is where they went, or -1 where the file system keeps no locks or
// takes none of the bases, and so has no marks to enforce.
int PlaceMarks(HANDLE file, const host::Marks& own, std::int64_t* base) {
  *base = -1;
  for (const std::int64_t candidate : kMarkBases) {
    bool rangeRefused = false;
    for (int m = 0; m < kMarkCount && !rangeRefused; ++m) {
      if (!own[m]) continue;
      const DWORD kind = own[kOpposingMark[m]] ? LOCKFILE_EXCLUSIVE_LOCK : 0;
      if (LockRange(file, std::uint64_t(candidate + m), 1, kind)) continue;
      const DWORD error = GetLastError();
      if (RefusesOffset(error)) {
        rangeRefused = true;
        continue;
      }
      switch (ClassifyLockError(error)) {
        case LockFailure::kHeldByAnother: return EACCES;
        case LockFailure::kNoLocksHere: return 0;
        case LockFailure::kNever: return ErrnoOf(error);
      }
    }
    if (rangeRefused) continue;
    *base = candidate;
    return 0;
  }
  return 0;
}

// Does another handle hold a mark that opposes one of this handle's? A file system that keeps its
// locks as fcntl locks (wine, a Samba server) gives a read-only handle shared locks only, even
// when it asks for an exclusive one, and those never meet the shared marks of other nodes; so a
// reader tests through a second handle with write access.
bool OpposedElsewhere(const char* path, HANDLE file, const host::Marks& own, std::int64_t base) {
  const HANDLE prober = own[host::kWriteMark]
                            ? INVALID_HANDLE_VALUE
                            : CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE tester = prober != INVALID_HANDLE_VALUE ? prober : file;
  bool opposed = false;
  for (int m = 0; m < kMarkCount && !opposed; ++m) {
    const host::Mark opposing = kOpposingMark[m];
    opposed = own[m] && !own[opposing] && MarkHeldElsewhere(tester, base + opposing);
  }
  if (prober != INVALID_HANDLE_VALUE) CloseHandle(prober);
  return opposed;
}

// The run-time's own sharing-mode open, on a descriptor above the standard ones.
int NativeOpen(const char* path, int flags, int share) {
  return AboveStandard(_sopen(path, flags, share, _S_IREAD | _S_IWRITE));
}

// Replaces *handle by one opened afresh with the native share mode, which places its marks before
// the first one closes, so that the marks are held throughout: 0, or the errno of the failure.
int TakeNativeShareMode(const char* path, int flags, int share, const host::Marks& own, int* handle) {
  const int denying = NativeOpen(path, flags, share);
  if (denying < 0) return errno;
  std::int64_t base;
  const int error = PlaceMarks(HandleOf(denying), own, &base);
  _close(error == 0 ? std::exchange(*handle, denying) : denying);
  return error;
}

// Opens with the native share mode, places the marks and tests the opposing ones: 0 with the
// handle in *opened, or the errno of the failure, with nothing left open. A reader that denies
// writing would refuse its own prober, so it opens without the denial first and takes it once the
// test has passed. One that denies reading too cannot do that (its first handle reads), and tests
// through its own handle: it sees only the nodes of other hosts that can see it.
int OpenAndMark(const char* path, int flags, int share, const host::Marks& own, int* opened) {
  const bool deniesWriteLater = !own[host::kWriteMark] && own[host::kDenyWriteMark] && !own[host::kDenyReadMark];
  int handle = NativeOpen(path, flags, deniesWriteLater ? SH_DENYNO : share);
  if (handle < 0) return errno;
  if (GetFileType(HandleOf(handle)) != FILE_TYPE_DISK) {  // a device such as NUL or CON, a pipe
    _close(handle);
    return ENXIO;
  }
  std::int64_t base;
  int error = PlaceMarks(HandleOf(handle), own, &base);
  if (error == 0 && base >= 0 && OpposedElsewhere(path, HandleOf(handle), own, base)) error = EACCES;
  if (error == 0 && deniesWriteLater) error = TakeNativeShareMode(path, flags, share, own, &handle);
  if (error != 0) {
    _close(handle);
    return error;
  }
  *opened = handle;
  return 0;
}

// Empties the file of a "w" open once its sharing has been checked; 0 or the errno.
int Empty(int handle) { return _filelengthi64(handle) == 0 ? 0 : _chsize_s(handle, 0); }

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
  host::Marks marks;
  if (!host::ParseMode(mode, &parsed) || share < 0 || !host::MarksOf(shflag, parsed.reads, parsed.writes, &marks)) {
    errno = EINVAL;
    return nullptr;
  }
  const int flags = OpenFlags(parsed);
  // A directory cannot be opened at all, and the run-time's refusal would read as a sharing
  // violation, which is waited for.
  if (IsDirectory(path)) {
    errno = EISDIR;
    return nullptr;
  }
  // Truncation waits until the marks have been checked too: an open that a node of another host
  // refuses must not have emptied the file.
  int handle = -1;
  int error = OpenAndMark(path, flags & ~_O_TRUNC, share, marks, &handle);
  if (error != 0) {
    errno = error;
    return nullptr;
  }
  if (flags & _O_TRUNC) error = Empty(handle);
  std::FILE* stream = error == 0 ? _fdopen(handle, StreamMode(parsed)) : nullptr;
  if (stream == nullptr) {
    if (error == 0) error = errno;
    _close(handle);
    errno = error;
  }
  return stream;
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
  switch (ClassifyLockError(error)) {
    case LockFailure::kHeldByAnother: errno = EACCES; return -1;
    case LockFailure::kNoLocksHere: return 0;
    case LockFailure::kNever: errno = ErrnoOf(error); return -1;
  }
  return -1;
}

int unlock(int handle, long offset, long length) {
  if (UnlockRange(HandleOf(handle), std::uint64_t(offset), std::uint64_t(length))) return 0;
  // Releasing what is not locked is no failure, as on the POSIX host.
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_LOCKED || ClassifyLockError(error) == LockFailure::kNoLocksHere) return 0;
  errno = ErrnoOf(error);
  return -1;
}

bool HoldsUnwrittenBytes(std::FILE*) { return true; }  // the C library cannot be asked

long filelength(int handle) {
  const __int64 length = _filelengthi64(handle);
  if (length > LONG_MAX) {
    errno = EOVERFLOW;  // beyond the 32 bits of a DOS length
    return -1;
  }
  return long(length);
}

int chsize(int handle, long size) {
  const errno_t error = _chsize_s(handle, size);
  if (error == 0) return 0;
  errno = error;
  return -1;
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
