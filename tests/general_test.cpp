// The fatal-error routine and the configuration records.
#include <kiv/general.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/sfiles.h>

#include "support.h"

namespace {

using kivtest::Bytes;
using kivtest::FatalMessageOf;
using kivtest::Peer;
using kivtest::ReadFile;
using kivtest::RunInChild;
using kivtest::ScopedDelay;
using kivtest::TempDir;
using kivtest::WriteFile;

TEST(DefaultErrorRoutine, PrintsTheFormattedMessageWithoutLineEndAndEndsWithStatusOne) {
  const auto result = RunInChild([] { KivErrorRoutine("%d%% of %s", 5, "USERS.DAT"); });
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.output, "5% of USERS.DAT");
}

TEST(DefaultErrorRoutine, CutsAMessageLongerThanItsBufferSafely) {
  const auto result = RunInChild([] { KivErrorRoutine("%s", std::string(5000, 'x').c_str()); });
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.output, std::string(1023, 'x'));
}

#ifndef _WIN32
// The line of cause on standard error follows the message of an open that the host refused, and
// no other; here it shares the child's output, after the message, which is flushed first.
TEST(DefaultErrorRoutine, NamesTheCauseOfARefusedOpenBeneathItsMessageOnly) {
  const struct Case {
    const char* what;
    void (*call)();
    std::string output;
  } cases[] = {
      {"a drive with no directory",
       [] {
         std::strcpy(Node1sMainDirectory, "Q:\\BBS");
         KivReadSYSDAT1DAT();
       },
       "Unable to open: SYSDAT1.DAT"
       "kiv: Q:\\BBS\\SYSDAT1.DAT: no directory stands for drive Q:; set KIV_DRIVE_Q to it\n"},
      {"another message after a refused open",
       [] {
         FatalMessageOf(KivReadNODEDAT);
         KivErrorRoutine("Main directory in SYSDAT2.DAT is longer than 80 characters");
       },
       "Main directory in SYSDAT2.DAT is longer than 80 characters"},
  };
  TempDir dir;
  const kivtest::ScopedCurrentDirectory empty(dir.path());
  for (const Case& c : cases) {
    const auto result = RunInChild([&] {
      kivtest::SetEnvironment("KIV_DRIVE_Q", "");
      dup2(STDOUT_FILENO, STDERR_FILENO);
      c.call();
    });
    EXPECT_EQ(result.exitStatus, 1) << c.what;
    EXPECT_EQ(result.output, c.output) << c.what;
  }
}
#endif

// A board directory of the test's own, with the node's files in the current directory.
class ConfigurationRecordTest : public ::testing::Test {
 protected:
  ConfigurationRecordTest() : inNode(dir.path()) {}
  void SetUp() override {
    IsShare = 1;
    std::memset(&NodeData, 0, sizeof NodeData);
    std::strcpy(Node1sMainDirectory, dir.path().string().c_str());
  }
  void TearDown() override {
    IsShare = 0;
    Node1sMainDirectory[0] = '\0';
  }
  TempDir dir;
  kivtest::ScopedCurrentDirectory inNode;
};

TEST_F(ConfigurationRecordTest, ReadsAndWritesTheFirstRecordOfEachFile) {
  std::filesystem::create_directory(dir.path() / "DOORDIR");
  for (const char* name : {"NODE.DAT", "SYSDAT1.DAT", "SYSDAT2.DAT", "DOORDIR/DOORS.TMP"}) {
    WriteFile(dir / name, Bytes(256, 'r') + "tail");
  }
  KivReadNODEDAT();
  KivReadSYSDAT1DAT();
  KivReadSYSDAT2DAT();
  KivReadDOORSTMP("DOORDIR");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&NodeData), 256), Bytes(256, 'r'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&SysDat1Data), 256), Bytes(256, 'r'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&SysDat2Data), 256), Bytes(256, 'r'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&DoorsTmpData), 256), Bytes(256, 'r'));
  std::memset(&NodeData, 'N', sizeof NodeData);
  std::memset(&SysDat1Data, '1', sizeof SysDat1Data);
  std::memset(&SysDat2Data, '2', sizeof SysDat2Data);
  std::memset(&DoorsTmpData, 'D', sizeof DoorsTmpData);
  KivWriteNODEDAT();
  KivWriteSYSDAT1DAT();
  KivWriteSYSDAT2DAT();
  KivWriteDOORSTMP("DOORDIR\\");  // a trailing backslash doubles it, which names the same file
  EXPECT_EQ(ReadFile(dir / "NODE.DAT"), Bytes(256, 'N') + "tail");
  EXPECT_EQ(ReadFile(dir / "SYSDAT1.DAT"), Bytes(256, '1') + "tail");
  EXPECT_EQ(ReadFile(dir / "SYSDAT2.DAT"), Bytes(256, '2') + "tail");
  EXPECT_EQ(ReadFile(dir / "DOORDIR/DOORS.TMP"), Bytes(256, 'D') + "tail");
}

