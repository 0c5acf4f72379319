// The DOS file services on a POSIX host.
//
// Locks. DOS locks belong to the file handle: two handles of one process exclude each other,
// and closing one handle leaves the locks of every other handle alone. Classic POSIX record
// locks belong to the process instead, and any close of the file drops all of them, so they
// cannot stand in for DOS locks. Open-file-description locks (F_OFD_SETLK) belong to the open
// file, which is what a DOS handle is; they are the only kind used here, and never the waiting
// kind: DOS lock requests fail at once and the callers poll.
//
// A descriptor opened read-only cannot hold an exclusive fcntl lock (EBADF), so its locks are
// shared ones. They still exclude every writer; only two read-only handles no longer exclude
// each other, which cannot tear a record. A lock asks first for the exclusive kind and takes the
// shared one after EBADF, unless the stream that it is asked for can only read: then the shared
// lock comes first, and a locked read costs no refused call. The stream itself says how its
// handle was opened, so the hint cannot outlive the handle. A descriptor number of a closed
// read-only handle may be opened again for writing by any code of the process; a table by
// number would then give the writer a shared lock. A stream that can only read takes a shared
// lock even on a descriptor that could also write: it cannot write the bytes that it locks.
//
// Sharing modes. DOS keeps the access and the denials of every open handle and refuses an open
// that conflicts. Here each handle records them as shared locks on the mark bytes of host.h, far
// above any record, the same bytes that the Windows host marks. An open first places its own
// marks and only then tests whether another handle holds an opposing mark (F_OFD_GETLK, which
// also works on read-only descriptors and does not see this handle's own locks). Because marking
// comes before testing, two conflicting opens can never both succeed: at worst both see each
// other and fail, and the callers' retry policy tries again. A failed open closes its
// descriptor, which removes its marks. A file system that refuses the top offsets (EINVAL) gets
// the marks lower down, at the same place for every node.
//
// A file system without any locks (ENOLCK, ENOTSUP) is not a lock held by another node: locks
// and marks are then skipped, as DOS without its sharing service would. ClassifyLockError
// (host.cpp, shared with the Windows host) is the one place that tells these cases apart.
//
// Descriptors. Every descriptor opened here is 3 or above: a program started with a standard
// descriptor closed must never find its output, or another program's input, in a board file.
// Only regular files are opened, and an open never waits: a directory, FIFO, socket or device is
// refused at once (EISDIR for a directory, ENXIO for the rest, ELOOP for links that lead round in
// a circle), before anything is created, emptied or waited for.
//
// Processes. A forked child shares its parent's open files: one file position for both, and locks
// that, belonging to the open file, do not exclude each other. So in every child the descriptors
// of this layer's opens are given open files of their own, with their own sharing marks, as the
// child starts (at fork, before any code of the child runs); the parent's files, locks and marks
// stay as they were. A child that cannot have its own (its parent's handle denies what it does
// itself, or another handle's sharing mode refuses it beyond a moment) gets a descriptor through
// which every transfer fails, never the shared one.
#include "dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "host.h"

