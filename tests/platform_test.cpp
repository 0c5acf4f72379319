// The host layer: DOS paths, sharing modes between processes, per-handle locks, stamps.
#include <cerrno>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "dos.h"
#include "support.h"

namespace {

using kivtest::Peer;
using kivtest::TempDir;

class HostPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "Board" / "mwork");
    kivtest::WriteFile(dir / "Board/mwork/users.dat", "");
    kivtest::WriteFile(dir / "Board/NODE.DAT", "");
    kivtest::SetEnvironment("KIV_DRIVE_Q", dir.path().string());
    kivtest::SetEnvironment("KIV_DRIVE_R", "");
  }
  void TearDown() override { kivtest::SetEnvironment("KIV_DRIVE_Q", ""); }
  TempDir dir;
};

TEST_F(HostPathTest, TranslatesSeparatorsDrivesAndLetterCase) {
#ifdef _WIN32
  GTEST_SKIP() << "DOS paths are native on Windows: nothing is translated";
#endif
  const std::string root = dir.path().string();
  struct Case {
    std::string dosPath, hostPath;
  } cases[] = {
      {root + "\\Board\\NODE.DAT", root + "/Board/NODE.DAT"},
      {root + "/Board/NODE.DAT", root + "/Board/NODE.DAT"},
      {root + "\\BOARD\\MWORK\\USERS.DAT", root + "/Board/mwork/users.dat"},
      {root + "\\board\\node.dat", root + "/Board/NODE.DAT"},
      {root + "\\Board\\\\NODE.DAT", root + "/Board/NODE.DAT"},
      {"Q:\\BOARD\\MWORK\\USERS.DAT", root + "/Board/mwork/users.dat"},
      {"q:\\board\\node.dat", root + "/Board/NODE.DAT"},
      {"Q:BOARD\\NODE.DAT", root + "/Board/NODE.DAT"},
      {"Q:\\BOARD\\MWORK\\NEW.DAT", root + "/Board/mwork/NEW.DAT"},      // created as written
      {"Q:\\BOARD\\NOSUCH\\USERS.DAT", root + "/Board/NOSUCH/USERS.DAT"},  // missing stays missing
      {"\\DOORS.TMP", "/DOORS.TMP"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos::HostPath(c.dosPath.c_str()).value_or("(none)"), c.hostPath) << c.dosPath;
  }
  EXPECT_FALSE(dos::HostPath("R:\\BOARD\\NODE.DAT").has_value());
}

TEST_F(HostPathTest, MissingFilesAndDirectoriesAreErrnoTwo) {
  const std::string root = dir.path().string();
  for (std::string path : {root + "\\Board\\MISSING.DAT", root + "\\NoDir\\NODE.DAT",
                           root + "\\Board\\NODE.DAT\\X", std::string("R:\\NODE.DAT")}) {
    errno = 0;
    EXPECT_EQ(dos::_fsopen(path.c_str(), "r+b", dos::SH_DENYNO), nullptr) << path;
    EXPECT_EQ(errno, 2) << path;
  }
}

TEST_F(HostPathTest, CreatesUnderTheNameAsWrittenAndFindsItAgain) {
  // On Windows the file system itself ignores letter case; the POSIX host looks names up so.
  const std::string path = dir.path().string() + "\\BOARD\\MWORK\\Mixed.Idx";
  std::FILE* created = dos::_fsopen(path.c_str(), "w+b", dos::SH_DENYNO);
  ASSERT_NE(created, nullptr);
  std::fclose(created);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Board/mwork/Mixed.Idx"));
  std::FILE* again = dos::_fsopen((dir.path().string() + "\\BOARD\\MWORK\\MIXED.IDX").c_str(), "w+b", dos::SH_DENYNO);
  ASSERT_NE(again, nullptr);
  std::fclose(again);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "Board/mwork"), {}), 2);
}