TEST_F(ConfigurationRecordTest, RecordLayoutPutsTheLevelAtByte119AndAliasesAt157) {
  std::string node = Bytes(256, '\0');
  node[119] = '\x34';
  node[120] = '\x82';
  WriteFile(dir / "NODE.DAT", node);
  std::string system = Bytes(256, '\0');
  system[157] = '\x01';
  WriteFile(dir / "SYSDAT1.DAT", system);
  KivReadNODEDAT();
  KivReadSYSDAT1DAT();
  // Copied out first: a field of a packed record may lie at an odd address, where no reference
  // to it may bind.
  EXPECT_EQ(int16_t{NodeData.NodeSecurityLevel}, int16_t(0x8234));
  EXPECT_EQ(int16_t{SysDat1Data.AliasesEnabled}, 1);
}

TEST_F(ConfigurationRecordTest, WriteOfAShortFileMakesItOneRecordLong) {
  WriteFile(dir / "NODE.DAT", Bytes(100, 'o'));
  std::memset(&NodeData, 'N', sizeof NodeData);
  KivWriteNODEDAT();
  EXPECT_EQ(ReadFile(dir / "NODE.DAT"), Bytes(256, 'N'));
}

TEST_F(ConfigurationRecordTest, FileInOtherLetterCaseIsUsedAndNotDuplicated) {
  WriteFile(dir / "node.dat", Bytes(256, 'l'));
  KivReadNODEDAT();
  EXPECT_EQ(NodeData.InitializationString[0], 'l');
  KivWriteNODEDAT();
  // One file, still under its own name: the host's file system may ignore letter case itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(), "node.dat");
}

TEST_F(ConfigurationRecordTest, DriveLetterOfTheMainDirectoryIsMapped) {
#ifdef _WIN32
  GTEST_SKIP() << "drive letters are native on Windows: there is no mapping of them to test";
#endif
  WriteFile(dir / "SYSDAT1.DAT", Bytes(256, 'm'));
  kivtest::SetEnvironment("KIV_DRIVE_C", dir.path().string());
  std::strcpy(Node1sMainDirectory, "C:\\");
  KivReadSYSDAT1DAT();
  kivtest::SetEnvironment("KIV_DRIVE_C", "");
  EXPECT_EQ(SysDat1Data.Reserved1[0], 'm');
}

TEST_F(ConfigurationRecordTest, FailuresEndWithTheFileMessageAtOnce) {
  WriteFile(dir / "SHORT", Bytes(255, 's'));
  struct Case {
    const char* what;
    void (*call)();
    const char* message;
  } cases[] = {
      {"missing NODE.DAT", [] { KivReadNODEDAT(); }, "Unable to open: NODE.DAT"},
      {"missing NODE.DAT, write", [] { KivWriteNODEDAT(); }, "Unable to open: NODE.DAT"},
      {"missing SYSDAT2.DAT", [] { KivReadSYSDAT2DAT(); }, "Unable to open: SYSDAT2.DAT"},
      {"missing SYSDAT1.DAT", [] { KivWriteSYSDAT1DAT(); }, "Unable to open: SYSDAT1.DAT"},
      {"missing DOORS.TMP", [] { KivReadDOORSTMP("."); }, "Unable to open: DOORS.TMP"},
      {"missing directory", [] { KivReadDOORSTMP("NODIR"); }, "Unable to open: DOORS.TMP"},
      {"short NODE.DAT", [] {
         std::filesystem::rename("SHORT", "NODE.DAT");
         KivReadNODEDAT();
       }, "Disk read error: NODE.DAT"},
      {"main directory without NUL", [] {
         std::memset(Node1sMainDirectory, 'x', sizeof Node1sMainDirectory);
         KivReadSYSDAT1DAT();
       }, "Unable to open: SYSDAT1.DAT"},
  };
  ScopedDelay delay;
  for (const Case& c : cases) {
    EXPECT_EQ(FatalMessageOf(c.call), c.message) << c.what;
  }
  EXPECT_TRUE(delay.sleeps().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "SYSDAT2.DAT"));  // never created
  EXPECT_FALSE(std::filesystem::exists(dir / "DOORS.TMP"));
}

