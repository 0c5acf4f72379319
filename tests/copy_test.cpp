// The file copy: blocks, date and time, failures, sharing against another node, and a target
// that names the source itself.
//
// Each block's read and write holds a lock of exactly its bytes, so the locks that the copy takes
// are its transfers: a seam of the host layer records them (and lets a test act in the middle of
// a copy). The kernel's count of read and write system calls shows that each transfer is one call.
#include <kiv/general.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/sfiles.h>

#include "seams.h"
#include "support.h"

namespace {

using kivtest::Peer;
using kivtest::ReadFile;
using kivtest::ScopedDelay;
using kivtest::ScopedLockRecorder;
using kivtest::TempDir;
using kivtest::WriteFile;

constexpr long kBlock = 61440;
const std::string kDenyNone = std::to_string(KIV_SH_DENYNO);
// 2001-02-03 04:05:06 UTC and a fraction that only a full-precision stamp keeps: all of it on a
// POSIX host, all but the last two digits on Windows, which keeps 100-nanosecond steps.
constexpr kivtest::Stamp kSourceStamp = {981173106, 123456789};

std::string Pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = char((i * 7 + i / 251) % 256);
  return bytes;
}

void SetStamp(const std::string& path, kivtest::Stamp stamp) { ASSERT_TRUE(kivtest::SetModified(path, stamp)); }

bool HasStamp(const std::string& path, kivtest::Stamp stamp) {
  const std::int32_t step = kivtest::kStampStepNanoseconds;
  return kivtest::ModifiedOf(path) == kivtest::Stamp{stamp.seconds, stamp.nanoseconds / step * step};
}

// The read and write system calls that `call` makes, as the kernel counts them for this process,
// less those of the counting itself.
struct SystemCalls {
  long reads = 0, writes = 0;
};
#ifdef __linux__
SystemCalls CountedNow() {
  std::ifstream io("/proc/self/io");
  SystemCalls counted{-1, -1};
  std::string name;
  long value;
  while (io >> name >> value) {
    if (name == "syscr:") counted.reads = value;
    if (name == "syscw:") counted.writes = value;
  }
  return counted;
}
std::optional<SystemCalls> SystemCallsOf(const std::function<void()>& call) {
  CountedNow();  // a sanitizer's own probes on the first use of these types stay out of the count
  const SystemCalls first = CountedNow(), second = CountedNow();
  call();
  const SystemCalls third = CountedNow();
  EXPECT_NE(first.reads, -1) << "no /proc/self/io";
  return SystemCalls{(third.reads - second.reads) - (second.reads - first.reads),
                     (third.writes - second.writes) - (second.writes - first.writes)};
}
#else
// Only Linux counts a process's read and write calls where a test can read them: elsewhere the
// locks alone show the transfers.
std::optional<SystemCalls> SystemCallsOf(const std::function<void()>& call) {
  call();
  return std::nullopt;
}
#endif

// Describes a lock as "read OFFSET+LENGTH" on the file `source` and "write OFFSET+LENGTH" on
// any other.
ScopedLockRecorder::Describe ReadOrWrite(const std::string& source) {
  return [source](int handle, long offset, long length) {
    const char* kind = dos::NamesOpenFile(source.c_str(), handle) ? "read " : "write ";
    return kind + std::to_string(offset) + "+" + std::to_string(length);
  };
}

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override { IsShare = 1; }
  void TearDown() override { IsShare = 0; }
  void MakeSource(std::size_t length) {
    WriteFile(source, Pattern(length));
    SetStamp(source, kSourceStamp);
  }
  TempDir dir;
  std::string source = dir / "SOURCE.DAT";
  std::string target = dir / "TARGET.DAT";
};

