// Share check, opening with sharing modes and retries, and locked record transfers.
#include <kiv/sfiles.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "dos.h"
#include "retry.h"

int16_t IsShare = 0;

namespace {

bool Locking(std::uint32_t length, const sfiles::WaitPolicy& policy) {
  return (IsShare != 0 || !policy.lockWhileIsShare) && length != 0;
}

// fslock and fsunlock at any offset of a host file: a transfer's position may lie beyond the 32
// bits of their offset on this host.
int16_t LockRange(FILE* stream, long offset, std::uint32_t length,
                  const sfiles::WaitPolicy& policy = sfiles::kClassicWait) {
  if (!Locking(length, policy)) return 0;
  return sfiles::LockWithRetries(stream, offset, long(length), policy) ? 0 : -1;
}

void UnlockRange(FILE* stream, long offset, std::uint32_t length,
                 const sfiles::WaitPolicy& policy = sfiles::kClassicWait) {
  if (Locking(length, policy)) sfiles::Unlock(fileno(stream), offset, long(length), policy);
}

// Only another node is waited for: its sharing mode (EACCES) or a lease that it holds on the file
// (EAGAIN) passes when it lets go. Every other cause (the user's rights, a read-only file system,
// a name too long for the host, a missing file) no node can lift, and the open fails at once.
bool AnotherNodeRefuses(int error) { return error == EACCES || error == EAGAIN; }

// One transfer of size x count bytes at the stream's position, bracketed by the lock of exactly
// those bytes. `move` is the transfer inside a held lock.
template <typename Move>
uint16_t LockedTransfer(FILE* stream, uint16_t size, uint16_t count, const sfiles::WaitPolicy& policy, Move move) {
  if (!dos::OwnsHandle(fileno(stream))) return 0;  // before the position is asked for
  const long position = std::ftell(stream);
  const std::uint32_t length = std::uint32_t(size) * count;
  if (LockRange(stream, position, length, policy) != 0) return 0;
  const uint16_t moved = move();
  UnlockRange(stream, position, length, policy);
  return moved;
}

}  // namespace

int16_t KivCheckForShareExe(void) {
  dos::REGS registers{};
  registers.x.ax = 0x1000;  // multiplex 10h, the file-sharing service: installation check
  dos::int86(0x2F, &registers, &registers);
  IsShare = registers.h.al == 0xFF ? 1 : 0;
  return IsShare;
}

FILE* fsopen(const char* path, const char* mode, int16_t shflag) {
  return sfiles::OpenWithRetries(path, mode, shflag, sfiles::kClassicWait);
}

FILE* sfiles::OpenWithRetries(const char* path, const char* mode, int shflag, const WaitPolicy& policy) {
  sfiles::RetryWait wait(policy);
  do {
    if (FILE* stream = dos::_fsopen(path, mode, shflag)) {
      // No stdio buffer on shared files, on purpose: a buffered stream would serve bytes read
      // before the lock and keep written bytes past the unlock.
      std::setvbuf(stream, nullptr, _IONBF, 0);
#ifdef KIV_SPEED_TRICKS
      // Speed, by file_copy ("ratio KivCopyFile/bare loop"): positioned once here, a glibc stream
      // knows its offset from then on, and the ftell of a transfer that follows another without a
      // seek costs no system call (two fewer per block of a copy, one more per open). The plain
      // fallback is to leave it out: such an ftell then asks the system for the offset.
      std::fseek(stream, 0, SEEK_CUR);
#endif
      return stream;
    }
    if (!AnotherNodeRefuses(errno)) return nullptr;
  } while (wait.SleepAfterRefusal());
  return nullptr;
}

int16_t fslock(FILE* stream, int32_t offset, uint32_t length) { return LockRange(stream, offset, length); }

void fsunlock(FILE* stream, int32_t offset, uint32_t length) { UnlockRange(stream, offset, length); }

int fsseek(FILE* stream, long offset, int whence) {
  return dos::OwnsHandle(fileno(stream)) ? std::fseek(stream, offset, whence) : -1;
}

uint16_t fsreadlocked(void* buffer, uint16_t size, uint16_t count, FILE* stream) {
  if (!dos::OwnsHandle(fileno(stream))) return 0;
  return uint16_t(std::fread(buffer, size, count, stream));
}

uint16_t fswritelocked(const void* buffer, uint16_t size, uint16_t count, FILE* stream) {
  if (!dos::OwnsHandle(fileno(stream))) return 0;
  const std::size_t written = std::fwrite(buffer, size, count, stream);
  // Inside the lock: a write is in the file before another node may read it. A stream that keeps
  // nothing back, as none of fsopen's does, is not flushed: the C library forgets a stream's
  // position at every flush, and the ftell of the next transfer would ask the system for it.
  const bool inTheFile = !dos::HoldsUnwrittenBytes(stream) || std::fflush(stream) == 0;
  return uint16_t(inTheFile ? written : 0);
}

uint16_t sfiles::ReadWithRetries(void* buffer, uint16_t size, uint16_t count, FILE* stream, const WaitPolicy& policy) {
  return LockedTransfer(stream, size, count, policy, [&] { return fsreadlocked(buffer, size, count, stream); });
}

uint16_t sfiles::WriteWithRetries(const void* buffer, uint16_t size, uint16_t count, FILE* stream,
                                  const WaitPolicy& policy) {
  return LockedTransfer(stream, size, count, policy, [&] { return fswritelocked(buffer, size, count, stream); });
}

uint16_t fsread(void* buffer, uint16_t size, uint16_t count, FILE* stream) {
  return sfiles::ReadWithRetries(buffer, size, count, stream, sfiles::kClassicWait);
}

uint16_t fswrite(const void* buffer, uint16_t size, uint16_t count, FILE* stream) {
  return sfiles::WriteWithRetries(buffer, size, count, stream, sfiles::kClassicWait);
}

int16_t fschsize(FILE* stream, int32_t length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  return dos::chsize(fileno(stream), long(length)) == 0 ? 0 : -1;
}
