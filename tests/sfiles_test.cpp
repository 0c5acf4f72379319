// Shared opening with retries, locked record transfers and the waits for a lock, against other
// processes.
#include <kiv/sfiles.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "seams.h"
#include "support.h"

namespace {

using kivtest::Peer;
using kivtest::ScopedDelay;
using kivtest::TempDir;

const std::string kDenyNone = std::to_string(KIV_SH_DENYNO);
const std::string kDenyWrite = std::to_string(KIV_SH_DENYWR);

class SharedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IsShare = 1;
    kivtest::WriteFile(file, kivtest::Bytes(256, 'a') + kivtest::Bytes(256, 'b'));
  }
  void TearDown() override { IsShare = 0; }
  std::FILE* Open(const char* mode = "r+b") {
    std::FILE* stream = fsopen(file.c_str(), mode, KIV_SH_DENYNO);
    EXPECT_NE(stream, nullptr);
    return stream;
  }
  TempDir dir;
  std::string file = dir / "RECORDS.DAT";
};

TEST(ShareCheck, SetsIsShareFromTheInstallationCheck) {
  EXPECT_EQ(KivCheckForShareExe(), 1);
  EXPECT_EQ(IsShare, 1);
  static std::uint8_t answer;
  {
    const dos::seam::ScopedInterrupt interrupt([](int, const dos::REGS* in, dos::REGS* out) {
      *out = *in;
      out->h.al = answer;
      return 0;
    });
    for (std::uint8_t al : {0x00, 0x01, 0x80}) {
      answer = al;
      EXPECT_EQ(KivCheckForShareExe(), 0) << int(al);
      EXPECT_EQ(IsShare, 0);
    }
  }
  IsShare = 0;
}

TEST_F(SharedFileTest, OpenThatCanNeverPassIsOneAttemptAndNoSleep) {
  ScopedDelay delay;
  for (const std::string& path : {dir / "MISSING.DAT", dir / "NODIR\\MISSING.DAT"}) {
    errno = 0;
    EXPECT_EQ(fsopen(path.c_str(), "rb", KIV_SH_DENYNO), nullptr);
    EXPECT_EQ(errno, 2);
  }
  errno = 0;
  EXPECT_EQ(fsopen(file.c_str(), "w+bx", KIV_SH_DENYNO), nullptr);  // an exclusive create finds it
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(delay.sleeps().empty());
}

