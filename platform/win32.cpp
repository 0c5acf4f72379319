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
// sharing marks of host.h, the same bytes as the Linux host in the same order, mark then test
// (the protocol of host.cpp, over this host's TryMark and HeldElsewhere). Windows has no lock
// query, and an exclusive lock is refused by a shared one of the same handle, so a mark is tested
// by trying an exclusive lock of it, given back at once; a mark whose opposite
// this handle holds too (deny-write with write access, deny-read with read access) excludes every
// other holder of it anyway, so it is placed exclusive, which is its own test. A "w" open empties
// the file only once both checks have passed. Streams are always binary, as on the Linux host: a
// record file must never have its bytes translated.
//
// Locks are LockFileEx locks, exclusive and failing at once as DOS function 5Ch did. They belong to
// the handle: two handles of one process exclude each other, and closing one handle leaves the
// locks of every other alone. A file system that gives no locks at all (a request that it does not
// support) is not a lock held by another node: locking is then skipped, as on the Linux host.
//
// Descriptors. Every descriptor opened here is 3 or above, so that a program that has closed one
// of its standard descriptors never finds its output in a board file. Only regular files are
// opened: a directory is refused at once with EISDIR, a device or a pipe with ENXIO, before
// anything is created, emptied or waited for.
//
// Errors. The run-time's open leaves its errno (2 for a missing file or directory, EACCES for a
// sharing violation or an access denial, told apart by its Win32 error); the Win32 calls made
// here have their errors mapped in ErrnoOf alone, which keeps a lock or sharing violation apart
// from an access denial.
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

// The errno of a Win32 error, keeping its cause: a lock or sharing violation (another handle's
// doing, waited for) is EACCES, and an access denial (this process's rights) EPERM, told apart.
// An error that no errno names is EIO, a failure of the host, never an invalid argument.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return EPERM;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTSUP;  // a file system without the operation
    default: return EIO;
  }
}

// Named apart from host::ClassifyLockError, which the host's own functions would find first and
// take the Win32 number for an errno.
LockFailure ClassifyWin32Error(DWORD error) { return host::ClassifyLockError(ErrnoOf(error)); }

// Sets errno from the last Win32 error and gives -1.
int Failed() {
  errno = ErrnoOf(GetLastError());
  return -1;
}

// The run-time gives the system's handle as an integer.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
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

// ---- Sharing marks (their layout in host.h, their protocol in host.cpp) ----

// How a file system answers a lock at an offset beyond those it takes (307 is
// ERROR_INVALID_LOCK_RANGE, which not every set of headers names).
bool RefusesOffset(DWORD error) { return error == ERROR_INVALID_PARAMETER || error == 307; }

}  // namespace

// A handle's marks, placed and tested with LockFileEx. A file system that keeps its locks as fcntl
// locks (wine, a Samba server) gives a read-only handle shared locks only, even when it asks for an
// exclusive one, and those never meet the shared marks of other nodes; so a reader tests through a
// second handle with write access, opened at the first test and closed with its owner.
struct host::MarkedHandle {
  MarkedHandle(const char* path, HANDLE file, const Marks& own) : path(path), file(file), own(own) {}
  ~MarkedHandle() {
    if (prober != INVALID_HANDLE_VALUE) CloseHandle(prober);
  }
  MarkedHandle(const MarkedHandle&) = delete;
  MarkedHandle& operator=(const MarkedHandle&) = delete;

