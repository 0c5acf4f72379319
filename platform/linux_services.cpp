// Positioned transfers, file lengths, stamps and the delay on Linux.
//
// A transfer at an offset is pread or pwrite: the descriptor's position stays, so that threads
// that share a descriptor never move each other's transfers.
// Lengths are those of fstat, refused with EOVERFLOW beyond what a long holds, and set with
// ftruncate. Stamps are the
// modification time at the file system's full precision, set with futimens so that the access
// time stays; a delay sleeps out the whole time, through signals that cut a sleep short.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <utility>

#include "linux.h"

namespace dos {

namespace {

// Moves bytes with `move` (pread or pwrite) until all are moved, the file ends or the host fails.
template <typename Buffer, typename Move>
long MoveAll(Buffer* buffer, std::size_t length, long offset, Move move) {
  std::size_t moved = 0;
  while (moved < length) {
    const ssize_t step = move(buffer + moved, length - moved, off_t(offset) + off_t(moved));
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) return -1;
    if (step == 0) break;
    moved += std::size_t(step);
  }
  return long(moved);
}

}  // namespace

long ReadAt(int handle, void* buffer, std::size_t length, long offset) {
  return MoveAll(static_cast<char*>(buffer), length, offset,
                 [handle](char* at, std::size_t n, off_t where) { return pread(handle, at, n, where); });
}

long WriteAt(int handle, const void* buffer, std::size_t length, long offset) {
  return MoveAll(static_cast<const char*>(buffer), length, offset,
                 [handle](const char* at, std::size_t n, off_t where) { return pwrite(handle, at, n, where); });
}

long filelength(int handle) {
  struct stat st;
  if (!OwnsHandle(handle) || fstat(handle, &st) != 0) return -1;
  if (!std::in_range<long>(st.st_size)) {
    errno = EOVERFLOW;  // beyond what a long holds on this host
    return -1;
  }
  return long(st.st_size);
}

int chsize(int handle, long size) {
  if (!OwnsHandle(handle)) return -1;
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
  return OwnsHandle(handle) ? futimens(handle, times) : -1;
}

void host::Delay(unsigned milliseconds) {
  timespec remaining{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace dos