TEST_F(SharedFileTest, RefusedOpenIsRetriedUntilTheOtherHandleCloses) {
  Peer peer({"open", file, "r+b", kDenyWrite, "wait", "close"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ScopedDelay delay([&](int sleeps) {
    if (sleeps == 2) {
      peer.Continue();
      EXPECT_EQ(peer.ReadLine(), "closed");
    }
  });
  std::FILE* stream = Open();
  const std::vector<unsigned> full = kivtest::FullWait();
  EXPECT_EQ(delay.sleeps(), std::vector<unsigned>(full.begin(), full.begin() + 2));
  std::fclose(stream);
}

TEST_F(SharedFileTest, OpenRefusedThroughEveryAttemptGivesNull) {
  Peer peer({"open", file, "r+b", kDenyWrite, "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ScopedDelay delay;
  EXPECT_EQ(fsopen(file.c_str(), "r+b", KIV_SH_DENYNO), nullptr);
  EXPECT_NE(errno, 2);
  EXPECT_EQ(delay.sleeps(), kivtest::FullWait());
  // Deny-write admits readers, at the first attempt.
  std::FILE* reader = fsopen(file.c_str(), "rb", KIV_SH_DENYNO);
  EXPECT_NE(reader, nullptr);
  EXPECT_EQ(delay.sleeps().size(), kivtest::FullWait().size());
  std::fclose(reader);
  peer.Continue();
}

TEST_F(SharedFileTest, RangeReleasedAfterTwoAndAHalfSecondsIsReadAtTheFourthAttempt) {
  kivtest::WriteFile(file, kivtest::Bytes(256, 'n'));
  // Before the peer exists, so surely before its sleep of 2.5 s begins: a read that ends sooner
  // after this did not wait for the release.
  const auto start = std::chrono::steady_clock::now();
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "0", "256", "sleep", "2500", "unlock", "0", "256"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  std::size_t sleepsWhenReleaseSeen = 0;  // 0: the release was not seen during a sleep
  ScopedDelay delay(
      [&](int sleeps) {
        ScopedDelay::SleepForReal(sleeps);
        if (sleepsWhenReleaseSeen == 0 && peer.HasReported()) sleepsWhenReleaseSeen = std::size_t(sleeps);
      },
      ScopedDelay::QueuedWaits::kForReal);
  std::FILE* stream = Open();
  char record[256] = {};
  EXPECT_EQ(fsread(record, 256, 1, stream), 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(std::string(record, 256), kivtest::Bytes(256, 'n'));
  const std::vector<unsigned>& sleeps = delay.sleeps();
  if (kivtest::QueuedLockWaits()) {
    EXPECT_EQ(sleeps, kivtest::FullLockWait());  // one wait in the queue, which the release ended
  } else if (kivtest::FastHandOff()) {
    // Attempts a tenth of a second apart: which one comes first after the release is a matter of
    // timing, but it must be the one that succeeds.
    const std::vector<unsigned> wait = kivtest::FullWait();
    ASSERT_LE(sleeps.size(), wait.size());
    EXPECT_TRUE(std::equal(sleeps.begin(), sleeps.end(), wait.begin()));
    if (sleepsWhenReleaseSeen != 0) {
      EXPECT_EQ(sleeps.size(), sleepsWhenReleaseSeen) << "an attempt after the release failed";
    }
  } else {
    EXPECT_EQ(sleeps, kivtest::WaitEndedAfter(2500));  // the fourth attempt, half a second after the release
  }
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(peer.ReadLine(), "unlocked");
  std::fclose(stream);
}

// Only "1" turns the fast hand-off on; every wait that never succeeds lasts a minute in all.
TEST_F(SharedFileTest, FastHandOffIsOnOnlyWhenItsSettingIs1) {
  const bool fastInThisRun = kivtest::FastHandOff();
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "0", "256", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  std::FILE* stream = Open();
  for (const char* setting : {"", "0", "yes", "1"}) {
    SCOPED_TRACE(std::string("KIV_FAST_HANDOFF=") + setting);
    kivtest::SetEnvironment("KIV_FAST_HANDOFF", setting);
    const bool fast = std::string(setting) == "1";
    ScopedDelay delay;
    char record[256];
    errno = 0;
    EXPECT_EQ(fsread(record, 256, 1, stream), 0);
    EXPECT_EQ(errno, EACCES);
    // The default: 60 sleeps of a second. The fast hand-off: one wait in the host's queue, or
    // where it has none the growing sleeps.
    EXPECT_EQ(delay.sleeps(), fast ? kivtest::FullLockWait() : std::vector<unsigned>(60, 1000));
    EXPECT_EQ(std::accumulate(delay.sleeps().begin(), delay.sleeps().end(), 0u), 60000u);
  }
  kivtest::SetEnvironment("KIV_FAST_HANDOFF", fastInThisRun ? "1" : "");
  std::fclose(stream);
  peer.Continue();
}

#ifndef _WIN32
// The fast hand-off of a refused lock on a host with a queue for it: the wait in the kernel's
// queue, woken by the release, in the order of asking, bounded by the minute.
class QueuedWaitTest : public SharedFileTest {
 protected:
  void SetUp() override {
    SharedFileTest::SetUp();
    kivtest::SetEnvironment("KIV_FAST_HANDOFF", "1");
  }
  void TearDown() override {
    kivtest::SetEnvironment("KIV_FAST_HANDOFF", fastInThisRun_ ? "1" : "");
    SharedFileTest::TearDown();
  }
  // The bounds that the waits asked the host for; each wait is then the host's own, bounded by
  // `boundForReal_`.
  static std::vector<unsigned> asked_;
  static unsigned boundForReal_;
  static dos::seam::QueuedLockFunction host_;
  static std::function<void()> onQueueing_;
  static dos::QueuedLock RecordingQueue(std::FILE* stream, long offset, long length, unsigned milliseconds) {
    asked_.push_back(milliseconds);
    if (onQueueing_) onQueueing_();
    return host_(stream, offset, length, boundForReal_);
  }
  // Each wait the host's own, for the minute.
  void WaitForReal() {
    host_ = queue_.replaced();
    boundForReal_ = 60000;
  }
  // Locks 256 bytes at `offset` through the host's own wait, the peer that holds them told to go
  // on once this node waits; the processor seconds that the lock took.
  double LockOnceWaiting(Peer& peer, std::FILE* stream, long offset) {
    WaitForReal();
    onQueueing_ = [&] { peer.Continue(); };
    const std::clock_t cpu = std::clock();
    EXPECT_EQ(fslock(stream, offset, 256), 0);
    onQueueing_ = nullptr;
    return double(std::clock() - cpu) / CLOCKS_PER_SEC;
  }
  const dos::seam::ScopedDelay noSleep_{[](unsigned) { ADD_FAILURE() << "a wait in the queue slept"; }};
  const dos::seam::ScopedQueuedLock queue_{RecordingQueue};

 private:
  const bool fastInThisRun_ = kivtest::FastHandOff();
};
std::vector<unsigned> QueuedWaitTest::asked_;
unsigned QueuedWaitTest::boundForReal_;
dos::seam::QueuedLockFunction QueuedWaitTest::host_;
std::function<void()> QueuedWaitTest::onQueueing_;

std::size_t ThreadsOfThisProcess() {
  return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// The requests that wait in the kernel's queue for a range of the file.
int QueuedRequestsFor(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  int queued = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++queued;
  }
  return queued;
}

TEST_F(QueuedWaitTest, WaiterTakesTheRangeWhenItIsLetGo) {
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "0", "256", "wait", "sleep", "200", "unlock", "0", "256"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  asked_.clear();
  std::FILE* stream = Open();
  LockOnceWaiting(peer, stream, 0);  // the other node lets go only once this one queues
  EXPECT_EQ(asked_, std::vector<unsigned>{60000});  // refused, then in the queue for the minute
  EXPECT_EQ(peer.ReadLine(), "unlocked");           // what ended the wait: the release, not a sleep
  fsunlock(stream, 0, 256);
  std::fclose(stream);
}

TEST_F(QueuedWaitTest, WaitThatRunsOutFailsAsTheDefaultAndLeavesNoThreadNorLock) {
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "0", "256", "wait", "unlock", "0", "256", "close", "open", file,
             "r+b", kDenyNone, "lock", "0", "256"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  asked_.clear();
  host_ = queue_.replaced();
  boundForReal_ = 50;  // the host's bound, given in place of the minute
  std::FILE* stream = Open();
  const std::size_t threads = ThreadsOfThisProcess();
  char record[256] = {};
  errno = 0;
  EXPECT_EQ(fsread(record, 256, 1, stream), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(asked_, std::vector<unsigned>{60000});
  EXPECT_EQ(std::string(record, 256), std::string(256, '\0'));
  EXPECT_EQ(std::ftell(stream), 0);
  EXPECT_EQ(ThreadsOfThisProcess(), threads);
  peer.Continue();
  EXPECT_EQ(peer.ReadLine(), "unlocked");
  EXPECT_EQ(peer.ReadLine(), "closed");
  EXPECT_EQ(peer.ReadLine(), "open ok");
  EXPECT_EQ(peer.ReadLine(), "lock ok");  // this handle holds nothing of the range
  std::fclose(stream);
}

// A program that waits its own way keeps the growing sleeps: its routine runs in every wait.
TEST_F(QueuedWaitTest, ProgramsOwnWaitRoutineKeepsTheSleeps) {
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "0", "256", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  asked_.clear();
  static std::vector<unsigned> slept;
  slept.clear();
  void (*const hostsOwn)(unsigned) = KivWaitRoutine;
  KivWaitRoutine = [](unsigned milliseconds) { slept.push_back(milliseconds); };
  std::FILE* stream = Open();
  char record[256];
  EXPECT_EQ(fsread(record, 256, 1, stream), 0);
  KivWaitRoutine = hostsOwn;
  EXPECT_EQ(slept, kivtest::FullWait());
  EXPECT_TRUE(asked_.empty());
  std::fclose(stream);
  peer.Continue();
}

// A release through fsunlock with the fast hand-off wakes the node that waits for the range at
// once, on the channel of this machine's nodes, before it would queue in the kernel, for a range
// at the start of the file and one far into it, on a page of its own.
TEST_F(QueuedWaitTest, AnnouncedReleaseWakesTheListenerBeforeItQueues) {
  kivtest::EndIfHung(60);
  kivtest::WriteFile(file, kivtest::Bytes(2 << 20, 'f'));
  for (const char* offset : {"0", "1049344"}) {
    SCOPED_TRACE(std::string("range at ") + offset);
    // Without the announcement the listener would take the range only at the end of its silence,
    // 20 ms after it asked; a machine busy enough to delay a woken node as long gets three tries.
    bool atOnce = false;
    for (int attempt = 0; attempt < 3 && !atOnce; ++attempt) {
      std::FILE* stream = Open();
      ASSERT_EQ(fslock(stream, std::atol(offset), 256), 0);
      Peer peer({"open", file, "r+b", kDenyNone, "fslock", offset, "256", "wait", "fsunlock", offset, "256"});
      ASSERT_EQ(peer.ReadLine(), "open ok");
      ASSERT_EQ(peer.ReadLine(), "queued");
      usleep(2000);  // asleep on the channel by now
      fsunlock(stream, std::atol(offset), 256);
      const auto released = std::chrono::steady_clock::now();
      EXPECT_EQ(peer.ReadLine(), "fslocked");
      atOnce = std::chrono::steady_clock::now() - released < std::chrono::milliseconds(10);
      EXPECT_EQ(dos::lock(fileno(stream), std::atol(offset), 256), -1);  // the peer holds it
      peer.Continue();
      EXPECT_EQ(peer.ReadLine(), "fsunlocked");
      std::fclose(stream);
    }
    EXPECT_TRUE(atOnce);
  }
  kivtest::EndIfHung(0);
}

// The pages of `path` that this process has mapped.
int MappingsOf(const std::string& path) {
  const std::string name = std::filesystem::canonical(path).string();
  std::ifstream maps("/proc/self/maps");
  int mappings = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) ++mappings;
  }
  return mappings;
}

// Whether another open file than `handle`'s says that it listens on the channel of some range.
bool SomeoneSaysItListens(int handle) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = dos::host::WaitSlotsOf(dos::host::kMarkBases[0]);
  probe.l_len = dos::host::kWaitSlots;
  return fcntl(handle, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A release that nobody waits for asks the kernel once and maps nothing, wherever the record lies
// in the file: a page mapped at such a release cost a transfer more than all the rest of it.
TEST_F(QueuedWaitTest, ReleaseThatNobodyWaitsForMapsNoPageOfTheFile) {
  kivtest::WriteFile(file, kivtest::Bytes(2 << 20, 'r'));
  std::FILE* stream = Open();
  char record[256];
  for (const long offset : {0L, 4096L, 123L * 256, 1L << 20, (2L << 20) - 256}) {
    SCOPED_TRACE("record at " + std::to_string(offset));
    ASSERT_EQ(fslock(stream, offset, 256), 0);
    fsunlock(stream, offset, 256);
    ASSERT_EQ(std::fseek(stream, offset, SEEK_SET), 0);
    ASSERT_EQ(fsread(record, 256, 1, stream), 1);
    ASSERT_EQ(std::fseek(stream, offset, SEEK_SET), 0);
    ASSERT_EQ(fswrite(record, 256, 1, stream), 1);
    EXPECT_EQ(MappingsOf(file), 0);
  }
  EXPECT_FALSE(SomeoneSaysItListens(fileno(stream)));
  std::fclose(stream);
}

// A node that dies while it waits on the channel leaves nothing held: what it said goes with its
// open file, and the next node takes the record at its first attempt.
TEST_F(QueuedWaitTest, ListenerThatDiesInItsWaitLeavesNothingHeld) {
  kivtest::EndIfHung(60);
  std::FILE* stream = Open();
  ASSERT_EQ(fslock(stream, 0, 256), 0);
  {
    Peer listener({"open", file, "r+b", kDenyNone, "fslock", "0", "256"});
    ASSERT_EQ(listener.ReadLine(), "open ok");
    ASSERT_EQ(listener.ReadLine(), "queued");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!SomeoneSaysItListens(fileno(stream)) && std::chrono::steady_clock::now() < until) usleep(1000);
    EXPECT_TRUE(SomeoneSaysItListens(fileno(stream)));
    listener.Kill();
  }
  EXPECT_FALSE(SomeoneSaysItListens(fileno(stream)));
  fsunlock(stream, 0, 256);
  Peer next({"open", file, "r+b", kDenyNone, "lock", "0", "256"});
  EXPECT_EQ(next.ReadLine(), "open ok");
  EXPECT_EQ(next.ReadLine(), "lock ok");
  std::fclose(stream);
  kivtest::EndIfHung(0);
}

// A holder that does not announce its release (a node with the default wait, a DOS node) is
// waited for in the kernel's queue after the silence: the waiter takes the range when it is let
// go, wherever the range lies, the end of the file and beyond it included. The waiter's own CPU
// time shows that it slept.
TEST_F(QueuedWaitTest, ReleaseThatIsNotAnnouncedEndsTheWaitWhereverTheRangeLies) {
  kivtest::EndIfHung(60);
  for (const char* offset : {"0", "508", "4096", "1048576"}) {
    SCOPED_TRACE(std::string("range at ") + offset);
    Peer peer({"open", file, "r+b", kDenyNone, "lock", offset, "256", "wait", "sleep", "300", "unlock", offset, "256"});
    ASSERT_EQ(peer.ReadLine(), "open ok");
    ASSERT_EQ(peer.ReadLine(), "lock ok");
    std::FILE* stream = Open();
    EXPECT_LT(LockOnceWaiting(peer, stream, std::atoi(offset)), 0.1);  // it slept
    EXPECT_EQ(peer.ReadLine(), "unlocked");
    fsunlock(stream, std::atoi(offset), 256);
    std::fclose(stream);
  }
  kivtest::EndIfHung(0);
}

// A file cut short under a listener takes its page away: neither the release's wake-up nor the
// listener's sleep can reach a word past the end, and the wait still ends at the release.
TEST_F(QueuedWaitTest, FileCutShortUnderAListenerEndsTheWaitAtTheRelease) {
  kivtest::EndIfHung(60);
  kivtest::WriteFile(file, kivtest::Bytes(12288, 'c'));
  Peer peer({"open", file, "r+b", kDenyNone, "fslock", "8192", "256", "wait", "truncate", "0", "sleep", "100",
             "fsunlock", "8192", "256"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "fslocked");
  std::FILE* stream = Open();
  LockOnceWaiting(peer, stream, 8192);
  EXPECT_EQ(peer.ReadLine(), "truncated");
  EXPECT_EQ(peer.ReadLine(), "fsunlocked");
  fsunlock(stream, 8192, 256);
  std::fclose(stream);
  kivtest::EndIfHung(0);
}

// A program may close a stream and open another file under the same descriptor number: the
// page of the old file that a wait left mapped must neither keep the next wait from sleeping nor
// from ending at the release, whether the two files' words differ or not.
TEST_F(QueuedWaitTest, WaitOnADescriptorNumberReusedForAnotherFileSleepsAndEnds) {
  kivtest::EndIfHung(60);
  const std::string other = dir / "OTHER.DAT";
  for (const char first : {'a', 'z'}) {
    SCOPED_TRACE(std::string("other file starting with ") + first);
    kivtest::WriteFile(other, kivtest::Bytes(512, first));
    std::FILE* old = Open();
    {  // a wait through the first file, which maps its page
      Peer holder({"open", file, "r+b", kDenyNone, "fslock", "0", "256", "wait", "fsunlock", "0", "256"});
      ASSERT_EQ(holder.ReadLine(), "open ok");
      ASSERT_EQ(holder.ReadLine(), "fslocked");
      LockOnceWaiting(holder, old, 0);
      EXPECT_EQ(holder.ReadLine(), "fsunlocked");
    }
    const int number = fileno(old);
    std::fclose(old);  // without the release: its page stays mapped
    std::FILE* stream = fsopen(other.c_str(), "r+b", KIV_SH_DENYNO);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(fileno(stream), number);
    Peer peer({"open", other, "r+b", kDenyNone, "lock", "0", "256", "wait", "sleep", "300", "unlock", "0", "256"});
    ASSERT_EQ(peer.ReadLine(), "open ok");
    ASSERT_EQ(peer.ReadLine(), "lock ok");
    EXPECT_LT(LockOnceWaiting(peer, stream, 0), 0.1);  // it slept
    EXPECT_EQ(peer.ReadLine(), "unlocked");
    fsunlock(stream, 0, 256);
    std::fclose(stream);
  }
  kivtest::EndIfHung(0);
}

// The release wakes a waiter of the same process too, another thread on a stream of its own, and
// a waiter at its descriptor limit, which cannot open the file again to map its page, still ends
// at the release.
TEST_F(QueuedWaitTest, AnnouncedReleaseWakesAnotherThreadAndAWaiterAtItsDescriptorLimit) {
  kivtest::EndIfHung(60);
  WaitForReal();
  for (const bool atLimit : {false, true}) {
#ifdef __SANITIZE_ADDRESS__
    if (atLimit) continue;  // its UndefinedBehaviorSanitizer tests types through a pipe
#endif
    SCOPED_TRACE(atLimit ? "at the descriptor limit" : "with descriptors to spare");
    std::FILE* holder = Open();
    std::FILE* waiter = Open();
    ASSERT_EQ(fslock(holder, 0, 256), 0);
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> fillers;  // every descriptor below the limit taken
    if (atLimit) {
      struct rlimit none = limit;
      none.rlim_cur = rlim_t(fileno(waiter) + 1);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
      for (int filler; (filler = dup(fileno(holder))) >= 0;) fillers.push_back(filler);
    }
    std::atomic<bool> locked{false};
    std::thread thread([&] {
      EXPECT_EQ(fslock(waiter, 0, 256), 0);
      locked = true;
    });
    usleep(5000);
    EXPECT_FALSE(locked);
    fsunlock(holder, 0, 256);
    thread.join();
    EXPECT_TRUE(locked);
    for (const int filler : fillers) close(filler);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(dos::lock(fileno(holder), 0, 256), -1);  // the waiter's stream holds it
    fsunlock(waiter, 0, 256);
    std::fclose(waiter);
    std::fclose(holder);
  }
  kivtest::EndIfHung(0);
}

// Linux serves requests that conflict with each other in the order in which they came.
TEST_F(QueuedWaitTest, WaitersAreServedInTheOrderOfAsking) {
  kivtest::EndIfHung(60);
  std::FILE* stream = Open();
  ASSERT_EQ(fslock(stream, 0, 256), 0);
  auto waiter = [&](int queuedBefore) {
    auto peer = std::make_unique<Peer>(
        std::vector<std::string>{"open", file, "r+b", kDenyNone, "fslock", "0", "256", "wait", "fsunlock", "0", "256"});
    EXPECT_EQ(peer->ReadLine(), "open ok");
    EXPECT_EQ(peer->ReadLine(), "queued");
    while (QueuedRequestsFor(file) == queuedBefore) usleep(1000);  // its request is in the queue
    return peer;
  };
  const auto first = waiter(0);
  const auto second = waiter(1);
  fsunlock(stream, 0, 256);
  while (!first->HasReported() && !second->HasReported()) usleep(1000);
  EXPECT_FALSE(second->HasReported());
  EXPECT_EQ(first->ReadLine(), "fslocked");
  first->Continue();
  EXPECT_EQ(first->ReadLine(), "fsunlocked");
  EXPECT_EQ(second->ReadLine(), "fslocked");
  second->Continue();
  EXPECT_EQ(second->ReadLine(), "fsunlocked");
  kivtest::EndIfHung(0);
  std::fclose(stream);
}
#endif

// A range that another process holds through all 60 attempts.
struct HeldRange {
  const char* offset;
  const char* length;
  bool conflicts;  // with a transfer of bytes 0 to 255
};

class HeldRangeTest : public SharedFileTest, public ::testing::WithParamInterface<HeldRange> {};

TEST_P(HeldRangeTest, TransferGivesUpUntouchedOnlyWhenTheRangesOverlap) {
  const HeldRange& held = GetParam();
  Peer peer({"open", file, "r+b", kDenyNone, "lock", held.offset, held.length, "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  std::FILE* stream = Open();
  ScopedDelay delay;
  char record[256] = {};
  const char untouched[256] = {};
  errno = 0;
  const uint16_t read = fsread(record, 256, 1, stream);
  std::fseek(stream, 0, SEEK_SET);
  const uint16_t written = fswrite(kivtest::Bytes(256, 'w').data(), 256, 1, stream);
  if (held.conflicts) {
    EXPECT_EQ(read, 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(std::memcmp(record, untouched, sizeof record), 0);
    EXPECT_EQ(std::ftell(stream), 0);
    EXPECT_EQ(kivtest::ReadFile(file), kivtest::Bytes(256, 'a') + kivtest::Bytes(256, 'b'));
    EXPECT_EQ(delay.sleeps(), kivtest::FullLockWait(2));
  } else {
    EXPECT_EQ(read, 1);
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(delay.sleeps().empty());
  }
  std::fclose(stream);
  peer.Continue();
}

INSTANTIATE_TEST_SUITE_P(Ranges, HeldRangeTest,
                         ::testing::Values(HeldRange{"0", "256", true}, HeldRange{"255", "10", true},
                                           HeldRange{"100", "1", true}, HeldRange{"256", "256", false}));

TEST_F(SharedFileTest, NothingIsLockedForAnEmptyTransferOrWithoutSharing) {
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "0", "512", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  std::FILE* stream = Open();
  ScopedDelay delay;
  char record[256];
  EXPECT_EQ(fsread(record, 0, 1, stream), 0);
  EXPECT_EQ(fsread(record, 256, 0, stream), 0);
  EXPECT_EQ(fswrite(record, 0, 1, stream), 0);
  IsShare = 0;
  EXPECT_EQ(fsread(record, 256, 1, stream), 1);
  EXPECT_EQ(fswrite(record, 256, 1, stream), 1);
  EXPECT_TRUE(delay.sleeps().empty());
  std::fclose(stream);
  peer.Continue();
}

TEST_F(SharedFileTest, ReadSeesWhatAnotherProcessWroteSinceTheLastRead) {
  std::FILE* stream = Open();
  char record[256];
  ASSERT_EQ(fsread(record, 256, 1, stream), 1);
  Peer peer({"open", file, "r+b", kDenyNone, "write", "256", "99", "256"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "written");
  ASSERT_EQ(fsread(record, 256, 1, stream), 1);
  EXPECT_EQ(std::string(record, 256), kivtest::Bytes(256, 'c'));
  std::fclose(stream);
}

// On a stream of fsopen, and on a caller's own stream whose buffer would keep the bytes back.
TEST_F(SharedFileTest, WriteIsInTheFileWhenItsLockGoes) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "a buffered stream of the caller" : "a stream of fsopen");
    Peer peer({"open", file, "r+b", kDenyNone, "wait", "lockwait", "256", "256", "read", "256", "4"});
    ASSERT_EQ(peer.ReadLine(), "open ok");
    std::FILE* stream = buffered ? std::fopen(file.c_str(), "r+b") : Open();
    ASSERT_NE(stream, nullptr);
    if (buffered) std::setvbuf(stream, nullptr, _IOFBF, 4096);
    std::fseek(stream, 256, SEEK_SET);
    ASSERT_EQ(fswrite(kivtest::Bytes(256, buffered ? 'B' : 'W').data(), 256, 1, stream), 1);
    EXPECT_EQ(std::ftell(stream), 512);
    peer.Continue();  // the stream stays open: nothing else may push the bytes out
    EXPECT_EQ(peer.ReadLine(), "lock ok");
    EXPECT_EQ(peer.ReadLine(), buffered ? "42424242" : "57575757");
    std::fclose(stream);
  }
}

// A read, change and write inside one held lock: the transfers inside it leave it held, so no
// other node gets between them, and the write is in the file when the lock goes.
TEST_F(SharedFileTest, HeldLockKeepsOtherNodesOutUntilItIsReleased) {
  Peer peer({"open", file, "r+b", kDenyNone, "wait", "lock", "0", "256", "wait", "lock", "0", "256", "read", "0", "4"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  std::FILE* stream = Open();
  ScopedDelay delay;
  ASSERT_EQ(fslock(stream, 0, 256), 0);
  char record[256];
  ASSERT_EQ(fsreadlocked(record, 256, 1, stream), 1);
  EXPECT_EQ(std::string(record, 256), kivtest::Bytes(256, 'a'));
  std::fseek(stream, 0, SEEK_SET);
  ASSERT_EQ(fswritelocked(kivtest::Bytes(256, 'W').data(), 256, 1, stream), 1);
  peer.Continue();
  EXPECT_EQ(peer.ReadLine(), "lock busy");
  fsunlock(stream, 0, 256);
  peer.Continue();
  EXPECT_EQ(peer.ReadLine(), "lock ok");
  EXPECT_EQ(peer.ReadLine(), "57575757");
  EXPECT_TRUE(delay.sleeps().empty());
  std::fclose(stream);
}

TEST_F(SharedFileTest, HeldLockIsTriedAsATransferIsTried) {
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "100", "1", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  std::FILE* stream = Open();
  {
    ScopedDelay delay;  // another node's lock, through every attempt
    errno = 0;
    EXPECT_EQ(fslock(stream, 0, 256), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(delay.sleeps(), kivtest::FullLockWait());
  }
  {
    ScopedDelay delay;  // a range that can never be locked: at once
    errno = 0;
    EXPECT_EQ(fslock(stream, -1, 256), -1);
    EXPECT_NE(errno, EACCES);
    EXPECT_TRUE(delay.sleeps().empty());
  }
  kivtest::ScopedLockRecorder recorder([](int, long offset, long length) {
    return std::to_string(offset) + "+" + std::to_string(length);
  });
  EXPECT_EQ(fslock(stream, 0, 0), 0);  // no bytes, and no sharing: nothing to lock
  IsShare = 0;
  EXPECT_EQ(fslock(stream, 0, 256), 0);
  fsunlock(stream, 0, 256);
  EXPECT_TRUE(recorder.locks().empty());
  std::fclose(stream);
  peer.Continue();
}

TEST_F(SharedFileTest, ShortReadGivesTheCountOfWholeItems) {
  std::FILE* stream = Open();
  char records[3 * 200];
  EXPECT_EQ(fsread(records, 200, 3, stream), 2);
  EXPECT_TRUE(std::feof(stream));
  std::fclose(stream);
}

// fschsize cuts the file or extends it with zero bytes, as DOS's chsize, and leaves the stream's
// position where it was; a negative length is refused.
TEST_F(SharedFileTest, ChsizeCutsOrExtendsWithZerosAndKeepsThePosition) {
  std::FILE* stream = Open();
  ASSERT_EQ(std::fseek(stream, 100, SEEK_SET), 0);
  EXPECT_EQ(fschsize(stream, 300), 0);
  EXPECT_EQ(kivtest::ReadFile(file), kivtest::Bytes(256, 'a') + kivtest::Bytes(44, 'b'));
  EXPECT_EQ(fschsize(stream, 310), 0);
  EXPECT_EQ(kivtest::ReadFile(file), kivtest::Bytes(256, 'a') + kivtest::Bytes(44, 'b') + kivtest::Bytes(10, '\0'));
  EXPECT_EQ(std::ftell(stream), 100);
  errno = 0;
  EXPECT_EQ(fschsize(stream, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  std::fclose(stream);
}

}  // namespace