TEST_F(CopyTest, CopiesEveryLengthInWholeBlocksAndOneLastBlockWithTheSourcesStamp) {
  const struct {
    std::size_t length;
    std::vector<long> blocks;
  } cases[] = {
      {0, {}}, {1, {1}}, {61440, {kBlock}}, {61441, {kBlock, 1}}, {122880, {kBlock, kBlock}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    MakeSource(c.length);
    std::vector<std::string> expected;
    long offset = 0;
    for (long block : c.blocks) {
      const std::string range = std::to_string(offset) + "+" + std::to_string(block);
      expected.insert(expected.end(), {"read " + range, "write " + range});
      offset += block;
    }
    ScopedLockRecorder recorder(ReadOrWrite(source));
    const auto calls = SystemCallsOf([&] { KivCopyFile(source.c_str(), target.c_str()); });
    EXPECT_EQ(recorder.locks(), expected);
    if (calls) {
      EXPECT_EQ(calls->reads, long(c.blocks.size()));
      EXPECT_EQ(calls->writes, long(c.blocks.size()));
    }
    EXPECT_EQ(ReadFile(target), Pattern(c.length));
    EXPECT_TRUE(HasStamp(target, kSourceStamp));
  }
}

TEST_F(CopyTest, MissingSourceCreatesNoTargetAndLeavesAnExistingOneAlone) {
  ScopedDelay delay;
  KivCopyFile(source.c_str(), target.c_str());
  EXPECT_FALSE(kivtest::fs::exists(target));
  WriteFile(target, "kept");
  SetStamp(target, kSourceStamp);
  KivCopyFile(source.c_str(), target.c_str());
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_TRUE(HasStamp(target, kSourceStamp));
  EXPECT_TRUE(delay.sleeps().empty());
}

// A source or a target that is no regular file: nothing is copied, nothing waited for, and an
// existing target stays as it was.
TEST_F(CopyTest, NamesThatAreNoRegularFileCopyNothingAndLeaveTheTargetAlone) {
  kivtest::EndIfHung(20);  // an open that waits for a FIFO's other end ends the test
  const std::string directory = dir / "DIRECTORY.DAT";
  kivtest::fs::create_directory(directory);
  ScopedDelay delay;
  WriteFile(target, "kept");
  KivCopyFile(directory.c_str(), target.c_str());
  EXPECT_EQ(ReadFile(target), "kept");
  MakeSource(10);
  KivCopyFile(source.c_str(), directory.c_str());
  EXPECT_TRUE(kivtest::fs::is_directory(directory));
#ifndef _WIN32
  const std::string fifo = dir / "FIFO.DAT";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  KivCopyFile(fifo.c_str(), target.c_str());
  EXPECT_EQ(ReadFile(target), "kept");
  KivCopyFile(source.c_str(), fifo.c_str());
  EXPECT_TRUE(kivtest::fs::is_fifo(fifo));
#endif
  EXPECT_EQ(ReadFile(source), Pattern(10));
  EXPECT_TRUE(delay.sleeps().empty());
  kivtest::EndIfHung(0);
}

// A stamp query that fails (and leaves whatever it left in the stamp): the copy is made, and keeps
// the time at which it was written rather than a stamp that was never read.
TEST_F(CopyTest, StampThatCannotBeReadIsNotSet) {
  MakeSource(100);
  const auto failing = [](int, dos::ftime* stamp) {
    *stamp = {0, 0};
    return -1;
  };
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  {
    const dos::seam::ScopedStampQuery stampQuery(failing);
    KivCopyFile(source.c_str(), target.c_str());
  }
  EXPECT_EQ(ReadFile(target), Pattern(100));
  const std::int64_t written = kivtest::ModifiedOf(target).seconds;
  EXPECT_GE(written, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
}

TEST_F(CopyTest, ReplacesAnExistingLongerTarget) {
  WriteFile(target, std::string(3 * kBlock, 'x'));
  MakeSource(kBlock + 1);
  KivCopyFile(source.c_str(), target.c_str());
  EXPECT_EQ(ReadFile(target), Pattern(kBlock + 1));
  EXPECT_TRUE(HasStamp(target, kSourceStamp));
}

// Another program changes the source's length once the copy has started, past its sharing mode
// (plain host calls, which deny-write cannot stop).
TEST_F(CopyTest, CopiesTheLengthTakenAtTheStart) {
  MakeSource(kBlock + 1);
  {
    ScopedLockRecorder grows(ReadOrWrite(source), [&](int locks) {
      if (locks == 1) std::ofstream(source, std::ios::binary | std::ios::app) << "more";
    });
    KivCopyFile(source.c_str(), target.c_str());
  }
  EXPECT_EQ(ReadFile(target), Pattern(kBlock + 1));
  EXPECT_TRUE(HasStamp(target, kSourceStamp));

#ifdef _WIN32
  GTEST_SKIP() << "the copy's deny-write on Windows refuses the other node's cut of the source";
#endif
  MakeSource(2 * kBlock);
  {
    ScopedLockRecorder shrinks(ReadOrWrite(source), [&](int locks) {
      if (locks == 1) kivtest::fs::resize_file(source, kBlock + 10);
    });
    KivCopyFile(source.c_str(), target.c_str());
  }
  // The second block cannot be read in full: the copy stops with the first, unstamped.
  EXPECT_EQ(ReadFile(target), Pattern(kBlock));
  EXPECT_FALSE(HasStamp(target, kSourceStamp));
}

TEST_F(CopyTest, TargetInAMissingDirectoryCreatesNothingAndClosesTheSource) {
  MakeSource(10);
  ScopedDelay delay;
  KivCopyFile(source.c_str(), (dir / "NODIR\\TARGET.DAT").c_str());
  EXPECT_FALSE(kivtest::fs::exists(dir / "NODIR"));
  EXPECT_TRUE(delay.sleeps().empty());
  // A deny-write handle left open on the source would refuse this writer.
  Peer writer({"open", source, "r+b", kDenyNone});
  EXPECT_EQ(writer.ReadLine(), "open ok");
}

TEST_F(CopyTest, OtherNodesMayReadButNotWriteEitherFileWhileTheCopyRuns) {
  MakeSource(2 * kBlock);
  Peer peer({"wait",
             "open", target, "r+b", kDenyNone,
             "open", target, "rb", kDenyNone, "close",
             "open", source, "rb", kDenyNone, "close",
             "fsopen", source, "r+b", kDenyNone, "close"});
  std::vector<std::string> duringCopy;
  ScopedLockRecorder recorder(ReadOrWrite(source), [&](int locks) {
    if (locks != 1) return;
    peer.Continue();
    for (int line = 0; line < 6; ++line) duringCopy.push_back(peer.ReadLine());
  });
  KivCopyFile(source.c_str(), target.c_str());
  EXPECT_EQ(duringCopy, (std::vector<std::string>{"open refused 13", "open ok", "closed", "open ok",
                                                  "closed", "retry"}));
  // The writer's retries go on until the copy has closed the source.
  std::string line;
  while ((line = peer.ReadLine()) == "retry") {
  }
  EXPECT_EQ(line, "open ok");
  EXPECT_EQ(peer.ReadLine(), "closed");
  EXPECT_EQ(ReadFile(target), Pattern(2 * kBlock));
}

std::string WithBackslashes(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

TEST_F(CopyTest, TargetThatNamesTheSourceItselfIsRefusedWithBothIntact) {
  MakeSource(kBlock + 1);
  kivtest::fs::create_hard_link(source, dir / "HARD.LNK");
  std::vector<std::string> names = {source, dir / "source.dat", dir / "HARD.LNK", WithBackslashes(source)};
#ifndef _WIN32
  // Windows has drive letters of its own, and under wine no symbolic links.
  kivtest::fs::create_symlink(source, dir / "SOFT.LNK");
  kivtest::SetEnvironment("KIV_DRIVE_K", dir.path().string());
  names.insert(names.end(), {dir / "SOFT.LNK", "K:\\SoUrCe.DaT"});
#endif
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ScopedDelay delay;
    ScopedLockRecorder recorder(ReadOrWrite(source));
    KivCopyFile(source.c_str(), name.c_str());
    EXPECT_TRUE(recorder.locks().empty());
    EXPECT_TRUE(delay.sleeps().empty());
    EXPECT_EQ(ReadFile(source), Pattern(kBlock + 1));
    EXPECT_TRUE(HasStamp(source, kSourceStamp));
  }
#ifndef _WIN32
  EXPECT_EQ(kivtest::fs::hard_link_count(source), 2u);  // wine keeps no count of links
  EXPECT_TRUE(kivtest::fs::is_symlink(dir / "SOFT.LNK"));
  kivtest::SetEnvironment("KIV_DRIVE_K", "");
#endif
}

}  // namespace
