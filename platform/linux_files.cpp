// Descriptors and the sharing-mode open of regular files on Linux.
//
// Every descriptor opened here is 3 or above: a program started with a standard descriptor closed
// must never find its output, or another program's input, in a board file. Only regular files are
// opened, and an open never waits: a directory, FIFO, socket or device is refused at once (EISDIR
// for a directory, ENXIO for the rest, ELOOP for links that lead round in a circle), before
// anything is created, emptied or waited for. An open places and tests its sharing marks
// (linux_locks.cpp, the protocol in host.cpp) before a "w" open empties the file, so that an open
// that another node's deny-write refuses has not emptied it. Every descriptor has one owner
// (Descriptor), whose close keeps errno: a failed open sets its errno and lets the owner close.
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>

#include "linux.h"

namespace dos {

using host::Descriptor;
using host::OpenMode;

host::Descriptor::~Descriptor() {
  if (handle_ < 0) return;
  const int error = errno;
  close(handle_);
  errno = error;
}

Descriptor host::AboveStandard(int handle) {
  Descriptor given(handle);
  if (handle < 0 || handle > STDERR_FILENO) return given;
  return Descriptor(fcntl(handle, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

namespace {

// What an open of something other than a regular file fails with.
int NotRegularFile(mode_t type) { return S_ISDIR(type) ? EISDIR : ENXIO; }

// The status of the open file, 0 when it is a regular file that may stand; else the errno.
int RegularFileError(int handle, int flags, struct stat* st) {
  if (fstat(handle, st) != 0) return errno;
  if (!S_ISREG(st->st_mode)) return NotRegularFile(st->st_mode);
  if (fcntl(handle, F_SETFL, flags & O_APPEND) != 0) return errno;  // transfers may wait as ever
  return 0;
}

}  // namespace

// The name is looked at first, so that nothing else is opened at all (the open of a FIFO would
// wait for its other end, and a device may act on being opened), and the open file again, since
// the name may have changed in between.
Descriptor host::OpenRegularFile(const std::string& path, int flags, struct stat* st) {
  if (stat(path.c_str(), st) == 0) {
    if (!S_ISREG(st->st_mode)) {
      errno = NotRegularFile(st->st_mode);
      return Descriptor();
    }
  } else if (errno == ELOOP) {  // links that lead to links without end: no file, and never one
    return Descriptor();
  }
  Descriptor handle = AboveStandard(open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, 0666));
  if (!handle.valid()) return handle;
  const int error = RegularFileError(handle.get(), flags, st);
  if (error == 0) return handle;
  errno = error;
  return Descriptor();
}

namespace {

Descriptor OpenDescriptor(const std::string& path, const OpenMode& mode, bool* readable, struct stat* st) {
  const int extra =
      O_CLOEXEC | (mode.creates ? O_CREAT : 0) | (mode.exclusive ? O_EXCL : 0) | (mode.appends ? O_APPEND : 0);
  // Truncation waits until the sharing check has passed: an open that another node's
  // deny-write refuses must not have emptied the file.
  if (!mode.writes) {
    *readable = true;
    return host::OpenRegularFile(path, O_RDONLY | extra, st);
  }
  // A writer that can also read can take shared locks, and so mark its sharing cleanly.
  Descriptor handle = host::OpenRegularFile(path, O_RDWR | extra, st);
  *readable = handle.valid();
  if (!handle.valid() && !mode.reads && errno == EACCES) handle = host::OpenRegularFile(path, O_WRONLY | extra, st);
  return handle;
}

// Empties the file of a "w" open; 0 or the errno. One that is empty already, above all one just
// created, is not truncated: ext4 takes a truncation to nothing as a file being replaced
// (auto_da_alloc), and the close then submits the write-out of all that was written since before
// it returns, which costs a large copy much of its speed.
int Empty(int handle) {
  struct stat st;
  if (fstat(handle, &st) == 0 && st.st_size == 0) return 0;
  return ftruncate(handle, 0) == 0 ? 0 : errno;
}

}  // namespace

std::FILE* host::Open(const char* path, const char* mode, int shflag) {
  OpenMode parsed;
  host::Marks marks;
  if (!host::ParseOpen(mode, shflag, &parsed, &marks)) return nullptr;
  const auto hostPath = HostPath(path);
  if (!hostPath) {
    errno = ENOENT;
    return nullptr;
  }
  bool readable = false;
  struct stat st;
  Descriptor handle = OpenDescriptor(*hostPath, parsed, &readable, &st);
  if (!handle.valid()) {
    if (errno == ENOTDIR) errno = ENOENT;  // a directory of the path is not one
    if (errno == EACCES) errno = EPERM;    // this user's rights: EACCES is another node's refusal
    return nullptr;
  }
  bool marked = false;
  int error = host::MarkAndCheckSharing(handle.get(), marks, readable, &marked);
  if (error == 0 && !host::Remember(handle.get(), st, marks, marked, *hostPath)) error = ENOMEM;
  if (error == 0 && parsed.truncates) error = Empty(handle.get());
  const char stdioMode[] = {parsed.kind, parsed.update ? '+' : '\0', '\0'};
  std::FILE* stream = error == 0 ? fdopen(handle.get(), stdioMode) : nullptr;
  if (stream == nullptr) {
    if (error != 0) errno = error;
    return nullptr;
  }
  handle.release();  // the stream owns it now
  return stream;
}

bool HoldsUnwrittenBytes(std::FILE* stream) { return __fpending(stream) != 0; }

}  // namespace dos