  // The handle that tests the marks of other handles.
  HANDLE Tester() {
    if (!own[kWriteMark] && !proberTried) {
      proberTried = true;
      prober = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return prober != INVALID_HANDLE_VALUE ? prober : file;
  }

  const char* path;
  HANDLE file;
  const Marks& own;
  HANDLE prober = INVALID_HANDLE_VALUE;
  bool proberTried = false;
};

// A mark whose opposite this handle holds too excludes every other holder of it anyway: it is
// placed exclusive, which is its own test.
int host::TryMark(MarkedHandle& marked, Mark mark, std::int64_t offset) {
  const DWORD kind = marked.own[kOpposingMark[mark]] ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (LockRange(marked.file, std::uint64_t(offset), 1, kind)) return 0;
  const DWORD error = GetLastError();
  return RefusesOffset(error) ? kOffsetRefused : ErrnoOf(error);
}

// Windows has no lock query: another handle holds the mark when an exclusive lock of it is
// refused; one that succeeds is given back at once.
bool host::HeldElsewhere(MarkedHandle& marked, Mark mark, std::int64_t offset) {
  if (marked.own[mark]) return false;  // placed exclusive: tested as it was placed
  HANDLE tester = marked.Tester();
  if (!LockRange(tester, std::uint64_t(offset), 1, LOCKFILE_EXCLUSIVE_LOCK)) {
    return ClassifyWin32Error(GetLastError()) == LockFailure::kHeldByAnother;
  }
  UnlockRange(tester, std::uint64_t(offset), 1);
  return false;
}

namespace {

// Places the handle's marks and tests the opposing ones: 0 or the errno. Its prober is closed on
// return, before a denial of writing is taken that would refuse it.
int CheckSharing(const char* path, int handle, const host::Marks& own) {
  host::MarkedHandle marked(path, HandleOf(handle), own);
  return host::MarkAndCheckSharing(marked, own);
}

// The run-time's own sharing-mode open, on a descriptor above the standard ones. The run-time
// gives EACCES for a sharing violation and for an access denial alike; the Win32 error that it
// keeps tells them apart.
int NativeOpen(const char* path, int flags, int share) {
  const int handle = _sopen(path, flags, share, _S_IREAD | _S_IWRITE);
  if (handle < 0 && errno == EACCES) errno = ErrnoOf(_doserrno);
  return AboveStandard(handle);
}

// Replaces *handle by one opened afresh with the native share mode, which places its marks before
// the first one closes, so that the marks are held throughout: 0, or the errno of the failure.
int TakeNativeShareMode(const char* path, int flags, int share, const host::Marks& own, int* handle) {
  const int denying = NativeOpen(path, flags, share);
  if (denying < 0) return errno;
  host::MarkedHandle marked(path, HandleOf(denying), own);
  std::int64_t base;
  const int error = host::PlaceMarks(marked, own, &base);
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
  int error = CheckSharing(path, handle, own);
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

// The run-time's sharing flag of a handle with these marks: its values are those of DOS.
int ShareFlag(const host::Marks& marks) {
  static constexpr int kFlags[2][2] = {{SH_DENYNO, SH_DENYWR}, {SH_DENYRD, SH_DENYRW}};
  return kFlags[marks[host::kDenyReadMark]][marks[host::kDenyWriteMark]];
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
  HANDLE named = CreateFileA(dosPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  const bool known = GetFileInformationByHandle(named, &a) && GetFileInformationByHandle(HandleOf(handle), &b);
  CloseHandle(named);
  return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

std::FILE* host::Open(const char* path, const char* mode, int shflag) {
  // The run-time's own sharing-mode open, by handle: its stream open knows no "x".
  OpenMode parsed;
  host::Marks marks;
  if (!host::ParseOpen(mode, shflag, &parsed, &marks)) return nullptr;
  const int share = ShareFlag(marks);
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
  switch (ClassifyWin32Error(error)) {
    case LockFailure::kHeldByAnother: errno = EACCES; return -1;
    case LockFailure::kNoLocksHere: return 0;
    case LockFailure::kNever: errno = ErrnoOf(error); return -1;
  }
  return -1;
}

int unlock(int handle, long offset, long length) {
  if (UnlockRange(HandleOf(handle), std::uint64_t(offset), std::uint64_t(length))) return 0;
  // Releasing what is not locked is no failure, as on the Linux host.
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_LOCKED || ClassifyWin32Error(error) == LockFailure::kNoLocksHere) return 0;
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
bool host::GivesByteRangeLocks() { return true; }

}  // namespace dos
