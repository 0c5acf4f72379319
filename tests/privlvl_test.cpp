// The command end to end: the built privlvl run as a process from node 1's directory of a
// sample board.
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <linux/mount.h>  // not <sys/mount.h>, whose fsopen of the new mount interface meets ours
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board.h"
#include "privlvl_texts.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using kivtest::Bytes;
using kivtest::ChildResult;
using kivtest::ReadFile;
using kivtest::TempDir;
using kivtest::WriteFile;

using privlvltext::kBanner;
using privlvltext::kRejection;
using privlvltext::kUsage;
using privlvltext::Report;
using privlvltext::VersionText;

ChildResult RunPrivlvl(const fs::path& directory, const std::vector<std::string>& arguments,
                       const kivtest::Environment& environment = {}) {
  return kivtest::RunProgram(KIV_PRIVLVL_PATH, arguments, directory, environment);
}

std::string NodeRecord(int16_t level) {
  std::string record;
  for (int i = 0; i < 256; ++i) record += char(i * 13 + 5);
  record[119] = char(level & 0xFF);
  record[120] = char((level >> 8) & 0xFF);
  return record;
}

int16_t StoredLevel(const std::string& node) { return int16_t(uint8_t(node[119]) | uint8_t(node[120]) << 8); }

void WriteMainDirectory(const fs::path& sysdat2, const std::string& field) {
  std::string record = Bytes(256, '\0');
  std::memcpy(record.data(), field.data(), std::min<std::size_t>(field.size(), 81));
  WriteFile(sysdat2, record);
}

// Every path under `root`, so a run that leaves the tree as it was can be told apart.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

class PrivlvlTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }
  void Make(const kivboard::BoardSize& size) {
    fs::remove_all(dir.path() / "BOARD");
    fs::remove_all(dir.path() / "NODE1");
    board = kivboard::MakeBoard(dir.path(), size);
  }
  fs::path Node(const std::string& name) const { return board.node / name; }
  fs::path MWork(const std::string& name) const { return board.main / "MWORK" / name; }
  TempDir dir;
  kivboard::Board board;
};

TEST_F(PrivlvlTest, WithoutArgumentShowsTheBannerAndTheUsageAndTouchesNoFile) {
  fs::create_directory(dir.path() / "EMPTY");
  const auto result = RunPrivlvl(dir.path() / "EMPTY", {});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.output, kBanner + kUsage);
  EXPECT_TRUE(fs::is_empty(dir.path() / "EMPTY"));
}

TEST_F(PrivlvlTest, ArgumentIsADecimalNumberFrom0To999AsWrittenOrItIsRejected) {
  constexpr int kRejected = -100000;
  const std::string thousandDigits = "1" + std::string(999, '0');
  const struct Case {
    std::vector<std::string> arguments;
    int level;
  } cases[] = {
      // Accepted: white space before the number, either sign on zero, leading zeros in decimal.
      {{"0"}, 0}, {{"999"}, 999}, {{"+7"}, 7}, {{"-0"}, 0}, {{"-000"}, 0}, {{"010"}, 10}, {{" \t\n\v\f\r42"}, 42},
      {{std::string(1000, '0') + "999"}, 999}, {{"5", "6"}, 5}, {{"12", "abc"}, 12}, {{"5", "--help"}, 5},
      // Out of range, taken whole: no wrap modulo 65,536 or 2^32 brings a number back in.
      {{"1000"}, kRejected}, {{"-1"}, kRejected}, {{"-999"}, kRejected}, {{"65536"}, kRejected},
      {{"66535"}, kRejected}, {{"-64537"}, kRejected}, {{"65535"}, kRejected}, {{"32768"}, kRejected},
      {{"4294967306"}, kRejected}, {{thousandDigits}, kRejected}, {{"-" + thousandDigits}, kRejected},
      // Not a number as written.
      {{"abc"}, kRejected}, {{""}, kRejected}, {{"12abc"}, kRejected},
      {{"12 "}, kRejected}, {{"7\n"}, kRejected}, {{"+"}, kRejected}, {{"-"}, kRejected}, {{" "}, kRejected},
      {{"+-3"}, kRejected}, {{"0x10"}, kRejected}, {{"1e2"}, kRejected}, {{"5.0"}, kRejected},
  };
  fs::create_directory(dir.path() / "EMPTY");
  for (const Case& c : cases) {
    SCOPED_TRACE("argument \"" + c.arguments[0].substr(0, 40) + "\"");
    if (c.level == kRejected) {
      // Run where no board is: opening any file would show as a message.
      const auto result = RunPrivlvl(dir.path() / "EMPTY", c.arguments);
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_EQ(result.output, kBanner + kRejection);
      EXPECT_TRUE(fs::is_empty(dir.path() / "EMPTY"));
      continue;
    }
    WriteFile(Node("NODE.DAT"), NodeRecord(10));
    const auto result = RunPrivlvl(board.node, c.arguments);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, Report(10, c.level));
    EXPECT_EQ(StoredLevel(ReadFile(Node("NODE.DAT"))), c.level);
  }
}

