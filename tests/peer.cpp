// Another node of the board, on command: opens a file in a sharing mode, holds and releases
// locks, reads and writes bytes. Commands come as arguments and run in order; each reports on
// standard output, one line, so the test can follow. `wait` blocks until the test sends a line.
//
//   open PATH MODE SHFLAG   "open ok" or "open refused ERRNO"
//   fsopen PATH MODE SHFLAG the same through fsopen's retries, saying "retry" at each of its
//                           sleeps, which last 10 ms here instead of a second
//   pace MILLISECONDS       those sleeps last MILLISECONDS from now on
//   fsread OFFSET COUNT     COUNT bytes at OFFSET through fsread, under its lock (the sharing
//                           service checked first), as hexadecimal digits, or "fsread failed";
//                           "retry" at each of its sleeps, as fsopen
//   fswrite OFFSET BYTE COUNT COUNT bytes of value BYTE through fswrite: "fswritten" or
//                           "fswrite failed"
//   fslock OFFSET LENGTH    the range through fslock, held: "fslocked" or "fslock failed"; with
//                           the fast hand-off, "queued" when the wait goes into the host's queue
//   fsunlock OFFSET LENGTH  "fsunlocked"
//   lock OFFSET LENGTH      "lock ok" or "lock busy"
//   lockwait OFFSET LENGTH  polls every millisecond until "lock ok"
//   probe OFFSET LENGTH     locks and unlocks again at once, over and over, until an attempt
//                           finds the range held by another handle, "probe busy", or for ten
//                           seconds, "probe never busy"
//   unlock OFFSET LENGTH    "unlocked"
//   write OFFSET BYTE COUNT COUNT bytes of value BYTE (decimal) at OFFSET; "written"
//   read OFFSET COUNT       the bytes at OFFSET as hexadecimal digits
//   truncate LENGTH         cuts or extends the file to LENGTH bytes; "truncated"
//   close                   "closed"
//   ready                   "ready"
//   ordinary                the commands after it run as an ordinary user: as nobody where the
//                           peer runs as root (who may read and write any file), else as the
//                           user it runs as; "ordinary", or "no ordinary user" (POSIX only)
//   wait                    reads one line from standard input
//   sleep MILLISECONDS
//   increment LENGTH AT PAUSE
//                           keeps a field of its own current, as another node does, until a line
//                           arrives on standard input: locks bytes 0 to LENGTH - 1 (trying again
//                           at once while another handle holds them), reads them, adds one to the
//                           32-bit little-endian number at byte AT, writes them back, unlocks,
//                           and pauses PAUSE microseconds; then "incremented N", N the changes
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kiv/sfiles.h>

#include "seams.h"

namespace {

#ifdef _WIN32
long ReadAt(int handle, void* bytes, std::size_t count, long offset) {
  return _lseek(handle, offset, SEEK_SET) == offset ? _read(handle, bytes, unsigned(count)) : -1;
}
long WriteAt(int handle, const void* bytes, std::size_t count, long offset) {
  return _lseek(handle, offset, SEEK_SET) == offset ? _write(handle, bytes, unsigned(count)) : -1;
}
int Truncate(int handle, long length) { return _chsize(handle, length); }
void SleepFor(long milliseconds) { Sleep(DWORD(milliseconds)); }
void PauseFor(long microseconds) { Sleep(DWORD((microseconds + 999) / 1000)); }
bool LineWaiting() {
  DWORD waiting = 0;
  // A pipe whose writer has gone will send nothing more: that ends the wait too.
  return !PeekNamedPipe(GetStdHandle(STD_INPUT_HANDLE), nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0;
}
#else
long ReadAt(int handle, void* bytes, std::size_t count, long offset) { return pread(handle, bytes, count, offset); }
long WriteAt(int handle, const void* bytes, std::size_t count, long offset) {
  return pwrite(handle, bytes, count, offset);
}
int Truncate(int handle, long length) { return ftruncate(handle, off_t(length)); }
void SleepFor(long milliseconds) { usleep(useconds_t(milliseconds * 1000)); }
void PauseFor(long microseconds) { usleep(useconds_t(microseconds)); }
bool LineWaiting() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return poll(&input, 1, 0) != 0;  // a line, a writer gone, or an error: nothing more to wait for
}
bool BecomeOrdinaryUser() {
  if (geteuid() != 0) return true;
  const passwd* nobody = getpwnam("nobody");
  return nobody != nullptr && nobody->pw_uid != 0 && setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
         setuid(nobody->pw_uid) == 0;
}
#endif

std::FILE* stream = nullptr;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

long Number(const char* text) { return std::strtol(text, nullptr, 10); }

int Handle() {
  if (stream == nullptr) {
    Say("no file open");
    std::exit(2);
  }
  return fileno(stream);
}

void Open(const char* path, const char* mode, const char* shflag) {
  stream = dos::_fsopen(path, mode, int(Number(shflag)));
  Say(stream ? "open ok" : "open refused " + std::to_string(errno));
}

void Write(long offset, long value, long count) {
  const std::vector<unsigned char> bytes(std::size_t(count), static_cast<unsigned char>(value));
  Say(WriteAt(Handle(), bytes.data(), bytes.size(), offset) == count ? "written" : "write failed");
}

std::string Hex(const unsigned char* bytes, long count) {
  std::string hex;
  for (long i = 0; i < count; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    hex += digits;
  }
  return hex;
}

void Read(long offset, long count) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
  const long got = ReadAt(Handle(), bytes.data(), bytes.size(), offset);
  Say(Hex(bytes.data(), got));
}

long retrySleepMilliseconds = 10;

void SayRetry(unsigned) {
  Say("retry");
  SleepFor(retrySleepMilliseconds);
}