TEST_F(ConfigurationRecordTest, PathOfMoreThan81CharactersIsRefusedEvenWhereTheFileExists) {
  for (int length : {69, 70, 71, 72}) {
    const std::string directory(std::size_t(length), 'd');
    std::filesystem::create_directory(directory);
    WriteFile(directory + "/SYSDAT1.DAT", Bytes(256, 's'));
    WriteFile(directory + "/DOORS.TMP", Bytes(256, 't'));
    std::strcpy(Node1sMainDirectory, directory.c_str());
    const bool sysdat1Fits = length + 12 <= 81, doorsFits = length + 10 <= 81;
    EXPECT_EQ(FatalMessageOf(KivReadSYSDAT1DAT), sysdat1Fits ? "" : "Unable to open: SYSDAT1.DAT") << length;
    EXPECT_EQ(FatalMessageOf([&] { KivReadDOORSTMP(directory.c_str()); }),
              doorsFits ? "" : "Unable to open: DOORS.TMP")
        << length;
  }
}

TEST_F(ConfigurationRecordTest, DirectoryGivenEmptyNamesTheRoot) {
  if (std::filesystem::exists("/DOORS.TMP")) GTEST_SKIP() << "/DOORS.TMP exists on this machine";
  EXPECT_EQ(FatalMessageOf([] { KivReadDOORSTMP(""); }), "Unable to open: DOORS.TMP");
}

TEST_F(ConfigurationRecordTest, FailedWriteEndsWithTheWriteMessage) {
#ifdef _WIN32
  GTEST_SKIP() << "the full disk is a POSIX file-size limit, which Windows does not have";
#else
  WriteFile(dir / "NODE.DAT", "");
  const auto result = RunInChild([] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small = {100, 100};  // a full disk after 100 bytes
    setrlimit(RLIMIT_FSIZE, &small);
    KivWriteNODEDAT();
  });
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.output, "Disk write error: NODE.DAT");
#endif
}

// 256 bytes that differ from one another, so that a byte out of place shows.
std::string Pattern(char seed) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += char(seed + i * 7);
  return bytes;
}

TEST_F(ConfigurationRecordTest, ChangeOfAFieldKeepsEveryOtherByteUnderOneLockAndGivesWhatWasThere) {
  std::filesystem::create_directory(dir.path() / "DOORDIR");
  const struct Case {
    const char* file;
    std::function<void(std::size_t, std::size_t, const void*, void*)> change;
    const void* buffer;
    std::size_t offset, length;
  } cases[] = {
      {"NODE.DAT", KivChangeNODEDAT, &NodeData, offsetof(NODEDATA, NodeSecurityLevel), 2},
      {"SYSDAT1.DAT", KivChangeSYSDAT1DAT, &SysDat1Data, offsetof(SYSDAT1DATA, AliasesEnabled), 2},
      {"SYSDAT2.DAT", KivChangeSYSDAT2DAT, &SysDat2Data, 0, 81},
      {"DOORDIR/DOORS.TMP",
       [](std::size_t offset, std::size_t length, const void* value, void* previous) {
         KivChangeDOORSTMP("DOORDIR", offset, length, value, previous);
       },
       &DoorsTmpData, 250, 6},  // the record's last bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string before = Pattern('a');
    WriteFile(dir / c.file, before + "tail");
    const std::string value = Bytes(c.length, 'V');
    std::string previous = Bytes(c.length, '?');
    kivtest::ScopedLockRecorder locks([](int, long offset, long length) {
      return std::to_string(offset) + "+" + std::to_string(length);
    });
    c.change(c.offset, c.length, value.data(), previous.data());
    std::string expected = before;
    expected.replace(c.offset, c.length, value);
    EXPECT_EQ(ReadFile(dir / c.file), expected + "tail");
    EXPECT_EQ(std::string(static_cast<const char*>(c.buffer), 256), expected);
    EXPECT_EQ(previous, before.substr(c.offset, c.length));
    EXPECT_EQ(locks.locks(), std::vector<std::string>{"0+256"});  // one lock, from the read to the write
  }

  // A value taken from the buffer itself, and no previous bytes asked for.
  WriteFile(dir / "NODE.DAT", Pattern('b'));
  NodeData.NodeSecurityLevel = 0x0102;
  KivChangeNODEDAT(offsetof(NODEDATA, NodeSecurityLevel), 2, &NodeData.NodeSecurityLevel, nullptr);
  EXPECT_EQ(ReadFile(dir / "NODE.DAT"), Pattern('b').replace(119, 2, "\x02\x01"));
}

