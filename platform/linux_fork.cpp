// Forked children on Linux: each takes open files of its own, at their first use.
//
// A forked child shares its parent's open files: one file position for both, and locks that,
// belonging to the open file, do not exclude each other. So no descriptor that _fsopen handed out
// is used by a child as it inherited it. A fork costs nothing per stream in the child: its handler
// only counts the fork, with no system call, and a child that execs at once pays nothing more.
// Each descriptor becomes the child's own at its first use through the host (OwnsHandle: a lock,
// a transfer or a positioning of the shared-file layer, a length, a stamp): the file opened again
// through /proc/self/fd, which names the open file whatever has become of its name, or by its
// name where /proc is not mounted (only the same device and inode are taken), with the sharing
// marks of its open, at the position that it had at the fork (taken by the prepare handler in the
// parent, for the child's own transfers may come long after the parent's have moved it on), and
// with the access that the child can still have: read-only where the file may no longer be
// written. Until then the child's inherited reference keeps the parent's marks in place, so the
// marks never lapse. A child that cannot have its own file (no descriptor left, its parent's
// handle denying what it does itself, the file gone) gets a descriptor through which nothing can
// be read, written or locked (O_PATH); where even that cannot be had, every service refuses the
// descriptor: never the shared file.
//
// The table is keyed by descriptor and guarded by one mutex, taken by the fork's prepare handler
// and given back in the parent and the child, so that a fork from any thread finds it whole. A
// stream that the program closes with the C library's fclose leaves its entry behind; a later open
// of the program's own may get the same number. An entry therefore counts only while the
// descriptor holds the same file, close-on-exec as _fsopen left it: a descriptor that the program
// opened itself is left as fork leaves it, however the layer is called on it.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "linux.h"

namespace dos::host {
namespace {

enum class State {
  kFree,     // no entry: the descriptor is none of _fsopen's
  kOwn,      // an open file of the process of `generation`: shared, in a later one, until used
  kRefused,  // the process of `generation` could have no file of its own: every service refuses it
};

// A descriptor that _fsopen handed out, and how to open its file again.
struct OwnHandle {
  State state = State::kFree;
  unsigned generation = 0;  // the fork count of the process in which state was last settled
  dev_t device = 0;
  ino_t inode = 0;
  Marks marks{};
  bool marked = false;     // whether its open file holds sharing marks (the file system keeps locks)
  off_t forkPosition = 0;  // the file position at the last fork, taken in the parent
  std::string hostPath;    // the name, where /proc is not mounted
};

// The forks that led to this process: 0 in one that was never forked. Counted by the child's
// handler and read without the mutex, so that a process that never forked pays one load for it.
std::atomic<unsigned> forks{0};

struct Table {
  std::mutex mutex;
  std::vector<OwnHandle> handles;  // guarded by mutex, indexed by descriptor
};
// Never destroyed, so that a fork from an exit handler or another thread still finds it.
Table& OwnHandles() {
  static Table& table = *new Table;
  return table;
}

// Whether the descriptor's open file holds sharing marks: the kernel lists an open file's own locks
// in /proc/self/fdinfo, one line each ("lock:\t1: OFDLCK ADVISORY READ -1 08:02:1234 START END"),
// and every mark lies at or above kLowestMark. True where it cannot tell (/proc
// not mounted, no descriptor left), for the open that follows then fails all the same.
bool HoldsMarks(int handle) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(handle);
  const Descriptor info(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info.valid()) return true;
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(info.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, std::size_t(got));
  for (std::size_t line = text.find("lock:"); line != std::string::npos; line = text.find("lock:", line + 1)) {
    const std::string fields = text.substr(line, text.find('\n', line) - line);
    const std::size_t last = fields.rfind(' ');
    const std::size_t start = last == std::string::npos ? last : fields.rfind(' ', last - 1);
    if (fields.find(" OFDLCK ") == std::string::npos || start == std::string::npos) continue;
    if (std::atoll(fields.c_str() + start + 1) >= kLowestMark) return true;
  }
  return false;
}

// Whether the descriptor still holds the open file that _fsopen put there (or the stand-in through
// which nothing passes, where this process could have none): the same file, close-on-exec and with
// its sharing marks, as a plain open of the same file has them not.
bool StillHolds(int handle, const OwnHandle& own) {
  struct stat st;
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0 || fstat(handle, &st) != 0 || st.st_dev != own.device || st.st_ino != own.inode ||
      (fcntl(handle, F_GETFD) & FD_CLOEXEC) == 0) {
    return false;
  }
  if ((flags & O_PATH) != 0) return own.state == State::kRefused;
  return !own.marked || HoldsMarks(handle);
}

// The same file opened afresh with the given access; an invalid descriptor when it cannot be had.
Descriptor OpenAgain(int handle, const OwnHandle& own, int access) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(handle);
  for (const std::string* path : {&procPath, &own.hostPath}) {
    struct stat st;
    Descriptor fresh = OpenRegularFile(*path, access | O_CLOEXEC, &st);
    if (fresh.valid() && st.st_dev == own.device && st.st_ino == own.inode) return fresh;
    if (errno == EMFILE || errno == ENFILE) break;  // no descriptor by any name
  }
  return Descriptor();
}

// Whether a handle with these marks denies what it does itself (deny-write with write access,
// deny-read with read access): the parent's handle then refuses the child's for good.
bool OpposesItself(const Marks& marks) {
  for (int m = 0; m < kMarkCount; ++m) {
    if (marks[m] && marks[kOpposingMark[m]]) return true;
  }
  return false;
}

