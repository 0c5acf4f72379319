// What the tests share: a board directory of their own, another node as a real process, the
// delay seam, and a fatal-error routine that the test can catch.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivtest {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Runs the test in another current directory, restoring the old one at the end.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const fs::path& directory);
  ~ScopedCurrentDirectory();

 private:
  fs::path previous_;
};

std::string Bytes(std::size_t count, char value);
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// Another node: the peer program running the given commands (see peer.cpp).
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& commands);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  std::string ReadLine();  // the next line that the peer reports, without its line end
  bool HasReported();      // whether a line from the peer is waiting, without waiting for it
  void Continue();         // lets a `wait` command go on
  int Wait();              // the peer's exit status
  void Kill();             // ends the peer at once, as a crash would

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  std::FILE* fromPeer_ = nullptr;
};

// Replaces the host's delay while it lives: every sleep is recorded and then handed to
// `onSleep` (with the number of sleeps so far); without one, nothing sleeps at all.
class ScopedDelay {
 public:
  explicit ScopedDelay(std::function<void(int sleeps)> onSleep = nullptr);
  ~ScopedDelay();
  const std::vector<unsigned>& sleeps() const;
  static void RealSleep(unsigned milliseconds);
};

// Replaces the host's lock while it lives: every lock request is recorded as the text that
// `describe` gives for it, then `onLock` is called (with the number of locks so far), and then
// the host's own lock is tried.
class ScopedLockRecorder {
 public:
  using Describe = std::function<std::string(int handle, long offset, long length)>;
  explicit ScopedLockRecorder(Describe describe, std::function<void(int locks)> onLock = nullptr);
  ~ScopedLockRecorder();
  const std::vector<std::string>& locks() const;
};

// KivErrorRoutine while it lives: throws FatalError with the routine's format string.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
class ScopedThrowingErrorRoutine {
 public:
  ScopedThrowingErrorRoutine();
  ~ScopedThrowingErrorRoutine();

 private:
  void (*previous_)(const char*, ...);
};
// The fixed message that `call` handed to the fatal-error routine, or "" when it returned.
std::string FatalMessageOf(const std::function<void()>& call);

// Runs `body` in a forked child and gives its exit status and what it wrote to standard output.
struct ChildResult {
  int exitStatus;  // -1 when it did not exit normally
  std::string output;
};
ChildResult RunInChild(const std::function<void()>& body);

}  // namespace kivtest
