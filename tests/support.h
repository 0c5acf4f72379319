// What the tests share: a board directory of their own, another node as a real process, the
// delay seam, and a fatal-error routine that the test can catch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
void WriteFile(const fs::path& path, const std::string& bytes);
std::string ReadFile(const fs::path& path);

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
  struct Process;  // the host's handles of the running peer
  Process* process_ = nullptr;
  std::FILE* fromPeer_ = nullptr;
};

// Replaces the host's delay while it lives: every sleep is recorded and then handed to
// `onSleep` (with the number of sleeps so far); without one, nothing sleeps at all. A wait in the
// host's queue for a lock (the fast hand-off) is recorded among the sleeps as its bound and handed
// to `onSleep` too; then it is waited for real with kForReal, and otherwise it ends at once, with
// the lock when the range is free by then.
class ScopedDelay {
 public:
  enum class QueuedWaits { kEndAtOnce, kForReal };
  explicit ScopedDelay(std::function<void(int sleeps)> onSleep = nullptr, QueuedWaits queued = QueuedWaits::kEndAtOnce);
  ~ScopedDelay();
  const std::vector<unsigned>& sleeps() const;
  static void RealSleep(unsigned milliseconds);
  static void SleepForReal(int sleeps);  // as `onSleep`: each sleep as long as it was asked

 private:
  void (*replaced_)(unsigned milliseconds);  // the delay in place before, put back at the end
};

// Whether this run waits with the fast hand-off (KIV_FAST_HANDOFF=1), and the sleeps of `waits`
// waits that never succeed under the wait in force: 60 of 1,000 ms each, or with the fast
// hand-off 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50 ms and then 100 ms, the last one cut short so
// that they add up to the same minute.
bool FastHandOff();
std::vector<unsigned> FullWait(int waits = 1);
// Whether a refused lock waits in the host's queue in this run: the fast hand-off on a host
// that has one (not Windows). The sleeps of `waits` lock waits that never succeed, as ScopedDelay
// records them: FullWait's, or one queued wait of the whole minute each.
bool QueuedLockWaits();
std::vector<unsigned> FullLockWait(int waits = 1);
// The sleeps of a wait that another node ends after `milliseconds`: those of one full wait, up to
// and with the first that brings their sum to that time.
std::vector<unsigned> WaitEndedAfter(unsigned milliseconds);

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

// Puts the toolkit's globals back as a program finds them before its start-up: the numbered
// files' streams closed, the heap blocks null, the counts 0, the record buffers zero, no main
// directory and IsShare 0. The heap blocks are freed when the toolkit's start-up allocated
// them; blocks that point at the test's own storage are only forgotten.
enum class HeapBlocks { kFromStartUp, kTestsOwn };
void ResetToolkit(HeapBlocks blocks = HeapBlocks::kTestsOwn);

// A board's main directory made for one test: a temporary directory with MWORK, named by
// Node1sMainDirectory, with locking on; the toolkit reset after the test.
class MainDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { ResetToolkit(); }
  // The path of a file of MWORK.
  std::string MWork(const std::string& name) const { return dir / ("MWORK/" + name); }
  TempDir dir;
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
// On Windows, which cannot fork, the test runs again in a child process as far as this call (as
// a death test does), and `body` runs there: what the test did before it, the child does again.
ChildResult RunInChild(const std::function<void()>& body);

// Runs a program in `directory` with the given environment variables added, and gives its exit
// status and standard output. A relative program path is taken from the tests' own directory.
using Environment = std::vector<std::pair<std::string, std::string>>;
ChildResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const fs::path& directory, const Environment& environment = {});

// Sets an environment variable of this process, or removes it with an empty value.
void SetEnvironment(const std::string& name, const std::string& value);

// Ends this process with a message when it is still running `seconds` from now, so that a
// toolkit that loops cannot hang the suite; 0 cancels it.
void EndIfHung(unsigned seconds);

// The last-modification time of a file as the file system keeps it, and the smallest step in
// which this host keeps it.
struct Stamp {
  std::int64_t seconds;
  std::int32_t nanoseconds;
  bool operator==(const Stamp&) const = default;
};
#ifdef _WIN32
inline constexpr std::int32_t kStampStepNanoseconds = 100;
#else
inline constexpr std::int32_t kStampStepNanoseconds = 1;
#endif
Stamp ModifiedOf(const fs::path& path);  // {-1, -1} when it cannot be read
bool SetModified(const fs::path& path, Stamp stamp);

}  // namespace kivtest