TEST_F(PrivlvlTest, HelpAndVersionAreTheOnlyOptionsAndOpenNoFile) {
  const struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string output;
  } cases[] = {
      {{"--help"}, 0, kBanner + kUsage},
      {{"--help", "5"}, 0, kBanner + kUsage},
      {{"--version"}, 0, VersionText()},
      {{"--version", "--help"}, 0, VersionText()},
      // Any other word is a level, and so rejected.
      {{"-h"}, 1, kBanner + kRejection}, {{"-help"}, 1, kBanner + kRejection}, {{"--HELP"}, 1, kBanner + kRejection},
      {{"--help=1"}, 1, kBanner + kRejection}, {{" --help"}, 1, kBanner + kRejection},
      {{"--help "}, 1, kBanner + kRejection}, {{"-V"}, 1, kBanner + kRejection},
      {{"--versio"}, 1, kBanner + kRejection}, {{"--"}, 1, kBanner + kRejection},
  };
  // Run where no board is: opening any file would show as a message.
  fs::create_directory(dir.path() / "EMPTY");
  for (const Case& c : cases) {
    SCOPED_TRACE("first argument \"" + c.arguments[0] + "\"");
    const auto result = RunPrivlvl(dir.path() / "EMPTY", c.arguments);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.output, c.output);
    EXPECT_TRUE(fs::is_empty(dir.path() / "EMPTY"));
  }
}

