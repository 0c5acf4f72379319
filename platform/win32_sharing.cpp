// Sharing modes on Windows: the run-time's own, and the marks beside them.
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
// other holder of it anyway, so it is placed exclusive, which is its own test. Only regular files
// are opened: a device or a pipe is refused with ENXIO before anything is emptied or waited for.
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <utility>

#include "win32.h"

namespace dos {
namespace {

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
// refused; one that succeeds is given back at once. A mark byte that this handle holds exclusive
// was tested as it was placed; its slots, which only nodes of the Linux host lock, are tested
// all the same.
//
// Another open that tests the same mark at the same moment holds it too, for as long as its test
// lasts: a refusal is asked again a few times a millisecond apart before the mark counts as
// held, so that two nodes (or two threads) that open the file at once do not both wait a second
// for each other's tests. A mark that another handle holds stays held through them.
bool host::HeldElsewhere(MarkedHandle& marked, Mark mark, std::int64_t offset, std::int64_t length) {
  if (marked.own[mark] && length == 1) return false;
  constexpr int kTests = 4;
  HANDLE tester = marked.Tester();
  for (int test = 1;; ++test) {
    if (LockRange(tester, std::uint64_t(offset), std::uint64_t(length), LOCKFILE_EXCLUSIVE_LOCK)) {
      UnlockRange(tester, std::uint64_t(offset), std::uint64_t(length));
      return false;
    }
    if (ClassifyWin32Error(GetLastError()) != LockFailure::kHeldByAnother) return false;
    if (test == kTests) return true;
    Sleep(1);
  }
}

namespace {

// Places the handle's marks and tests the opposing ones: 0 or the errno. Its prober is closed on
// return, before a denial of writing is taken that would refuse it.
int CheckSharing(const char* path, int handle, const host::Marks& own) {
  host::MarkedHandle marked(path, host::HandleOf(handle), own);
  return host::MarkAndCheckSharing(marked, own);
}

// Replaces *handle by one opened afresh with the native share mode, which places its marks before
// the first one closes, so that the marks are held throughout: 0, or the errno of the failure.
int TakeNativeShareMode(const char* path, int flags, int share, const host::Marks& own, int* handle) {
  const int denying = host::NativeOpen(path, flags, share);
  if (denying < 0) return errno;
  host::MarkedHandle marked(path, host::HandleOf(denying), own);
  std::int64_t base;
  const int error = host::PlaceMarks(marked, own, &base);
  _close(error == 0 ? std::exchange(*handle, denying) : denying);
  return error;
}

}  // namespace

// A reader that denies writing would refuse its own prober, so it opens without the denial first
// and takes it once the test has passed. One that denies reading too cannot do that (its first
// handle reads), and tests through its own handle: it sees only the nodes of other hosts that can
// see it.
int host::OpenAndMark(const char* path, int flags, int share, const Marks& own, int* opened) {
  const bool deniesWriteLater = !own[kWriteMark] && own[kDenyWriteMark] && !own[kDenyReadMark];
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

}  // namespace dos
