// The DOS run-time services that the toolkit was written for, given by this host.
//
// The toolkit calls these by their DOS names inside namespace dos; they are never exported with
// C linkage, so a program that links the library meets no global `lock` or `delay`.
// Paths are DOS paths: see linux_paths.cpp for how they become host paths on Linux; on Windows
// (win32_paths.cpp) they are native.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace dos {

// Sharing field of the open mode (bits 4 to 6).
inline constexpr int SH_COMPAT = 0x00;  // treated as deny-none
inline constexpr int SH_DENYRW = 0x10;
inline constexpr int SH_DENYWR = 0x20;
inline constexpr int SH_DENYRD = 0x30;
inline constexpr int SH_DENYNO = 0x40;

// Opens a buffered stream with a standard mode string ("w" may carry "x": create a new file or
// fail with EEXIST) and a sharing mode.
// Only regular files are opened, and the open never waits; the descriptor is 3 or above.
// Returns null on failure with errno 2 (ENOENT) when the file or a directory of its path does
// not exist, EACCES when another handle's sharing mode excludes this open (and only then: the
// one refusal that another node can lift), EPERM when this user may not open the file so, EISDIR
// when the name is a directory and ENXIO when it is another kind of file that is not a regular
// one (a FIFO, a socket, a device), ELOOP when it is a link that leads round in a circle, and the
// host's own number for any other failure (EROFS, ENAMETOOLONG and so on).
// In a child forked after the open, the descriptor has an open file of the child's own from its
// first use there, or refuses every service (OwnsHandle).
std::FILE* _fsopen(const char* path, const char* mode, int shflag);

// The last _fsopen of this thread: the DOS path it was given and the errno it failed with, 0 when
// it succeeded. Kept as a store keeps the last errno with its file, so that a message given after
// the failure can name its cause.
struct OpenOutcome {
  std::string dosPath;
  int error = 0;
};
const OpenOutcome& LastOpen();

// Whether this process may use the handle. In a child forked after _fsopen handed it out, the
// handle's first use makes it an open file of the child's own (see linux_fork.cpp), and the
// answer is false, with errno EBADF, where the child could have none: every service of a handle
// asks this first, and so does a caller before it positions or transfers through a stream of its
// own. True for any other handle, and on a host that does not fork.
#ifdef _WIN32
inline bool OwnsHandle(int) { return true; }
#else
bool OwnsHandle(int handle);
#endif

// Takes an exclusive lock of [offset, offset + length) on an open handle; never waits.
// Returns 0 on success and -1 with errno EACCES when another handle holds any byte of the
// range; -1 with another errno when the range can never be locked, among them a lock service
// that failed (ENOLCK) and a call that a sandbox refuses (ENOSYS). A file system that has no lock
// operation at all counts as success: nothing can be held there by another node.
int lock(int handle, long offset, long length);
// The same lock on the handle of an open stream. The stream keeps how its handle was opened, and
// a stream that can only read asks first for the lock that its handle can hold (see linux_locks.cpp).
int lock(std::FILE* stream, long offset, long length);
// Releases the lock taken with exactly the same offset and length.
int unlock(int handle, long offset, long length);
// Tells the nodes of this machine that wait in WaitForLock for a range starting at `offset` of
// the handle's file that it was let go, so that one of them takes it at once; after unlock, by a
// node that uses the fast hand-off. Nothing on a host where waiters hear releases otherwise.
void AnnounceRelease(int handle, long offset);

// What a wait in the host's own queue for a range came to.
enum class QueuedLock {
  kTaken,      // the range is locked on the stream's handle
  kStillHeld,  // another handle still held a byte of it when the time ran out: nothing is held
  kNoQueue,    // this host has no queue, or cannot wait in it now: the caller waits its own way
  kFailed,     // the range can never be locked; errno says why
};
// Takes the lock of `lock` on the handle of an open stream, waiting in the host's queue for the
// range: it is taken when the last other handle that holds a byte of it lets go, after the
// requests that came before it where the host serves them in order, or given up after
// `milliseconds`. No thread that the wait starts outlives it.
QueuedLock WaitForLock(std::FILE* stream, long offset, long length, unsigned milliseconds);

// Whether the stream keeps written bytes in its buffer that have not gone to the file yet; true
// where the host cannot tell.
bool HoldsUnwrittenBytes(std::FILE* stream);

// Moves up to `length` bytes between the buffer and the open file at byte `offset`, in one
// positioned transfer where the host has one, and again for the rest after a short one or a
// signal: the bytes moved (fewer at the end of the file), or -1 with errno. The handle's
// position is not used; on a host without positioned transfers it is left anywhere.
long ReadAt(int handle, void* buffer, std::size_t length, long offset);
long WriteAt(int handle, const void* buffer, std::size_t length, long offset);

// Length of the open file, the position left where it was; -1 on failure.
long filelength(int handle);
// Cuts the open file to `size` bytes or extends it with zero bytes; 0, or -1 with errno.
int chsize(int handle, long size);

// Last-modification date and time of an open file, at the host's full precision: nanoseconds
// on a POSIX host, 100-nanosecond steps on Windows, both exact in this form.
struct ftime {
  std::int64_t seconds;      // since 1970-01-01 00:00 UTC, as on every host
  std::int32_t nanoseconds;  // 0 to 999,999,999
};
int getftime(int handle, ftime* stamp);
// Sets it such that closing the file without further writes keeps it.
int setftime(int handle, const ftime* stamp);

// Returns after the given number of milliseconds.
void delay(unsigned milliseconds);

union REGS {
  struct {
    std::uint16_t ax, bx, cx, dx;
  } x;
  struct {
    std::uint8_t al, ah, bl, bh, cl, ch, dl, dh;
  } h;
};
// Software interrupt. The host answers the installation check of the file-sharing service
// (interrupt 2Fh, AX = 1000h): AL = 0FFh when this host gives byte-range locks.
int int86(int interrupt, const REGS* in, REGS* out);

// The DOS path as the host path it names, after drive mapping and case-insensitive lookup;
// nothing when it names nothing that can exist (a drive that is not mapped).
std::optional<std::string> HostPath(const char* dosPath);

// True when the DOS path names the file open on the handle: the same file under another name,
// another letter case or a link. A path that names nothing names no open file.
bool NamesOpenFile(const char* dosPath, int handle);
// True when the DOS path's last name is itself the regular file open on the handle: not a link
// to it, nor anything else put at the name since the open. (A directory of the path may still be
// reached through a link.)
bool NamesOpenFileItself(const char* dosPath, int handle);

// Letter case as DOS knows it, in names and in text: only the ASCII letters have one, and the
// bytes above 0x7F are whatever the code page makes of them.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// What the host is told of a handle with a lock request: a hint that orders the attempts.
enum class LockHint { kNone, kReadsOnly };

}  // namespace dos