// The sharing check of a child's own open file. Any handle that opposes it lastingly would oppose
// the parent's handle too, whose marks the inherited descriptor still holds, so a refusal comes
// from the parent's own denial or from another node's open that is failing and holds its marks
// only until it closes: that one passes within moments, even where that node tries again every
// millisecond or so (the fast hand-off).
int CheckChildSharing(int handle, const Marks& marks, bool readable) {
  constexpr int kAttempts = 50;
  constexpr unsigned kPauseMicroseconds = 1000;
  int error = MarkAndCheckSharing(handle, marks, readable);
  for (int attempt = 1; attempt < kAttempts && error == EACCES && !OpposesItself(marks); ++attempt) {
    usleep(kPauseMicroseconds);
    error = MarkAndCheckSharing(handle, marks, readable);
  }
  return error;
}

// The file opened afresh with the access of the inherited descriptor, or with as much of it as
// this process may still have (reading alone where the file may no longer be written, writing
// alone where it may no longer be read), its sharing marks placed for that access.
Descriptor OpenOwn(int handle, const OwnHandle& own, int flags) {
  const int wanted = flags & O_ACCMODE;
  const int accesses[] = {wanted, O_RDONLY, O_WRONLY};
  for (const int access : std::span(accesses, wanted == O_RDWR ? 3 : 1)) {
    Descriptor fresh = OpenAgain(handle, own, access | (flags & O_APPEND));
    if (!fresh.valid()) {
      if (errno == EACCES) continue;
      break;
    }
    Marks marks = own.marks;
    marks[kReadMark] = access != O_WRONLY;
    marks[kWriteMark] = access != O_RDONLY;
    if (CheckChildSharing(fresh.get(), marks, access != O_WRONLY) != 0) break;
    return fresh;
  }
  return Descriptor();
}

// Gives the descriptor an open file of this process's own at its position at the fork; else one
// through which nothing passes, where this process can have even that. The state it comes to.
State TakeOwnFile(int handle, const OwnHandle& own) {
  const int flags = fcntl(handle, F_GETFL);
  const Descriptor fresh = flags < 0 ? Descriptor() : OpenOwn(handle, own, flags);
  if (fresh.valid() && lseek(fresh.get(), own.forkPosition, SEEK_SET) == own.forkPosition &&
      dup3(fresh.get(), handle, O_CLOEXEC) >= 0) {
    return State::kOwn;
  }
  const std::string procPath = "/proc/self/fd/" + std::to_string(handle);
  Descriptor inert = AboveStandard(open(procPath.c_str(), O_PATH | O_CLOEXEC));
  if (!inert.valid()) inert = AboveStandard(open("/", O_PATH | O_CLOEXEC));
  if (inert.valid()) dup3(inert.get(), handle, O_CLOEXEC);
  return State::kRefused;
}

// In the parent, before the fork: the positions that the child's own files will start at. An
// entry that this process has not used yet keeps the position of the fork that made it.
void Prepare() {
  Table& table = OwnHandles();
  table.mutex.lock();
  for (std::size_t handle = 0; handle < table.handles.size(); ++handle) {
    OwnHandle& own = table.handles[handle];
    if (own.state != State::kOwn || own.generation != forks.load(std::memory_order_relaxed)) continue;
    const off_t position = lseek(int(handle), 0, SEEK_CUR);
    own.forkPosition = position < 0 ? 0 : position;
  }
}

void Parent() { OwnHandles().mutex.unlock(); }

// In the child as fork returns there: no system call, only the count that makes every entry due.
void Child() {
  forks.fetch_add(1, std::memory_order_relaxed);
  OwnHandles().mutex.unlock();
}

}  // namespace

bool Remember(int handle, const struct stat& st, const Marks& marks, bool marked, const std::string& hostPath) {
  static const bool watching = pthread_atfork(Prepare, Parent, Child) == 0;
  Table& table = OwnHandles();
  const std::lock_guard guard(table.mutex);
  try {
    if (std::size_t(handle) >= table.handles.size()) table.handles.resize(std::size_t(handle) + 1);
    table.handles[std::size_t(handle)] = {
        State::kOwn, forks.load(std::memory_order_relaxed), st.st_dev, st.st_ino, marks, marked, 0, hostPath};
  } catch (const std::bad_alloc&) {
    return false;
  }
  return watching;
}

}  // namespace dos::host

namespace dos {

bool OwnsHandle(int handle) {
  using host::State;
  const unsigned generation = host::forks.load(std::memory_order_relaxed);
  if (generation == 0) return true;  // never forked: every descriptor is this process's own
  host::Table& table = host::OwnHandles();
  const std::lock_guard guard(table.mutex);
  if (handle < 0 || std::size_t(handle) >= table.handles.size()) return true;
  host::OwnHandle& own = table.handles[std::size_t(handle)];
  if (own.state == State::kFree || (own.state == State::kOwn && own.generation == generation)) return true;
  if (!host::StillHolds(handle, own)) {
    own.state = State::kFree;  // the stream was closed: the number is the program's now
    return true;
  }
  if (own.state == State::kOwn && own.generation != generation) {  // refused once, refused in its children
    own.state = host::TakeOwnFile(handle, own);
    own.generation = generation;
  }
  if (own.state == State::kOwn) return true;
  errno = EBADF;
  return false;
}

}  // namespace dos