void OpenWithRetries(const char* path, const char* mode, const char* shflag) {
  dos::seam::ReplaceDelay(SayRetry);
  stream = fsopen(path, mode, int16_t(Number(shflag)));
  Say(stream ? "open ok" : "open refused " + std::to_string(errno));
}

dos::seam::QueuedLockFunction hostQueuedLock;

dos::QueuedLock SayQueued(std::FILE* queued, long offset, long length, unsigned milliseconds) {
  Say("queued");
  return hostQueuedLock(queued, offset, length, milliseconds);
}

// The toolkit's locks and locked transfers at OFFSET, the sharing service checked first so that
// they lock.
void PrepareLockedTransfer(long offset) {
  KivCheckForShareExe();
  dos::seam::ReplaceDelay(SayRetry);
  if (hostQueuedLock == nullptr) hostQueuedLock = dos::seam::ReplaceQueuedLock(SayQueued);
  std::fseek(stream, offset, SEEK_SET);
}

void HeldLock(long offset, long length) {
  Handle();
  PrepareLockedTransfer(offset);
  Say(fslock(stream, offset, uint32_t(length)) == 0 ? "fslocked" : "fslock failed");
}

void LockedRead(long offset, long count) {
  Handle();
  PrepareLockedTransfer(offset);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
  Say(fsread(bytes.data(), uint16_t(count), 1, stream) == 1 ? Hex(bytes.data(), count) : "fsread failed");
}

void LockedWrite(long offset, long value, long count) {
  Handle();
  PrepareLockedTransfer(offset);
  const std::vector<unsigned char> bytes(std::size_t(count), static_cast<unsigned char>(value));
  Say(fswrite(bytes.data(), uint16_t(count), 1, stream) == 1 ? "fswritten" : "fswrite failed");
}

bool Probe(long offset, long length) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (dos::lock(Handle(), offset, length) != 0) return true;
    dos::unlock(Handle(), offset, length);
  }
  return false;
}

void Increment(long length, long at, long pause) {
  if (at < 0 || at + long(sizeof(std::uint32_t)) > length) {
    Say("field outside the range");
    std::exit(2);
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
  long changes = 0;
  while (!LineWaiting()) {
    while (dos::lock(Handle(), 0, length) != 0) {
    }
    if (ReadAt(Handle(), bytes.data(), bytes.size(), 0) != length) {
      Say("read failed");
      std::exit(2);
    }
    std::uint32_t number = 0;
    std::memcpy(&number, &bytes[std::size_t(at)], sizeof number);  // the host is little-endian
    ++number;
    std::memcpy(&bytes[std::size_t(at)], &number, sizeof number);
    if (WriteAt(Handle(), bytes.data(), bytes.size(), 0) != length) {
      Say("write failed");
      std::exit(2);
    }
    dos::unlock(Handle(), 0, length);
    ++changes;
    PauseFor(pause);
  }
  Say("incremented " + std::to_string(changes));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // its reports end in LF on every host, as the command's do
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    auto argument = [&](int k) { return i + k < argc ? argv[i + k] : ""; };
    if (command == "open") {
      Open(argument(1), argument(2), argument(3));
      i += 3;
    } else if (command == "fsopen") {
      OpenWithRetries(argument(1), argument(2), argument(3));
      i += 3;
    } else if (command == "pace") {
      retrySleepMilliseconds = Number(argument(1));
      i += 1;
    } else if (command == "fsread") {
      LockedRead(Number(argument(1)), Number(argument(2)));
      i += 2;
    } else if (command == "fswrite") {
      LockedWrite(Number(argument(1)), Number(argument(2)), Number(argument(3)));
      i += 3;
    } else if (command == "fslock") {
      HeldLock(Number(argument(1)), Number(argument(2)));
      i += 2;
    } else if (command == "fsunlock") {
      fsunlock(stream, Number(argument(1)), uint32_t(Number(argument(2))));
      Say("fsunlocked");
      i += 2;
    } else if (command == "lock") {
      Say(dos::lock(Handle(), Number(argument(1)), Number(argument(2))) == 0 ? "lock ok" : "lock busy");
      i += 2;
    } else if (command == "lockwait") {
      while (dos::lock(Handle(), Number(argument(1)), Number(argument(2))) != 0) SleepFor(1);
      Say("lock ok");
      i += 2;
    } else if (command == "probe") {
      Say(Probe(Number(argument(1)), Number(argument(2))) ? "probe busy" : "probe never busy");
      i += 2;
    } else if (command == "unlock") {
      dos::unlock(Handle(), Number(argument(1)), Number(argument(2)));
      Say("unlocked");
      i += 2;
    } else if (command == "write") {
      Write(Number(argument(1)), Number(argument(2)), Number(argument(3)));
      i += 3;
    } else if (command == "read") {
      Read(Number(argument(1)), Number(argument(2)));
      i += 2;
    } else if (command == "truncate") {
      Say(Truncate(Handle(), Number(argument(1))) == 0 ? "truncated" : "truncate failed");
      i += 1;
    } else if (command == "close") {
      std::fclose(stream);
      stream = nullptr;
      Say("closed");
    } else if (command == "ready") {
      Say("ready");
#ifndef _WIN32
    } else if (command == "ordinary") {
      Say(BecomeOrdinaryUser() ? "ordinary" : "no ordinary user");
#endif
    } else if (command == "wait") {
      char line[64];
      if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;
    } else if (command == "increment") {
      Increment(Number(argument(1)), Number(argument(2)), Number(argument(3)));
      i += 3;
    } else if (command == "sleep") {
      SleepFor(Number(argument(1)));
      i += 1;
    } else {
      Say("unknown command " + command);
      return 2;
    }
  }
  return 0;
}
