// Forked children on Linux: each gets open files of its own.
//
// A forked child shares its parent's open files: one file position for both, and locks that,
// belonging to the open file, do not exclude each other. So in every child the descriptors of
// this layer's opens are given open files of their own, with their own sharing marks, as the
// child starts (at fork, before any code of the child runs); the parent's files, locks and marks
// stay as they were. The table of those descriptors is filled by the parent (Remember); the child
// only reads it and marks entries free, which allocates nothing. The file is opened again through
// /proc/self/fd, which names the open file whatever has become of its name, or by its name where
// /proc is not mounted, and only the same file (device and inode) is taken. A child that cannot
// have its own (its parent's handle denies what it does itself, or another handle's sharing mode
// refuses it beyond a moment) gets a descriptor through which every transfer fails (O_PATH),
// never the shared one.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "linux.h"

namespace dos::host {
namespace {

// A descriptor that _fsopen handed out, and how to open its file again.
struct OwnHandle {
  int handle;  // -1: a free entry
  dev_t device;
  ino_t inode;
  Marks marks;           // the sharing marks of its open
  bool inert;            // this process could not have the file of its own
  std::string procPath;  // the open file itself, whatever has become of its name
  std::string hostPath;  // the name, where /proc is not mounted
};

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

// The same file opened afresh with the given access; an invalid descriptor when it cannot be had.
Descriptor OpenAgain(const OwnHandle& own, int access) {
  const int flags = (access & (O_ACCMODE | O_APPEND)) | O_CLOEXEC;
  for (const std::string* path : {&own.procPath, &own.hostPath}) {
    struct stat st;
    Descriptor handle = OpenRegularFile(*path, flags, &st);
    if (handle.valid() && st.st_dev == own.device && st.st_ino == own.inode) return handle;
  }
  return Descriptor();
}

// A descriptor through which nothing can be read, written or locked.
Descriptor Inert(const OwnHandle& own) {
  int handle = open(own.procPath.c_str(), O_PATH | O_CLOEXEC);
  if (handle < 0) handle = open("/", O_PATH | O_CLOEXEC);
  return AboveStandard(handle);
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
// the parent's handle too, which is open, so a refusal comes from the parent's own denial or from
// another node's open that is failing and holds its marks only until it closes: that one passes
// within moments, even where that node tries again every millisecond or so (the fast hand-off).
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

// Gives the descriptor an open file of this process's own, at the position it had, with the
// sharing marks of its open. True when it could.
bool OpenOwn(const OwnHandle& own) {
  const int access = fcntl(own.handle, F_GETFL);
  const off_t position = lseek(own.handle, 0, SEEK_CUR);
  if (access < 0 || position < 0) return false;
  const Descriptor fresh = OpenAgain(own, access);
  if (!fresh.valid()) return false;
  return CheckChildSharing(fresh.get(), own.marks, (access & O_ACCMODE) != O_WRONLY) == 0 &&
         lseek(fresh.get(), position, SEEK_SET) == position && dup3(fresh.get(), own.handle, O_CLOEXEC) >= 0;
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
    const Descriptor inert = Inert(own);
    if (inert.valid()) dup3(inert.get(), own.handle, O_CLOEXEC);
  }
  errno = error;
}

}  // namespace

void Remember(int handle, const struct stat& st, const Marks& marks, const std::string& hostPath) {
  static const bool watching = pthread_atfork(nullptr, nullptr, GiveChildItsOwnFiles) == 0;
  if (!watching) return;
  std::vector<OwnHandle>& handles = OwnHandles();
  auto entry = std::find_if(handles.begin(), handles.end(),
                            [handle](const OwnHandle& own) { return own.handle == handle || own.handle < 0; });
  if (entry == handles.end()) entry = handles.emplace(handles.end());
  *entry = {handle, st.st_dev, st.st_ino, marks, false, "/proc/self/fd/" + std::to_string(handle), hostPath};
}

}  // namespace dos::host
