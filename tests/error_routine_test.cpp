// Every fatal path of the toolkit under an error routine that throws, as a C++ program (or the
// Python module) points KivErrorRoutine at one: the call gives up all it held before the routine
// is called (no descriptor, lock or heap block of its own is left), and the toolkit goes on
// working after the error, start-up included. A leak grows with every run, while what the toolkit
// keeps for good (its open handles, the cause of the last refused open) is taken by the first: the
// second run leaves every descriptor and lock as it found them, and a thousand more leave the heap
// no larger than it settled (HeapGrowthOverRuns, resources.c).
#include <kiv/general.h>

#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <kiv/sfiles.h>

#include "board.h"
#include "resources.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Fails the next allocations of the toolkit's heap blocks, after `mallocsToPass` that pass; the
// test is linked with malloc wrapped, and only the toolkit calls malloc by that name.
int mallocsToPass = -1;  // -1: none fails

}  // namespace

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size) {
  if (mallocsToPass == 0) return nullptr;
  if (mallocsToPass > 0) --mallocsToPass;
  return __real_malloc(size);
}

namespace {

using kivboard::Board;

const uint32_t kFirstUserKey = 2654435761u;  // the board tool's key of user 1

// A disk that takes no byte past offset 100 of any file while this lives.
class FullDisk {
 public:
  FullDisk() {
    getrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit full = {100, previous_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &full);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit previous_;
};

void ChangeLevel() {
  const int16_t level = 50;
  KivChangeNODEDAT(offsetof(NODEDATA, NodeSecurityLevel), sizeof level, &level, nullptr);
}

struct Case {
  const char* message;
  bool startUp;                             // the call is start-up itself, on a toolkit not started
  std::function<void(const Board&)> breakBoard;  // what makes the call fail
  std::function<void()> call;
};

void Remove(const fs::path& path) { fs::remove_all(path); }
void Shorten(const fs::path& path, std::uintmax_t size) { fs::resize_file(path, size); }

const Case kCases[] = {
    // The configuration records: their stream, and a field change's held lock.
    {"Unable to open: SYSDAT2.DAT", false, [](const Board& b) { Remove(b.node / "SYSDAT2.DAT"); }, KivReadSYSDAT2DAT},
    {"Unable to open: SYSDAT1.DAT", false, [](const Board& b) { Remove(b.main / "SYSDAT1.DAT"); }, KivWriteSYSDAT1DAT},
    {"Unable to open: NODE.DAT", false, [](const Board& b) { Remove(b.node / "NODE.DAT"); }, ChangeLevel},
    {"Unable to open: DOORS.TMP", false, [](const Board&) {}, [] { KivReadDOORSTMP("NO-SUCH-DIRECTORY"); }},
    {"Unable to open: DOORS.TMP", false, [](const Board&) {}, [] { KivWriteDOORSTMP(std::string(100, 'D').c_str()); }},
    {"Disk read error: NODE.DAT", false, [](const Board& b) { Shorten(b.node / "NODE.DAT", 100); }, KivReadNODEDAT},
    {"Disk read error: NODE.DAT", false, [](const Board& b) { Shorten(b.node / "NODE.DAT", 100); }, ChangeLevel},
    {"Disk write error: NODE.DAT", false, [](const Board&) {},
     [] {
       const FullDisk full;
       KivWriteNODEDAT();
     }},
    {"Disk write error: NODE.DAT", false, [](const Board&) {},
     [] {
       const FullDisk full;
       ChangeLevel();
     }},
    {"Field outside the record: NODE.DAT", false, [](const Board&) {},
     [] { KivChangeNODEDAT(250, 10, &NodeData, nullptr); }},
    // The numbered files: their handles, the counters' held locks, the searches.
    {"Unable to open: MCONF.DAT", false, [](const Board& b) { Remove(b.main / "MWORK"); }, KivOpenMCONFDAT},
    {"Unable to open: FAREA.DAT", false, [](const Board& b) { Remove(b.main / "MWORK"); }, [] { KivReadFAREADAT(1); }},
    {"Unable to open: Conference PTR file", false, [](const Board& b) { Remove(b.main / "MWORK"); },
     [] { KivOpenMnnnnPTR(1); }},
    {"Unable to open: Conference TXT file", false, [](const Board& b) { Remove(b.main / "MWORK"); },
     [] { KivOpenMnnnnTXT(1); }},
    {"Unable to open: Conference IDX file", false, [](const Board& b) { Remove(b.main / "MWORK"); },
     [] { KivSearchMnnnnIDX(7); }},
    {"Disk read error: Conference IDX file", false, [](const Board&) {}, [] { KivReadMnnnnIDX(1); }},  // none yet
    {"Disk read error: USERS.DAT", false, [](const Board&) {}, [] { KivReadUSERSDAT(11); }},
    {"Disk write error: USERS.DAT", false, [](const Board&) {}, [] { KivWriteUSERSDAT(0); }},
    {"Disk read error: USERS.SUP", false, [](const Board& b) { Shorten(b.main / "MWORK" / "USERS.SUP", 0); },
     [] { KivAdjustWaitingMessages(kFirstUserKey, 1, 1); }},
    {"Disk write error: USERS.DAT", false, [](const Board&) {},
     [] {
       const FullDisk full;
       KivUpdateFromAndTo(kFirstUserKey, kFirstUserKey, 1);
     }},
    // Start-up, which gives back all it took.
    {"Unable to open: SYSDAT1.DAT", true, [](const Board& b) { Remove(b.main / "SYSDAT1.DAT"); }, KivInitialize},
    {"Unable to open: MCONF.DAT", true, [](const Board& b) { Remove(b.main / "MWORK"); }, KivInitialize},
    {"Unable to open: USERS.SUP", true,
     [](const Board& b) {
       Remove(b.main / "MWORK" / "USERS.SUP");
       fs::create_directory(b.main / "MWORK" / "USERS.SUP");
     },
     KivInitialize},
    {"Disk read error: USERS.IDX", true,
     [](const Board& b) { Shorten(b.main / "MWORK" / "USERS.IDX", 9 * sizeof(UserIndexEntry)); }, KivInitialize},
    {"Disk read error: ALIAS.IDX", true,
     [](const Board& b) { Shorten(b.main / "MWORK" / "ALIAS.IDX", 9 * sizeof(UserIndexEntry)); }, KivInitialize},
    {"Too many conferences and file areas for USERS.SUP", true,
     [](const Board& b) { Shorten(b.main / "MWORK" / "MCONF.DAT", 3277 * sizeof(MCONFDATA)); }, KivInitialize},
    {"Not enough memory!", true, [](const Board&) {},
     [] {
       mallocsToPass = 2;  // the supplemental arrays pass, the user index fails
       KivInitialize();
     }},
};

// The fixed message of the call under the throwing routine, kept without the heap.
struct Outcome {
  char message[128];
  std::size_t sleeps;
};

Outcome Fail(const Case& c) {
  Outcome outcome = {"", 0};
  const kivtest::ScopedDelay delay;
  try {
    c.call();
  } catch (const kivtest::FatalError& error) {
    std::snprintf(outcome.message, sizeof outcome.message, "%s", error.what());
  }
  mallocsToPass = -1;
  outcome.sleeps = delay.sleeps().size();
  return outcome;
}

void RunCase(const void* context) { Fail(*static_cast<const Case*>(context)); }

class ErrorRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override { kivtest::EndIfHung(60); }
  void TearDown() override {
    kivtest::ResetToolkit(kivtest::HeapBlocks::kFromStartUp);
    kivtest::EndIfHung(0);
  }
  // A fresh board, run from node 1's directory, with its main directory set and the toolkit
  // started on it unless `started` is false.
  void FreshBoard(bool started) {
    fs::current_path(dir.path());
    fs::remove_all(dir.path() / "BOARD");
    fs::remove_all(dir.path() / "NODE1");
    board = kivboard::MakeBoard(dir.path(), {});
    fs::current_path(board.node);
    KivReadSYSDAT2DAT();
    std::strcpy(Node1sMainDirectory, SysDat2Data.Node1sMainDirectory);
    if (started) KivInitialize();
  }
  kivtest::TempDir dir;
  const kivtest::ScopedCurrentDirectory returnAtTheEnd{fs::current_path()};
  Board board;
};

TEST_F(ErrorRoutineTest, EveryFatalPathReleasesWhatItHeldAndLeavesTheToolkitUsable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    kivtest::ResetToolkit(kivtest::HeapBlocks::kFromStartUp);
    FreshBoard(!c.startUp);
    c.breakBoard(board);
    const kivtest::ScopedThrowingErrorRoutine throwing;
    EXPECT_STREQ(Fail(c).message, c.message);
    const Resources before = HeldResources();
    const Outcome again = Fail(c);
    const Resources after = HeldResources();
    EXPECT_STREQ(again.message, c.message);
    EXPECT_EQ(again.sleeps, 0u);
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.locks, before.locks);
    EXPECT_EQ(HeapGrowthOverRuns(RunCase, &c), 0u);
    // Usable again, on a whole board: start-up runs once more, and a record moves.
    FreshBoard(false);
    if (c.startUp) {
      EXPECT_EQ(kivtest::FatalMessageOf(KivInitialize), "");
      EXPECT_EQ(NumberOfUsers, 10);
    }
    EXPECT_EQ(kivtest::FatalMessageOf(KivReadNODEDAT), "");
    const int16_t level = NodeData.NodeSecurityLevel;  // a packed field, read by value
    EXPECT_EQ(level, 10);
  }
}

}  // namespace
