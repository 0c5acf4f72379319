// Character, line, string and formatted stream operations under a lock of the whole file.
#include <cstdarg>
#include <cstdint>

#include <kiv/sfiles.h>

#include "dos.h"
#include "retry.h"

namespace {

// Runs `work` holding a lock of the file from byte 0 to its length at the start of the call,
// and returns its result; returns `failure` untouched when the lock is not obtained. An empty
// file is not locked: there is nothing in it that another node could hold. The length is never
// cut: the lock and the unlock cover the same bytes, a file of 4 GiB or more included.
template <typename Result, typename Work>
Result UnderWholeFileLock(std::FILE* stream, Result failure, Work work) {
  const int handle = fileno(stream);
  if (!dos::OwnsHandle(handle)) return failure;  // a forked child without a file of its own
  const long length = dos::filelength(handle);
  const bool locking = IsShare != 0 && length != 0;
  if (locking && (length < 0 || !sfiles::LockWithRetries(stream, 0, length))) {
    return failure;
  }
  const Result result = work();
  if (locking) sfiles::Unlock(handle, 0, length);
  return result;
}

// The writing operations flush inside the lock, so that another node that locks the file next
// reads what was written.
int Flushed(std::FILE* stream, int result) { return std::fflush(stream) == 0 ? result : EOF; }

}  // namespace

int16_t fsgetc(FILE* stream) {
  return UnderWholeFileLock<int16_t>(stream, EOF, [&] { return int16_t(std::fgetc(stream)); });
}

int16_t fsputc(int16_t c, FILE* stream) {
  return UnderWholeFileLock<int16_t>(stream, EOF, [&] {
    const int written = std::fputc(c, stream);
    return int16_t(written == EOF ? EOF : Flushed(stream, written));
  });
}

char* fsgets(char* buffer, int16_t n, FILE* stream) {
  return UnderWholeFileLock<char*>(stream, nullptr, [&] { return std::fgets(buffer, n, stream); });
}

int fsputs(const char* string, FILE* stream) {
  return UnderWholeFileLock(stream, EOF, [&] {
    const int result = std::fputs(string, stream);
    return result == EOF ? EOF : Flushed(stream, result);
  });
}

int fsprintf(FILE* stream, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const int result = UnderWholeFileLock(stream, -1, [&] {
    const int written = std::vfprintf(stream, format, arguments);
    return written < 0 ? -1 : Flushed(stream, written);
  });
  va_end(arguments);
  return result;
}

char* fsgetstring(char* buffer, uint16_t max, FILE* stream) {
  *buffer = '\0';  // before the lock: a lost lock leaves an empty string
  return UnderWholeFileLock(stream, buffer, [&] {
    char* end = buffer;
    while (end - buffer < max) {
      const int c = std::fgetc(stream);  // not fsgetc: the whole string is read under one lock
      if (c == EOF) break;
      *end = char(c);
      if (c == '\0') break;  // the NUL read from the file ends the string
      *++end = '\0';
    }
    return end;
  });
}