TEST_F(ConfigurationRecordTest, ChangeThatCannotBeMadeEndsWithItsMessageAndReleasesTheFile) {
  const int16_t level = 50;
  auto changeLevel = [&](std::size_t offset, std::size_t length) {
    return FatalMessageOf([&] { KivChangeNODEDAT(offset, length, &level, nullptr); });
  };
  // Any wait would be a lock left behind: it ends the change at once instead of hanging it.
  ScopedDelay delay([](int) { throw kivtest::FatalError("waited for a lock"); });
  EXPECT_EQ(changeLevel(119, 2), "Unable to open: NODE.DAT");
  // A field beyond the record is refused before the file is opened: there is none to open.
  for (const auto& [offset, length] : std::vector<std::pair<std::size_t, std::size_t>>{
           {255, 2}, {257, 0}, {0, 257}, {1, SIZE_MAX}}) {
    EXPECT_EQ(changeLevel(offset, length), "Field outside the record: NODE.DAT") << offset << "+" << length;
  }
  WriteFile(dir / "NODE.DAT", Bytes(255, 's'));
  EXPECT_EQ(changeLevel(119, 2), "Disk read error: NODE.DAT");
  EXPECT_EQ(ReadFile(dir / "NODE.DAT"), Bytes(255, 's'));  // nothing written
  // The failed change left no lock behind: the next one passes without a wait.
  WriteFile(dir / "NODE.DAT", Bytes(256, 's'));
  EXPECT_EQ(changeLevel(119, 2), "");
}

// The read and the change of a field both wait out, in silence, a lock of the record that another
// node keeps beyond a minute, and then do their work.
TEST_F(ConfigurationRecordTest, RecordLockedBeyondAMinuteIsWaitedOutInSilence) {
  const auto node = dir / "NODE.DAT";
  const struct {
    const char* name;
    std::function<bool()> work;  // true when the record was read or changed as it should be
  } cases[] = {
      {"read", [] {
         KivReadNODEDAT();
         return NodeData.InitializationString[0] == 'w';
       }},
      {"change", [&] {
         const int16_t level = 0x2020;
         KivChangeNODEDAT(offsetof(NODEDATA, NodeSecurityLevel), sizeof level, &level, nullptr);
         return ReadFile(node) == Bytes(256, 'w').replace(119, 2, "  ");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(node, Bytes(256, 'w'));
    Peer peer({"open", node, "r+b", std::to_string(KIV_SH_DENYNO), "lock", "255", "1", "wait", "unlock", "255", "1"});
    ASSERT_EQ(peer.ReadLine(), "open ok");
    ASSERT_EQ(peer.ReadLine(), "lock ok");
    const auto result = RunInChild([&] {
      ScopedDelay delay([&](int sleeps) {
        if (sleeps == 75) peer.Continue();  // in the second round of lock attempts, past a minute
        if (sleeps > 75) ScopedDelay::RealSleep(1);
      });
      const bool done = c.work();
      std::exit(done && delay.sleeps().size() >= 75 ? 0 : 3);
    });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "");
  }
}

// The record functions work on global buffers, one thread at a time: a second thread that calls
// one while the first is inside gets a fixed message, never a torn record. The first waits in
// KivReadNODEDAT for a lock that this process holds on another handle; at its first sleep a
// second thread reads the same record.
TEST_F(ConfigurationRecordTest, SecondThreadInsideTheRecordFunctionsIsAFatalError) {
  WriteFile(dir / "NODE.DAT", Bytes(256, 'r'));
  std::FILE* other = fsopen("NODE.DAT", "r+b", KIV_SH_DENYNO);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(fslock(other, 0, 256), 0);
  std::string second = "(not called)";
  {
    // After the second thread the lock goes, so that a second thread that waited as well, as it
    // must not, would end the test rather than hang it.
    const ScopedDelay delay([&](int sleeps) {
      if (sleeps == 1) std::thread([&] { second = FatalMessageOf(KivReadNODEDAT); }).join();
      fsunlock(other, 0, 256);
    });
    EXPECT_EQ(FatalMessageOf(KivReadNODEDAT), "");
    EXPECT_EQ(delay.sleeps().size(), 1u);
  }
  EXPECT_EQ(second, "Toolkit in use by another thread");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&NodeData), 256), Bytes(256, 'r'));
  // Once the first has left, another thread may come in.
  std::thread([&] { second = FatalMessageOf(KivReadNODEDAT); }).join();
  EXPECT_EQ(second, "");
  std::fclose(other);
}

}  // namespace
