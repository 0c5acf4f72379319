// Descriptors and the sharing-mode open of regular files on Windows.
//
// Every descriptor opened here is 3 or above, so that a program that has closed one of its
// standard descriptors never finds its output in a board file. Only regular files are opened: a
// directory is refused at once with EISDIR, a device or a pipe with ENXIO (win32_sharing.cpp),
// before anything is created, emptied or waited for. A "w" open empties the file only once the
// run-time's share mode and the marks have both been checked. Streams are always binary, as on
// the Linux host: a record file must never have its bytes translated.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "win32.h"

namespace dos {

using host::OpenMode;

namespace {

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
  if (lows > 0 && handle >= 0) SetHandleInformation(host::HandleOf(handle), HANDLE_FLAG_INHERIT, 0);
  while (lows > 0) _close(low[--lows]);
  errno = error;
  return handle;
}

bool IsDirectory(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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

}  // namespace

// The run-time gives EACCES for a sharing violation and for an access denial alike; the Win32
// error that it keeps tells them apart.
int host::NativeOpen(const char* path, int flags, int share) {
  const int handle = _sopen(path, flags, share, _S_IREAD | _S_IWRITE);
  if (handle < 0 && errno == EACCES) errno = ErrnoOf(_doserrno);
  return AboveStandard(handle);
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

bool HoldsUnwrittenBytes(std::FILE*) { return true; }  // the C library cannot be asked

}  // namespace dos