TEST_F(PrivlvlTest, OnlyBytes119And120OfNodeDatChange) {
  const std::string before = NodeRecord(int16_t(0x1234)) + "bytes after the record";
  WriteFile(Node("NODE.DAT"), before);
  const auto result = RunPrivlvl(board.node, {"321"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, Report(0x1234, 321));
  std::string expected = before;
  expected[119] = char(321 & 0xFF);
  expected[120] = char(321 >> 8);
  EXPECT_EQ(ReadFile(Node("NODE.DAT")), expected);
}

TEST_F(PrivlvlTest, StoredLevelWithAllBitsSetIsReportedAsMinusOne) {
  WriteFile(Node("NODE.DAT"), NodeRecord(-1));
  const auto result = RunPrivlvl(board.node, {"20"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, Report(-1, 20));
}

TEST_F(PrivlvlTest, FailuresEndWithTheirMessageAndLeaveWhatStartUpMadeByThen) {
  const struct Case {
    const char* what;
    kivboard::BoardSize size;
    std::function<void(const kivboard::Board& b)> change;
    const char* message;
    std::vector<std::string> empty;   // in MWORK: made empty by the run
    std::vector<std::string> absent;  // under the board: still missing after the run
  } cases[] = {
      {"no SYSDAT2.DAT", {},
       [](const kivboard::Board& b) {
         fs::remove(b.node / "SYSDAT2.DAT");
         fs::remove(b.main / "MWORK" / "MCONF.DAT");
       },
       "Unable to open: SYSDAT2.DAT", {}, {"NODE1/SYSDAT2.DAT", "BOARD/MWORK/MCONF.DAT"}},
      {"main directory of 81 characters", {},
       [](const kivboard::Board& b) {
         WriteMainDirectory(b.node / "SYSDAT2.DAT", b.main.string() + std::string(81, '/'));
         fs::remove(b.main / "MWORK" / "MCONF.DAT");
       },
       "Main directory in SYSDAT2.DAT is longer than 80 characters", {}, {"BOARD/MWORK/MCONF.DAT"}},
      {"no SYSDAT1.DAT", {},
       [](const kivboard::Board& b) {
         fs::remove(b.main / "SYSDAT1.DAT");
         fs::remove(b.main / "MWORK" / "MCONF.DAT");
       },
       "Unable to open: SYSDAT1.DAT", {}, {"BOARD/SYSDAT1.DAT", "BOARD/MWORK/MCONF.DAT"}},
      {"no MWORK", {}, [](const kivboard::Board& b) { fs::remove_all(b.main / "MWORK"); }, "Unable to open: MCONF.DAT", {},
       {"BOARD/MWORK"}},
      {"no NODE.DAT", {},
       [](const kivboard::Board& b) {
         for (const char* name : {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP"}) fs::remove(b.main / "MWORK" / name);
         fs::remove(b.node / "NODE.DAT");
       },
       "Unable to open: NODE.DAT", {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP"}, {"NODE1/NODE.DAT"}},
      {"no USERS.IDX", {}, [](const kivboard::Board& b) { fs::remove(b.main / "MWORK" / "USERS.IDX"); }, "Disk read error: USERS.IDX",
       {"USERS.IDX"}, {}},
      {"USERS.IDX one entry short", {.users = 10},
       [](const kivboard::Board& b) { fs::resize_file(b.main / "MWORK" / "USERS.IDX", 9 * sizeof(UserIndexEntry)); },
       "Disk read error: USERS.IDX", {}, {}},
      {"aliases enabled and no ALIAS.IDX", {.aliases = true},
       [](const kivboard::Board& b) {
         fs::remove(b.main / "MWORK" / "ALIAS.IDX");
         fs::remove(b.main / "MWORK" / "USERS.SUP");
       },
       "Disk read error: ALIAS.IDX", {"ALIAS.IDX"}, {"BOARD/MWORK/USERS.SUP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.size);
    c.change(board);
    const std::string node = fs::exists(Node("NODE.DAT")) ? ReadFile(Node("NODE.DAT")) : "";
    const auto result = RunPrivlvl(board.node, {"50"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.output, kBanner + c.message);
    EXPECT_EQ(fs::exists(Node("NODE.DAT")) ? ReadFile(Node("NODE.DAT")) : "", node);
    for (const std::string& name : c.empty) EXPECT_EQ(fs::file_size(MWork(name)), 0u) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  }
}

TEST_F(PrivlvlTest, AliasIndexIsNotOpenedWhenAliasesAreDisabled) {
  Make({.aliases = false});
  const auto result = RunPrivlvl(board.node, {"30"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, Report(10, 30));
  EXPECT_FALSE(fs::exists(MWork("ALIAS.IDX")));
}

TEST_F(PrivlvlTest, BoardWithLowerCaseNamesIsUsedAsItStands) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) paths.push_back(entry.path());
  std::sort(paths.rbegin(), paths.rend());  // the files of a directory before the directory
  for (const fs::path& path : paths) {
    std::string name = path.filename().string();
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    fs::rename(path, path.parent_path() / name);
  }
  const auto before = Tree(dir.path());
  const auto result = RunPrivlvl(dir.path() / "node1", {"77"});  // SYSDAT2.DAT still names ...\BOARD
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, Report(10, 77));
  EXPECT_EQ(Tree(dir.path()), before);
  EXPECT_EQ(StoredLevel(ReadFile(dir / "node1/node.dat")), 77);
}

TEST_F(PrivlvlTest, MainDirectoryWithADriveLetterAndBackslashes) {
#ifdef _WIN32
  GTEST_SKIP() << "drive letters are native on Windows: there is no mapping of them to test";
#endif
  WriteMainDirectory(Node("SYSDAT2.DAT"), "C:\\" + dir.path().filename().string() + "\\BOARD");
  const auto result =
      RunPrivlvl(board.node, {"88"}, {{"KIV_DRIVE_C", dir.path().parent_path().string()}});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, Report(10, 88));
}

TEST_F(PrivlvlTest, NodeRecordLockedByAnotherNodeIsWaitedOutInSilence) {
  kivtest::Peer peer({"open", Node("NODE.DAT").string(), "r+b", std::to_string(KIV_SH_DENYNO), "lock", "0", "256",
                      "sleep", "2500", "unlock", "0", "256"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  const auto start = std::chrono::steady_clock::now();
  const auto result = RunPrivlvl(board.node, {"99"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, Report(10, 99));
  EXPECT_GE(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(StoredLevel(ReadFile(Node("NODE.DAT"))), 99);
}

// Another node keeps a counter of its own in bytes 0 to 3 of NODE.DAT current, each change a read
// and a write of the whole record under its lock, while privlvl runs again and again.
TEST_F(PrivlvlTest, AnotherNodesChangesToTheRecordMeanwhileAreKept) {
#ifdef _WIN32
  constexpr int kRuns = 50;  // a process takes tens of milliseconds to start here
#else
  constexpr int kRuns = 200;
#endif
  const std::string before = NodeRecord(10) + "bytes after the record";
  WriteFile(Node("NODE.DAT"), before);
  // A pause of a millisecond after each change leaves privlvl the record unlocked nearly all the
  // time, so that few of its runs wait the second of a lock attempt.
  kivtest::Peer peer({"open", Node("NODE.DAT").string(), "r+b", std::to_string(KIV_SH_DENYNO), "increment", "256", "0",
                      "1000"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  int level = 10;
  for (int run = 0; run < kRuns; ++run) {
    const int previous = level;
    level = (run * 337 + 1) % 1000;
    const auto result = RunPrivlvl(board.node, {std::to_string(level)});
    ASSERT_EQ(result.exitStatus, 0) << "run " << run;
    ASSERT_EQ(result.output, Report(previous, level)) << "run " << run;
  }
  peer.Continue();
  const std::string said = peer.ReadLine();
  ASSERT_EQ(said.rfind("incremented ", 0), 0u) << said;
  const std::uint32_t changes = std::uint32_t(std::stoul(said.substr(std::strlen("incremented "))));
  EXPECT_GT(changes, 0u);

  const std::string after = ReadFile(Node("NODE.DAT"));
  std::uint32_t counterBefore = 0, counterAfter = 0;
  std::memcpy(&counterBefore, before.data(), sizeof counterBefore);
  std::memcpy(&counterAfter, after.data(), sizeof counterAfter);
  EXPECT_EQ(counterAfter - counterBefore, changes) << "the peer's changes that the file keeps";
  std::string expected = before;
  std::memcpy(expected.data(), &counterAfter, sizeof counterAfter);
  expected[119] = char(level & 0xFF);
  expected[120] = char(level >> 8);
  EXPECT_EQ(after, expected);
}

// A standard output that takes nothing ends the run at the banner, before any file is opened; a
// report that cannot be written after the change gives a status of its own, 2.
TEST_F(PrivlvlTest, TextThatCannotBeWrittenIsAnError) {
#ifdef _WIN32
  GTEST_SKIP() << "the cases are POSIX shell redirections";
#endif
  fs::remove(MWork("MCONF.DAT"));  // start-up would create it again
  const std::string node = ReadFile(Node("NODE.DAT"));
  for (const char* argument : {"50", "--help", "--version"}) {
    for (const char* redirection : {"> /dev/full", ">&-"}) {
      SCOPED_TRACE(std::string(argument) + " " + redirection);
      const auto result = kivtest::RunProgram(
          "/bin/sh", {"-c", std::string("exec \"$0\" \"$@\" ") + redirection, KIV_PRIVLVL_PATH, argument}, board.node);
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_EQ(ReadFile(Node("NODE.DAT")), node);
      EXPECT_FALSE(fs::exists(MWork("MCONF.DAT")));
    }
  }

  // A file that may grow to 64 KiB and no further, filled so that the banner ends exactly there:
  // the report fails with EFBIG (its signal ignored, as a shell's trap leaves it to programs).
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string filler = Bytes(kLimit - kBanner.size(), 'x');
  WriteFile(dir.path() / "OUTPUT", filler);
  const auto result = kivtest::RunProgram(
      "/bin/sh", {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(kLimit / 512) + "; exec \"$0\" \"$@\" >> ../OUTPUT",
                  KIV_PRIVLVL_PATH, "50"},
      board.node);
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(ReadFile(dir.path() / "OUTPUT"), filler + kBanner);
  EXPECT_EQ(StoredLevel(ReadFile(Node("NODE.DAT"))), 50);
}

#ifndef _WIN32
// A routine of a program's own that prints the message with the errno that it finds.
[[noreturn]] void PrintMessageAndErrno(const char* format, ...) {
  std::printf("%s (errno %d)", format, errno);
  std::fflush(stdout);
  _exit(1);
}

// A write beyond the limit on the size of a file (ulimit -f 0): privlvl ignores SIGXFSZ, so that
// the write fails and ends the run as any write that cannot pass, with its cause on standard
// error, and NODE.DAT as it was. A program of its own that ignores the signal finds the cause in
// errno when its routine is called.
TEST_F(PrivlvlTest, WriteBeyondTheFileSizeLimitEndsWithTheWriteMessageAndItsCause) {
  const std::string node = ReadFile(Node("NODE.DAT"));
  const auto result =
      kivtest::RunProgram("/bin/sh", {"-c", "ulimit -f 0 && exec \"$0\" 44 2>&1", KIV_PRIVLVL_PATH}, board.node);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.output, kBanner + "Disk write error: NODE.DAT" +
                               "kiv: NODE.DAT: File too large; the limit on the size of the files that it writes "
                               "(ulimit -f) must allow the file's length\n");
  EXPECT_EQ(ReadFile(Node("NODE.DAT")), node);

  const auto toolkit = kivtest::RunInChild([&] {
    const rlimit nothing = {0, 0};
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &nothing) != 0 ||
        chdir(board.node.c_str()) != 0) {
      _exit(2);
    }
    KivErrorRoutine = PrintMessageAndErrno;
    KivReadSYSDAT2DAT();
    std::strcpy(Node1sMainDirectory, SysDat2Data.Node1sMainDirectory);
    KivInitialize();
    const int16_t level = 44;
    KivChangeNODEDAT(offsetof(NODEDATA, NodeSecurityLevel), sizeof level, &level, nullptr);
    _exit(0);
  });
  EXPECT_EQ(toolkit.exitStatus, 1);
  EXPECT_EQ(toolkit.output, "Disk write error: NODE.DAT (errno " + std::to_string(EFBIG) + ")");
  EXPECT_EQ(ReadFile(Node("NODE.DAT")), node);
}
#endif

// Names on the board that are no regular file: the open's own message, at once, and no wait.
TEST_F(PrivlvlTest, NamesThatAreNoRegularFileCannotBeOpenedAndAreNotWaitedFor) {
  kivtest::EndIfHung(60);  // a run that waits for a FIFO's other end ends the test
  struct Case {
    const char* what;
    std::function<void(const kivboard::Board& b)> make;
    const char* message;
  };
  std::vector<Case> cases = {
      {"NODE.DAT a directory", [](const kivboard::Board& b) { fs::create_directory(b.node / "NODE.DAT"); },
       "Unable to open: NODE.DAT"},
      {"USERS.IDX a directory",
       [](const kivboard::Board& b) { fs::create_directory(b.main / "MWORK" / "USERS.IDX"); },
       "Unable to open: USERS.IDX"},
#ifndef _WIN32
      {"SYSDAT2.DAT a FIFO",
       [](const kivboard::Board& b) { ASSERT_EQ(mkfifo((b.node / "SYSDAT2.DAT").c_str(), 0666), 0); },
       "Unable to open: SYSDAT2.DAT"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make({});
    const std::string name = std::string(c.message).substr(std::strlen("Unable to open: "));
    fs::remove(name == "USERS.IDX" ? MWork(name) : Node(name));
    c.make(board);
    const auto start = std::chrono::steady_clock::now();
    const auto result = RunPrivlvl(board.node, {"50"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.output, kBanner + c.message);
  }
  kivtest::EndIfHung(0);
}

#ifndef _WIN32
// The bytes of every regular file under `root` but NODE.DAT, by path.
std::map<std::string, std::string> BoardBytes(const fs::path& root) {
  std::map<std::string, std::string> bytes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() != "NODE.DAT") bytes[entry.path()] = ReadFile(entry.path());
  }
  return bytes;
}

// Started with standard descriptors closed, as cron or a service manager may start it: the run
// ends as it would otherwise (at the banner when standard output is closed, for nobody would
// learn what it did), and no byte of the board changes for it.
TEST_F(PrivlvlTest, ClosedStandardDescriptorsChangeNoByteOfTheBoard) {
  const struct Case {
    const char* closed;
    bool outputClosed;
    bool shortIndex;  // a start-up that fails with "Disk read error: USERS.IDX"
  } cases[] = {{">&-", true, false},      {"<&- >&-", true, false},      {"2>&-", false, false},
               {"<&-", false, false},     {"<&- 2>&-", false, false},    {"<&- >&- 2>&-", true, false},
               {"<&- 2>&-", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed + std::string(c.shortIndex ? ", USERS.IDX short" : ""));
    Make({});
    if (c.shortIndex) fs::resize_file(MWork("USERS.IDX"), 9 * sizeof(UserIndexEntry));
    const auto before = BoardBytes(dir.path());
    const auto result =
        kivtest::RunProgram("/bin/sh", {"-c", std::string("exec \"$0\" 51 ") + c.closed, KIV_PRIVLVL_PATH}, board.node);
    const bool changes = !c.shortIndex && !c.outputClosed;
    EXPECT_EQ(result.exitStatus, changes ? 0 : 1);
    EXPECT_TRUE(BoardBytes(dir.path()) == before) << "a board file changed";
    EXPECT_EQ(StoredLevel(ReadFile(Node("NODE.DAT"))), changes ? 51 : 10);
  }
}

// Causes of a refused open that no other node can lift: each run ends at once, with the fixed
// message on standard output as ever and one line on standard error that names the host file,
// the cause and what to do. Each cause is set up in a child process of its own, which runs
// privlvl, and again the same steps through the toolkit with the delay seam ending it at the
// first sleep. A run that waited the minute that another node's refusal is given would end the
// test by its timer.
class LastingCauseTest : public PrivlvlTest {
 protected:
  static constexpr int kCannotSetUp = 77;
  static constexpr int kSlept = 3;
  struct Run {
    int exitStatus;
    std::string output, errors;
  };

  void SetUp() override {
    PrivlvlTest::SetUp();
    kivtest::EndIfHung(20);
  }
  void TearDown() override { kivtest::EndIfHung(0); }

  // Sets up a cause in the child that runs a case, and gives what the child lacks for it (the
  // reason of the skip), or nothing once the cause is there.
  using Enter = std::function<std::string()>;

  // Runs `body` in a child that has entered the cause, standard error into a file of the test's;
  // a child that cannot enter it writes what it lacks there instead.
  Run InChild(const Enter& enter, const std::function<void()>& body) {
    const fs::path errorsFile = dir.path() / "errors";
    const int errors = open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const auto result = kivtest::RunInChild([&] {
      if (const std::string missing = enter(); !missing.empty()) {
        (void)!write(errors, missing.data(), missing.size());
        _exit(kCannotSetUp);
      }
      dup2(errors, STDERR_FILENO);
      body();
    });
    close(errors);
    return {result.exitStatus, result.output, ReadFile(errorsFile)};
  }

  // privlvl 50, and the same steps through the toolkit, in the cause that `enter` sets up; skipped
  // with what the child lacks where it cannot.
  void ExpectEndsAtOnce(const Enter& enter, const kivtest::Environment& environment, const std::string& message,
                        const std::string& line) {
    const auto withEnvironment = [&] {
      for (const auto& [name, value] : environment) kivtest::SetEnvironment(name, value);
      ASSERT_EQ(chdir(board.node.c_str()), 0);
    };
    // privlvl from the test's own directory, which every user that a case runs as may reach: the
    // build's directory may lie under one that only its owner may enter.
    const std::string program = (dir.path() / "privlvl").string();
    fs::copy_file(KIV_PRIVLVL_PATH, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    const Run command = InChild(enter, [&] {
      withEnvironment();
      execl(program.c_str(), program.c_str(), "50", static_cast<char*>(nullptr));
      _exit(127);
    });
    if (command.exitStatus == kCannotSetUp) GTEST_SKIP() << "the cause needs " << command.errors;
    EXPECT_EQ(command.exitStatus, 1);
    EXPECT_EQ(command.output, kBanner + message);
    EXPECT_EQ(command.errors, line);
    const Run toolkit = InChild(enter, [&] {
      withEnvironment();
      const kivtest::ScopedDelay delay([](int) { _exit(kSlept); });
      KivReadSYSDAT2DAT();
      std::strcpy(Node1sMainDirectory, SysDat2Data.Node1sMainDirectory);
      KivInitialize();
      const int16_t level = 50;
      KivChangeNODEDAT(offsetof(NODEDATA, NodeSecurityLevel), sizeof level, &level, nullptr);
    });
    EXPECT_EQ(toolkit.exitStatus, 1) << "a status of " << kSlept << " is a wait";
    EXPECT_EQ(toolkit.output, message);
    EXPECT_EQ(toolkit.errors, line);
  }
};

// As nobody when the tests run as root, who may write anything.
std::string AsOrdinaryUser() {
  if (geteuid() != 0) return {};
  const passwd* nobody = getpwnam("nobody");
  const bool asNobody =
      nobody != nullptr && setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
  return asNobody ? std::string() : "a user nobody to run as";
}

TEST_F(LastingCauseTest, NodeDatThatTheUserMayNotWrite) {
  fs::permissions(dir.path(), fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : fs::perms::all & ~fs::perms::owner_exec &
                                                                              ~fs::perms::group_exec & ~fs::perms::others_exec);
  }
  fs::permissions(Node("NODE.DAT"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ExpectEndsAtOnce(AsOrdinaryUser, {}, "Unable to open: NODE.DAT",
                   "kiv: " + Node("NODE.DAT").string() +
                       ": Permission denied; the user who runs it needs permission to read and write the file\n");
}

TEST_F(LastingCauseTest, NameTooLongForTheHostThroughADrive) {
  fs::remove_all(board.main);
  fs::remove_all(board.node);
  board = kivboard::MakeBoard(dir.path(), {}, {.mainDirectory = "C:\\BOARD", .leftOut = {}});
  const std::string drive = (dir.path() / std::string(300, 'a')).string();
  ExpectEndsAtOnce([] { return std::string(); }, {{"KIV_DRIVE_C", drive}}, "Unable to open: SYSDAT1.DAT",
                   "kiv: " + drive +
                       "/BOARD/SYSDAT1.DAT: File name too long; check KIV_DRIVE_C and the main "
                       "directory in SYSDAT2.DAT\n");
}

// A main directory that holds a terminal's commands (a title change, a colour) and a byte that
// is no UTF-8 text: the line on standard error shows them escaped, never as they stand.
TEST_F(LastingCauseTest, BytesOfTheMainDirectoryAreShownEscaped) {
  const std::string commands = "\x1b]0;owned\x07\x1b[31m\xff";
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[31m\\xff";
  const struct Case {
    std::string mainDirectory, line;
  } cases[] = {
      {dir.path().string() + "/" + commands, "kiv: " + dir.path().string() + "/" + shown +
                                                 "/SYSDAT1.DAT: No such file or directory; check the main directory in "
                                                 "SYSDAT2.DAT\n"},
      {"C:\\" + commands, "kiv: C:\\" + shown + "\\SYSDAT1.DAT: no directory stands for drive C:; set KIV_DRIVE_C to it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteMainDirectory(Node("SYSDAT2.DAT"), c.mainDirectory);
    ExpectEndsAtOnce([] { return std::string(); }, {}, "Unable to open: SYSDAT1.DAT", c.line);
  }
}

TEST_F(LastingCauseTest, ReadOnlyFileSystem) {
  // A read-only bind mount of the board in a mount namespace of the child's own, as root.
  const std::string root = dir.path().string();
  const auto mount = [](const char* source, const char* target, unsigned long flags) {
    return syscall(SYS_mount, source, target, nullptr, flags, nullptr) == 0;
  };
  // What is missing, where a step fails: the mounts of "/" are made private first, so that the
  // bind mount stays in the namespace; in a chroot "/" is no mount point, and that step fails.
  const auto readOnly = [&]() -> std::string {
    const auto lacking = [](const char* what) {
      const int error = errno;
      return what + std::string(": ") + std::strerror(error);
    };
    if (geteuid() != 0) return "root, for a mount namespace of its own";
    if (unshare(CLONE_NEWNS) != 0) return lacking("a mount namespace of its own (unshare)");
    if (!mount(nullptr, "/", MS_REC | MS_PRIVATE)) {
      return lacking(
          "a mount namespace of its own, whose \"/\" is a mount point that can be made private "
          "(not so in a chroot)");
    }
    if (!mount(root.c_str(), root.c_str(), MS_BIND | MS_REC) ||
        !mount(nullptr, root.c_str(), MS_REMOUNT | MS_BIND | MS_RDONLY)) {
      return lacking("a read-only bind mount of the test's directory");
    }
    return {};
  };
  ExpectEndsAtOnce(readOnly, {}, "Unable to open: SYSDAT2.DAT",
                   "kiv: " + Node("SYSDAT2.DAT").string() +
                       ": Read-only file system; the board's files must be on a file system that may be written\n");
}
#endif

}  // namespace
