// File lengths, stamps and the delay on Linux.
//
// Lengths are those of fstat, refused with EOVERFLOW beyond what a long holds, and set with
// ftruncate. Stamps are the
// modification time at the file system's full precision, set with futimens so that the access
// time stays; a delay sleeps out the whole time, through signals that cut a sleep short.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "linux.h"

namespace dos {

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