namespace dos {
namespace {

using host::ClassifyLockError;
using host::LockFailure;
using host::OpenMode;

// ---- Descriptors ----

// The descriptor moved to 3 or above where the host handed out 0, 1 or 2; -1 stays -1.
int AboveStandard(int handle) {
  if (handle < 0 || handle > STDERR_FILENO) return handle;
  const int moved = fcntl(handle, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  close(handle);
  errno = error;
  return moved;
}

// What an open of something other than a regular file fails with.
int NotRegularFile(mode_t type) { return S_ISDIR(type) ? EISDIR : ENXIO; }

// ---- Paths ----

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool EqualsIgnoringCase(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return a[i] == '\0' && i == b.size();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The entry of `directory` whose name equals `name` but for ASCII letter case; the smallest
// such name when there are several, so every node picks the same one.
std::optional<std::string> FindIgnoringCase(const std::string& directory, const std::string& name) {
  const int handle = AboveStandard(
      open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  DIR* dir = handle >= 0 ? fdopendir(handle) : nullptr;
  if (dir == nullptr) {
    if (handle >= 0) close(handle);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* entry = readdir(dir)) {
    if (EqualsIgnoringCase(entry->d_name, name) && (!found || *found > entry->d_name)) {
      found = entry->d_name;
    }
  }
  closedir(dir);
  return found;
}

// Adds a component to a path's list, with . and .. taken as DOS takes them: . stays where it is,
// and .. goes up one directory, except at the root of a drive (or of \), where nothing lies
// above and it stays. A relative path keeps a leading .. for the host to resolve.
void AddComponent(std::string component, bool rooted, std::vector<std::string>& components) {
  if (component == ".") return;
  if (component != "..") {
    components.push_back(std::move(component));
  } else if (!components.empty() && components.back() != "..") {
    components.pop_back();
  } else if (!rooted) {
    components.push_back(std::move(component));
  }
}

std::string Join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + '/' + name;
}

// ---- Locks ----

int SetLock(int handle, short type, off_t offset, off_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = length;
  return fcntl(handle, F_OFD_SETLK, &request);
}

// ---- Sharing marks (their layout in host.h) ----

using host::kMarkBases;
using host::kMarkCount;
using host::kOpposingMark;

// Does another open file hold a lock on this mark byte?
bool MarkHeldElsewhere(int handle, off_t mark) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = mark;
  probe.l_len = 1;
  if (fcntl(handle, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// Places this handle's marks and tests the opposing ones. Returns 0 when the open may stand,
// or the errno with which it fails.
int MarkAndCheckSharing(int handle, const host::Marks& own, bool readable) {
  // A write-only descriptor cannot place shared locks; its exclusive marks also refuse some
  // compatible opens, which errs on the safe side.
  const short type = readable ? F_RDLCK : F_WRLCK;
  for (const off_t base : kMarkBases) {
    bool rangeRefused = false;
    for (int m = 0; m < kMarkCount && !rangeRefused; ++m) {
      if (!own[m]) continue;
      if (SetLock(handle, type, base + m, 1) == 0) continue;
      const int error = errno;
      if (error == EINVAL) {
        rangeRefused = true;
        continue;
      }
      switch (ClassifyLockError(error)) {
        case LockFailure::kHeldByAnother: return EACCES;
        case LockFailure::kNoLocksHere: return 0;
        case LockFailure::kNever: return error;
      }
    }
    if (rangeRefused) continue;
    for (int m = 0; m < kMarkCount; ++m) {
      if (own[m] && MarkHeldElsewhere(handle, base + kOpposingMark[m])) return EACCES;
    }
    return 0;
  }
  return 0;  // no offset range for marks: nothing to enforce on this file system
}

// Opens a regular file, and nothing else, without waiting: the open of a FIFO would wait for its
// other end, and a device may act on being opened. The name is looked at first, so that nothing
// else is opened at all, and the open file again, since the name may have changed in between.
// Leaves the file's status in `st`.
int OpenRegularFile(const std::string& path, int flags, struct stat* st) {
  if (stat(path.c_str(), st) == 0) {
    if (!S_ISREG(st->st_mode)) {
      errno = NotRegularFile(st->st_mode);
      return -1;
    }
  } else if (errno == ELOOP) {  // links that lead to links without end: no file, and never one
    return -1;
  }
  const int handle = AboveStandard(open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, 0666));
  if (handle < 0) return -1;
  int error = 0;
  if (fstat(handle, st) != 0) {
    error = errno;
  } else if (!S_ISREG(st->st_mode)) {
    error = NotRegularFile(st->st_mode);
  } else if (fcntl(handle, F_SETFL, flags & O_APPEND) != 0) {  // transfers may wait as ever
    error = errno;
  }
  if (error == 0) return handle;
  close(handle);
  errno = error;
  return -1;
}

int OpenDescriptor(const std::string& path, const OpenMode& mode, bool* readable, struct stat* st) {
  const int extra = O_CLOEXEC | (mode.creates ? O_CREAT : 0) | (mode.exclusive ? O_EXCL : 0) |
                    (mode.appends ? O_APPEND : 0);
  // Truncation waits until the sharing check has passed: an open that another node's
  // deny-write refuses must not have emptied the file.
  if (!mode.writes) {
    *readable = true;
    return OpenRegularFile(path, O_RDONLY | extra, st);
  }
  // A writer that can also read can take shared locks, and so mark its sharing cleanly.
  int handle = OpenRegularFile(path, O_RDWR | extra, st);
  *readable = handle >= 0;
  if (handle < 0 && !mode.reads && errno == EACCES) handle = OpenRegularFile(path, O_WRONLY | extra, st);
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

// The sharing service is "installed" when this host's kernel gives open-file-description locks.
bool HostGivesByteRangeLocks() {
  static const bool gives = [] {
    const int handle = AboveStandard(memfd_create("kiv-lock-probe", MFD_CLOEXEC));
    if (handle < 0) return false;
    const bool ok = SetLock(handle, F_WRLCK, 0, 1) == 0;
    close(handle);
    return ok;
  }();
  return gives;
}

// ---- Forked children ----

// A descriptor that _fsopen handed out, and how to open its file again.
struct OwnHandle {
  int handle;  // -1: a free entry
  dev_t device;
  ino_t inode;
  host::Marks marks;  // the sharing marks of its open
  bool inert;            // this process could not have the file of its own
  std::string procPath;  // the open file itself, whatever has become of its name
  std::string hostPath;  // the name, where /proc is not mounted
};

// Filled by the parent; the child only reads it and marks entries free, which allocates nothing.
// Never destroyed, so that a fork from an exit handler still finds it.
std::vector<OwnHandle>& OwnHandles() {
  static std::vector<OwnHandle>& handles = *new std::vector<OwnHandle>;
  return handles;
}

// Whether the descriptor still holds the file that _fsopen put there: the caller may have closed
// the stream since, and the number may hold something else now.
bool StillHolds(const OwnHandle& own) {
  struct stat st;
  return fstat(own.handle, &st) == 0 && st.st_dev == own.device && st.st_ino == own.inode;
}

// The same file opened afresh with the given access; -1 when it cannot be had.
int OpenAgain(const OwnHandle& own, int access) {
  const int flags = (access & (O_ACCMODE | O_APPEND)) | O_CLOEXEC;
  for (const std::string* path : {&own.procPath, &own.hostPath}) {
    struct stat st;
    const int handle = OpenRegularFile(*path, flags, &st);
    if (handle < 0) continue;
    if (st.st_dev == own.device && st.st_ino == own.inode) return handle;
    close(handle);
  }
  return -1;
}

// A descriptor through which nothing can be read, written or locked.
int Inert(const OwnHandle& own) {
  int handle = open(own.procPath.c_str(), O_PATH | O_CLOEXEC);
  if (handle < 0) handle = open("/", O_PATH | O_CLOEXEC);
  return AboveStandard(handle);
}

// Whether a handle with these marks denies what it does itself (deny-write with write access,
// deny-read with read access): the parent's handle then refuses the child's for good.
bool OpposesItself(const host::Marks& marks) {
  for (int m = 0; m < kMarkCount; ++m) {
    if (marks[m] && marks[kOpposingMark[m]]) return true;
  }
  return false;
}

// The sharing check of a child's own open file. Any handle that opposes it lastingly would oppose
// the parent's handle too, which is open, so a refusal comes from the parent's own denial or from
// another node's open that is failing and holds its marks only until it closes: that one passes
// within moments, even where that node tries again every millisecond or so (the fast hand-off).
int CheckChildSharing(int handle, const host::Marks& marks, bool readable) {
  constexpr int kAttempts = 50;
  constexpr unsigned kPauseMicroseconds = 1000;
  int error = MarkAndCheckSharing(handle, marks, readable);
  for (int attempt = 1; attempt < kAttempts && error == EACCES && !OpposesItself(marks); ++attempt) {
    usleep(kPauseMicroseconds);
    error = MarkAndCheckSharing(handle, marks, readable);
  }
  return error;
}

// Gives the descriptor an open file of this process's own, at the position it had, with the
// sharing marks of its open. True when it could.
bool OpenOwn(const OwnHandle& own) {
  const int access = fcntl(own.handle, F_GETFL);
  const off_t position = lseek(own.handle, 0, SEEK_CUR);
  if (access < 0 || position < 0) return false;
  const int fresh = OpenAgain(own, access);
  if (fresh < 0) return false;
  const bool given = CheckChildSharing(fresh, own.marks, (access & O_ACCMODE) != O_WRONLY) == 0 &&
                    lseek(fresh, position, SEEK_SET) == position && dup3(fresh, own.handle, O_CLOEXEC) >= 0;
  close(fresh);
  return given;
}

// Runs in every child as fork returns there, before any code of the child's own.
void GiveChildItsOwnFiles() {
  const int error = errno;
  for (OwnHandle& own : OwnHandles()) {
    if (own.handle < 0) continue;
    if (!StillHolds(own)) {
      own.handle = -1;
      continue;
    }
    if (!own.inert && OpenOwn(own)) continue;
    own.inert = true;
    const int inert = Inert(own);
    if (inert >= 0) {
      dup3(inert, own.handle, O_CLOEXEC);
      close(inert);
    }
  }
  errno = error;
}

void Remember(int handle, const struct stat& st, const host::Marks& marks, const std::string& hostPath) {
  static const bool watching = pthread_atfork(nullptr, nullptr, GiveChildItsOwnFiles) == 0;
  if (!watching) return;
  std::vector<OwnHandle>& handles = OwnHandles();
  auto entry = std::find_if(handles.begin(), handles.end(),
                            [handle](const OwnHandle& own) { return own.handle == handle || own.handle < 0; });
  if (entry == handles.end()) entry = handles.emplace(handles.end());
  *entry = {handle, st.st_dev, st.st_ino, marks, false, "/proc/self/fd/" + std::to_string(handle), hostPath};
}

}  // namespace

std::optional<std::string> HostPath(const char* dosPath) {
  std::string resolved;
  const char* rest = dosPath;
  const bool drive = ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) && rest[1] == ':';
  const bool rooted = drive || IsSeparator(rest[0]);
  if (drive) {
    const char variable[] = {'K', 'I', 'V', '_', 'D', 'R', 'I', 'V', 'E', '_',
                             char(rest[0] & ~0x20), '\0'};
    const char* root = std::getenv(variable);
    if (root == nullptr || *root == '\0') return std::nullopt;
    resolved = root;
    rest += 2;
  } else if (IsSeparator(rest[0])) {
    resolved = "/";
  }
  std::vector<std::string> components;
  while (*rest != '\0') {
    while (IsSeparator(*rest)) ++rest;
    const char* end = rest;
    while (*end != '\0' && !IsSeparator(*end)) ++end;
    if (end == rest) break;
    AddComponent(std::string(rest, end), rooted, components);
    rest = end;
  }
  // Most paths name a file that exists as written: one look settles them, where a walk would
  // look at every directory on the way.
  std::string direct = resolved;
  for (const std::string& component : components) direct = Join(direct, component);
  if (Exists(direct)) return direct;

  bool found = true;  // every component so far exists as resolved
  for (const std::string& component : components) {
    std::string candidate = Join(resolved, component);
    if (found && !Exists(candidate)) {
      if (auto match = FindIgnoringCase(resolved, component)) {
        candidate = Join(resolved, *match);
      } else {
        found = false;  // created under the name as written, or reported missing
      }
    }
    resolved = std::move(candidate);
  }
  return resolved;
}

bool NamesOpenFile(const char* dosPath, int handle) {
  const auto hostPath = HostPath(dosPath);
  struct stat named, opened;
  if (!hostPath || stat(hostPath->c_str(), &named) != 0 || fstat(handle, &opened) != 0) return false;
  return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

std::FILE* _fsopen(const char* path, const char* mode, int shflag) {
  OpenMode parsed;
  host::Marks marks;
  if (!host::ParseMode(mode, &parsed) || !host::MarksOf(shflag, parsed.reads, parsed.writes, &marks)) {
    errno = EINVAL;
    return nullptr;
  }
  const auto hostPath = HostPath(path);
  if (!hostPath) {
    errno = ENOENT;
    return nullptr;
  }
  bool readable = false;
  struct stat st;
  const int handle = OpenDescriptor(*hostPath, parsed, &readable, &st);
  if (handle < 0) {
    if (errno == ENOTDIR) errno = ENOENT;  // a directory of the path is not one
    return nullptr;
  }
  int error = MarkAndCheckSharing(handle, marks, readable);
  if (error == 0 && parsed.truncates) error = Empty(handle);
  const char stdioMode[] = {parsed.kind, parsed.update ? '+' : '\0', '\0'};
  std::FILE* stream = error == 0 ? fdopen(handle, stdioMode) : nullptr;
  if (stream == nullptr) {
    if (error == 0) error = errno;
    close(handle);
    errno = error;
    return nullptr;
  }
  Remember(handle, st, marks, *hostPath);
  return stream;
}

LockHint host::HintOf(std::FILE* stream) {
  return __fwritable(stream) ? LockHint::kNone : LockHint::kReadsOnly;
}

int host::Lock(int handle, long offset, long length, LockHint hint) {
  // The kind that the hint expects first, the other when the handle cannot hold that one (EBADF).
  const short expected = hint == LockHint::kReadsOnly ? F_RDLCK : F_WRLCK;
  if (SetLock(handle, expected, offset, length) == 0) return 0;
  if (errno == EBADF && SetLock(handle, expected == F_RDLCK ? F_WRLCK : F_RDLCK, offset, length) == 0) return 0;
  switch (ClassifyLockError(errno)) {
    case LockFailure::kHeldByAnother: errno = EACCES; return -1;
    case LockFailure::kNoLocksHere: return 0;
    case LockFailure::kNever: return -1;
  }
  return -1;
}

int unlock(int handle, long offset, long length) {
  if (SetLock(handle, F_UNLCK, offset, length) == 0) return 0;
  return ClassifyLockError(errno) == LockFailure::kNoLocksHere ? 0 : -1;
}

bool HoldsUnwrittenBytes(std::FILE* stream) { return __fpending(stream) != 0; }

long filelength(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  if (!std::in_range<long>(st.st_size)) {
    errno = EOVERFLOW;  // beyond what a long holds on this host
    return -1;
  }
  return long(st.st_size);
}

int chsize(int handle, long size) {
  int result;
  do result = ftruncate(handle, off_t(size));
  while (result != 0 && errno == EINTR);
  return result;
}

int host::GetFtime(int handle, ftime* stamp) {
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  *stamp = {std::int64_t(st.st_mtim.tv_sec), std::int32_t(st.st_mtim.tv_nsec)};
  return 0;
}

int setftime(int handle, const ftime* stamp) {
  const timespec times[2] = {{0, UTIME_OMIT}, {time_t(stamp->seconds), long(stamp->nanoseconds)}};
  return futimens(handle, times);
}

void host::Delay(unsigned milliseconds) {
  timespec remaining{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

int host::Interrupt(int interrupt, const REGS* in, REGS* out) {
  *out = *in;
  if (interrupt == 0x2F && in->x.ax == 0x1000) out->h.al = HostGivesByteRangeLocks() ? 0xFF : 0x00;
  return out->x.ax;
}

}  // namespace dos