TEST_F(HostPathTest, ExclusiveCreateNeverEmptiesAFileThatIsThere) {
  const std::string existing = dir / "Board/NODE.DAT";
  kivtest::WriteFile(existing, "record");
  errno = 0;
  EXPECT_EQ(dos::_fsopen(existing.c_str(), "w+bx", dos::SH_DENYNO), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(kivtest::ReadFile(existing), "record");
  std::FILE* created = dos::_fsopen((dir / "Board/NEW.DAT").c_str(), "w+bx", dos::SH_DENYNO);
  ASSERT_NE(created, nullptr);
  std::fclose(created);
}

// One handle held by another process, one open tried here.
struct SharingCase {
  const char* heldMode;
  int heldShare;
  const char* mode;
  int share;
  bool admitted;
};
void PrintTo(const SharingCase& c, std::ostream* out) {
  *out << "held " << c.heldMode << "/" << std::hex << c.heldShare << ", open " << c.mode << "/" << c.share;
}

class SharingModeTest : public ::testing::TestWithParam<SharingCase> {};

TEST_P(SharingModeTest, OpenIsAdmittedOrRefusedAcrossProcesses) {
  const SharingCase& c = GetParam();
  TempDir dir;
  const std::string file = dir / "SHARED.DAT";
  kivtest::WriteFile(file, "content");
  Peer peer({"open", file, c.heldMode, std::to_string(c.heldShare), "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  const std::string before = kivtest::ReadFile(file);
  errno = 0;
  std::FILE* stream = dos::_fsopen(file.c_str(), c.mode, c.share);
  EXPECT_EQ(stream != nullptr, c.admitted);
  if (stream != nullptr) {
    std::fclose(stream);
  } else {
    EXPECT_NE(errno, 2);
    EXPECT_EQ(kivtest::ReadFile(file), before);  // a refused "wb" has not emptied the file
  }
  peer.Continue();
}

using dos::SH_DENYNO;
using dos::SH_DENYRD;
using dos::SH_DENYRW;
using dos::SH_DENYWR;
INSTANTIATE_TEST_SUITE_P(
    AllModes, SharingModeTest,
    ::testing::Values(SharingCase{"r+b", SH_DENYNO, "r+b", SH_DENYNO, true},
                      SharingCase{"r+b", SH_DENYWR, "rb", SH_DENYNO, true},
                      SharingCase{"r+b", SH_DENYWR, "r+b", SH_DENYNO, false},
                      SharingCase{"r+b", SH_DENYWR, "wb", SH_DENYNO, false},
                      SharingCase{"rb", SH_DENYNO, "rb", SH_DENYWR, true},
                      SharingCase{"r+b", SH_DENYNO, "rb", SH_DENYWR, false},
                      SharingCase{"rb", SH_DENYWR, "rb", SH_DENYWR, true},
                      SharingCase{"wb", SH_DENYWR, "rb", SH_DENYNO, true},
                      SharingCase{"wb", SH_DENYWR, "ab", SH_DENYNO, false},
                      SharingCase{"rb", SH_DENYRD, "rb", SH_DENYNO, false},
                      SharingCase{"wb", SH_DENYNO, "rb", SH_DENYRD, true},
                      SharingCase{"rb", SH_DENYNO, "wb", SH_DENYRD, false},
                      SharingCase{"rb", SH_DENYRW, "rb", SH_DENYNO, false},
                      SharingCase{"rb", SH_DENYNO, "rb", SH_DENYRW, false}));

TEST(SharingMarks, GoWithTheHandleThatMadeThem) {
  TempDir dir;
  const std::string file = dir / "SHARED.DAT";
  kivtest::WriteFile(file, "x");
  {
    Peer peer({"open", file, "r+b", std::to_string(SH_DENYWR), "wait", "close"});
    ASSERT_EQ(peer.ReadLine(), "open ok");
    EXPECT_EQ(dos::_fsopen(file.c_str(), "r+b", SH_DENYNO), nullptr);
    peer.Continue();
    ASSERT_EQ(peer.ReadLine(), "closed");
    std::FILE* stream = dos::_fsopen(file.c_str(), "r+b", SH_DENYNO);
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
  }
  // A refused open leaves no marks of its own behind.
  std::FILE* holder = dos::_fsopen(file.c_str(), "rb", SH_DENYWR);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(dos::_fsopen(file.c_str(), "r+b", SH_DENYRW), nullptr);
  std::fclose(holder);
  std::FILE* writer = dos::_fsopen(file.c_str(), "r+b", SH_DENYNO);
  ASSERT_NE(writer, nullptr);
  std::fclose(writer);
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { kivtest::WriteFile(file, kivtest::Bytes(1024, 'a')); }
  std::FILE* Open(const char* mode = "r+b") {
    std::FILE* stream = dos::_fsopen(file.c_str(), mode, SH_DENYNO);
    EXPECT_NE(stream, nullptr);
    return stream;
  }
  TempDir dir;
  std::string file = dir / "LOCKS.DAT";
};

TEST_F(LockTest, HandlesOfOneProcessExcludeEachOtherAndCloseKeepsTheOthersLocks) {
  std::FILE* first = Open();
  std::FILE* second = Open();
  std::FILE* third = Open();
  ASSERT_EQ(dos::lock(fileno(first), 0, 256), 0);
  errno = 0;
  EXPECT_NE(dos::lock(fileno(second), 0, 256), 0);
  EXPECT_EQ(errno, EACCES);
  std::fclose(second);
  std::fclose(third);
  Peer peer({"open", file, "r+b", std::to_string(SH_DENYNO), "lock", "0", "256"});
  EXPECT_EQ(peer.ReadLine(), "open ok");
  EXPECT_EQ(peer.ReadLine(), "lock busy");
  dos::unlock(fileno(first), 0, 256);
  std::fclose(first);
}

TEST_F(LockTest, OverlapInPartConflictsAndAdjacentRangesDoNot) {
  Peer peer({"open", file, "r+b", std::to_string(SH_DENYNO), "lock", "100", "100", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  std::FILE* stream = Open();
  struct {
    long offset, length;
    bool free;
  } cases[] = {{100, 100, false}, {150, 100, false}, {0, 101, false}, {199, 1, false},
               {0, 100, true},       {200, 50, true}};
  for (const auto& c : cases) {
    const bool locked = dos::lock(fileno(stream), c.offset, c.length) == 0;
    EXPECT_EQ(locked, c.free) << c.offset << "+" << c.length;
    if (locked) dos::unlock(fileno(stream), c.offset, c.length);
  }
  peer.Continue();
  std::fclose(stream);
}

TEST_F(LockTest, ReadOnlyHandleLocksExcludeWriters) {
  std::FILE* reader = Open("rb");
  ASSERT_EQ(dos::lock(fileno(reader), 0, 10), 0);
  Peer peer({"open", file, "r+b", std::to_string(SH_DENYNO), "lock", "5", "10"});
  EXPECT_EQ(peer.ReadLine(), "open ok");
  EXPECT_EQ(peer.ReadLine(), "lock busy");
  std::fclose(reader);
}

// A lock through a stream is shared only when the stream can only read, however its descriptor's
// number was used before: a writer that reuses the number of a closed reader locks exclusively.
TEST_F(LockTest, LockThroughAStreamIsSharedOnlyWhenTheStreamCanOnlyRead) {
#ifdef _WIN32
  GTEST_SKIP() << "every lock is exclusive on Windows";
#endif
  struct {
    const char* how;
    std::function<std::FILE*()> open;
    bool shared;
  } cases[] = {
      {"read-only", [&] { return Open("rb"); }, true},
      {"read-write", [&] { return Open("r+b"); }, false},
      {"read-write on the number of a closed reader",
       [&] {
         std::fclose(Open("rb"));
         return std::fopen(file.c_str(), "r+b");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::FILE* stream = c.open();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(dos::lock(stream, 0, 10), 0);
    Peer reader({"open", file, "rb", std::to_string(SH_DENYNO), "lock", "5", "10"});
    EXPECT_EQ(reader.ReadLine(), "open ok");
    EXPECT_EQ(reader.ReadLine(), c.shared ? "lock ok" : "lock busy");
    Peer writer({"open", file, "r+b", std::to_string(SH_DENYNO), "lock", "5", "10"});
    EXPECT_EQ(writer.ReadLine(), "open ok");
    EXPECT_EQ(writer.ReadLine(), "lock busy");
    std::fclose(stream);
  }
}

TEST_F(LockTest, LockHeldByAKilledProcessIsFreed) {
  Peer peer({"open", file, "r+b", std::to_string(SH_DENYNO), "lock", "0", "10", "sleep", "60000"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  std::FILE* stream = Open();
  EXPECT_NE(dos::lock(fileno(stream), 0, 10), 0);
  peer.Kill();
  EXPECT_EQ(dos::lock(fileno(stream), 0, 10), 0);
  std::fclose(stream);
}

TEST_F(LockTest, LengthLeavesThePositionAlone) {
  std::FILE* stream = Open();
  std::fseek(stream, 17, SEEK_SET);
  EXPECT_EQ(dos::filelength(fileno(stream)), 1024);
  EXPECT_EQ(std::ftell(stream), 17);
  std::fclose(stream);
}

TEST_F(LockTest, StampKeepsFullPrecisionThroughClose) {
  std::FILE* stream = Open();
  // The host keeps a time in steps of kStampStepNanoseconds: the last digits below one go.
  const dos::ftime stamp{1234567890, 123456789};
  const kivtest::Stamp kept{1234567890, 123456789 / kivtest::kStampStepNanoseconds * kivtest::kStampStepNanoseconds};
  EXPECT_EQ(dos::setftime(fileno(stream), &stamp), 0);
  dos::ftime read{};
  EXPECT_EQ(dos::getftime(fileno(stream), &read), 0);
  std::fclose(stream);
  EXPECT_EQ(kivtest::ModifiedOf(file), kept);
  EXPECT_EQ((kivtest::Stamp{read.seconds, read.nanoseconds}), kept);
}

TEST(ShareInstallationCheck, AnswersInstalledWhereTheHostGivesLocks) {
  dos::REGS in{}, out{};
  in.x.ax = 0x1000;
  dos::int86(0x2F, &in, &out);
  EXPECT_EQ(out.h.al, 0xFF);
}

}  // namespace
