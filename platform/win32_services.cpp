// File lengths, stamps and the delay on Windows.
//
// Lengths are the run-time's 64-bit ones, refused with EOVERFLOW beyond the 32 bits of a DOS
// length, and set with its _chsize_s. Stamps are the last-write FILETIME of the handle, read and
// set on the handle itself, so that the system does not stamp the file again at its close; a
// delay is the system's Sleep.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <climits>

#include "win32.h"

namespace dos {
namespace {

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

namespace {

// Moves bytes with `move` (ReadFile or WriteFile) on the handle's system handle, each step at
// its offset (an OVERLAPPED offset on a handle opened for synchronous transfers), until all are
// moved, the file ends or the system fails.
template <typename Buffer, typename Move>
long MoveAll(int handle, Buffer* buffer, std::size_t length, long offset, Move move) {
  HANDLE file = host::HandleOf(handle);
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  std::size_t moved = 0;
  while (moved < length) {
    OVERLAPPED at{};
    const std::uint64_t where = std::uint64_t(offset) + moved;
    at.Offset = DWORD(where);
    at.OffsetHigh = DWORD(where >> 32);
    DWORD step = 0;
    const DWORD wanted = DWORD(std::min<std::size_t>(length - moved, 1u << 30));
    if (!move(file, buffer + moved, wanted, &step, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
      return -1;
    }
    if (step == 0) break;
    moved += step;
  }
  return long(moved);
}

}  // namespace

long ReadAt(int handle, void* buffer, std::size_t length, long offset) {
  return MoveAll(handle, static_cast<char*>(buffer), length, offset,
                 [](HANDLE file, char* at, DWORD n, DWORD* moved, OVERLAPPED* where) {
                   return ReadFile(file, at, n, moved, where) != 0;
                 });
}

long WriteAt(int handle, const void* buffer, std::size_t length, long offset) {
  return MoveAll(handle, static_cast<const char*>(buffer), length, offset,
                 [](HANDLE file, const char* at, DWORD n, DWORD* moved, OVERLAPPED* where) {
                   return WriteFile(file, at, n, moved, where) != 0;
                 });
}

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
  return SetFileTime(host::HandleOf(handle), nullptr, nullptr, &lastWrite) ? 0 : host::Failed();
}

void host::Delay(unsigned milliseconds) { Sleep(milliseconds); }

}  // namespace dos
