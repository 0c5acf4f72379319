// Shared opening with retries and locked record transfers, against another process.
#include <kiv/sfiles.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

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
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "0", "256", "sleep", "2500", "unlock", "0", "256"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  std::size_t sleepsWhenReleaseSeen = 0;  // 0: the release was not seen during a sleep
  ScopedDelay delay([&](int sleeps) {
    ScopedDelay::SleepForReal(sleeps);
    if (sleepsWhenReleaseSeen == 0 && peer.HasReported()) sleepsWhenReleaseSeen = std::size_t(sleeps);
  });
  std::FILE* stream = Open();
  char record[256] = {};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fsread(record, 256, 1, stream), 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(std::string(record, 256), kivtest::Bytes(256, 'n'));
  const std::vector<unsigned>& sleeps = delay.sleeps();
  if (kivtest::FastHandOff()) {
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

// Only "1" turns the fast hand-off on; every wait that never succeeds sleeps a minute in all.
TEST_F(SharedFileTest, FastHandOffIsOnOnlyWhenItsSettingIs1) {
  const bool fastInThisRun = kivtest::FastHandOff();
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "0", "256", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  std::FILE* stream = Open();
  const struct {
    const char* setting;
    unsigned firstSleep, secondSleep;
    std::size_t sleeps;
  } cases[] = {{"", 1000, 1000, 60}, {"0", 1000, 1000, 60}, {"yes", 1000, 1000, 60}, {"1", 1, 2, 609}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("KIV_FAST_HANDOFF=") + c.setting);
    kivtest::SetEnvironment("KIV_FAST_HANDOFF", c.setting);
    ScopedDelay delay;
    char record[256];
    errno = 0;
    EXPECT_EQ(fsread(record, 256, 1, stream), 0);
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(delay.sleeps().size(), c.sleeps);
    EXPECT_EQ(delay.sleeps()[0], c.firstSleep);
    EXPECT_EQ(delay.sleeps()[1], c.secondSleep);
    EXPECT_TRUE(std::is_sorted(delay.sleeps().begin(), delay.sleeps().end() - 1));  // they only grow
    EXPECT_EQ(std::accumulate(delay.sleeps().begin(), delay.sleeps().end(), 0u), 60000u);
  }
  kivtest::SetEnvironment("KIV_FAST_HANDOFF", fastInThisRun ? "1" : "");
  std::fclose(stream);
  peer.Continue();
}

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
    EXPECT_EQ(delay.sleeps(), kivtest::FullWait(2));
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
    EXPECT_EQ(delay.sleeps(), kivtest::FullWait());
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
