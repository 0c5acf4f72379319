// Start-up of the toolkit and its exit handler, each run in a child process of its own, as a
// program runs them once.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using kivtest::Bytes;
using kivtest::Peer;
using kivtest::ReadFile;
using kivtest::RunInChild;
using kivtest::ScopedDelay;
using kivtest::TempDir;
using kivtest::WriteFile;

// An address differs from run to run, so the state line gives a word that a test can compare as
// text.
const char* SetOrNull(const void* pointer) { return pointer != nullptr ? "set" : "null"; }

// Whether the heap copy of an index holds the first NumberOfUsers entries of its file.
const char* IndexState(const UserIndexEntry* index, const fs::path& file) {
  // A null index is answered before the file is read, so the file may be absent.
  if (index == nullptr) return "null";
  const std::string bytes = ReadFile(file);
  // The count is widened before the multiplication, so the product is formed in std::size_t.
  const std::size_t length = sizeof(UserIndexEntry) * std::size_t(NumberOfUsers);
  // The size check comes first because memcmp would otherwise read past the end of a short file's
  // bytes. Bytes after the last counted entry are ignored, and with 0 users a block that is not
  // null compares equal.
  return bytes.size() >= length && std::memcmp(index, bytes.data(), length) == 0 ? "as in the file" : "wrong";
}

// What start-up leaves behind, as one line.
std::string StartUpState(const fs::path& mwork) {
  char line[512];
  // The two semicolons split the line into counts, blocks and streams. Tests that don't care about
  // the streams cut it at the second one, so a change to the punctuation breaks them.
  std::snprintf(line, sizeof line,
                "%d conferences, %d file areas, supplemental %d, %d users; UsersSupMessages %s, UsersSupFiles %s, "
                "UsersIndex %s, AliasIndex %s; MConfFile %s, FAreaFile %s, UsersFile %s, UsersSupFile %s",
                NumberOfMessageAreas, NumberOfFileAreas, SupplementalLength, NumberOfUsers, SetOrNull(UsersSupMessages),
                SetOrNull(UsersSupFiles), IndexState(UsersIndex, mwork / "USERS.IDX"),
                IndexState(AliasIndex, mwork / "ALIAS.IDX"), SetOrNull(MConfFile), SetOrNull(FAreaFile),
                SetOrNull(UsersFile), SetOrNull(UsersSupFile));
  return line;
}

// Builds a board in a temporary directory and starts the toolkit on it in a child. Make must come
// before StartUp and MWork, which take their paths from the board it stores.
class StartUpTest : public ::testing::Test {
 protected:
  void Make(const kivboard::BoardSize& size) { board = kivboard::MakeBoard(dir.path(), size); }
  fs::path MWork(const std::string& name) const { return board.main / "MWORK" / name; }
  // Start-up in a child: its exit status and the state it left, or its fatal message.
  kivtest::ChildResult StartUp(const std::function<void()>& before = [] {}) {
    const fs::path mwork = board.main / "MWORK";
    return RunInChild([&] {
      // The main directory is set before start-up runs, so that it works on the test's board.
      std::strcpy(Node1sMainDirectory, board.main.string().c_str());
      // The hook runs in the child just before start-up, so it can put a delay or an exit handler
      // in place first.
      before();
      KivInitialize();
      // Reached only if KivInitialize returns. When start-up ends the process instead, the output
      // holds its message and no state line.
      std::fputs(StartUpState(mwork).c_str(), stdout);
    });
  }
  TempDir dir;
  kivboard::Board board;
};

// The expected supplemental length is 10 for each conference and 2 for each file area: 4 * 10 + 3
// * 2 = 46.
TEST_F(StartUpTest, CountsTakesTheBlocksLoadsTheIndexesAndLeavesTheUserFilesOpen) {
  Make({.users = 10, .conferences = 4, .fileAreas = 3, .aliases = true});
  const auto result = StartUp();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output,
            "4 conferences, 3 file areas, supplemental 46, 10 users; UsersSupMessages set, UsersSupFiles set, "
            "UsersIndex as in the file, AliasIndex as in the file; MConfFile null, FAreaFile null, UsersFile set, "
            "UsersSupFile set");
}

TEST_F(StartUpTest, EmptyAndMissingFilesLeaveTheirBlocksNull) {
  struct Case {
    const char* what;
    kivboard::BoardSize size;
    // Alters the finished board before start-up sees it; null leaves the board as made.
    std::function<void(const fs::path& mwork)> change;
    // The state line up to, but without, its second semicolon.
    const char* state;
    std::vector<const char*> absent = {};  // files that start-up must not create
  } cases[] = {
      {"no conferences", {.users = 2, .conferences = 0, .fileAreas = 3}, nullptr,
       "0 conferences, 3 file areas, supplemental 6, 2 users; UsersSupMessages null, UsersSupFiles set, "
       "UsersIndex as in the file, AliasIndex as in the file"},
      {"no file areas", {.users = 2, .conferences = 4, .fileAreas = 0}, nullptr,
       "4 conferences, 0 file areas, supplemental 40, 2 users; UsersSupMessages set, UsersSupFiles null, "
       "UsersIndex as in the file, AliasIndex as in the file"},
      {"no users and no indexes", {.users = 0},
       [](const fs::path& mwork) {
         fs::remove(mwork / "USERS.IDX");
         fs::remove(mwork / "ALIAS.IDX");
       },
       "4 conferences, 3 file areas, supplemental 46, 0 users; UsersSupMessages set, UsersSupFiles set, "
       "UsersIndex null, AliasIndex null",
       {"USERS.IDX", "ALIAS.IDX"}},
      {"aliases disabled", {.users = 3, .aliases = false}, nullptr,
       "4 conferences, 3 file areas, supplemental 46, 3 users; UsersSupMessages set, UsersSupFiles set, "
       "UsersIndex as in the file, AliasIndex null",
       {"ALIAS.IDX"}},
      {"aliases disabled and ALIAS.IDX short", {.users = 3, .aliases = false},
       [](const fs::path& mwork) { WriteFile(mwork / "ALIAS.IDX", "x"); },
       "4 conferences, 3 file areas, supplemental 46, 3 users; UsersSupMessages set, UsersSupFiles set, "
       "UsersIndex as in the file, AliasIndex null"},
      {"USERS.IDX longer than the users", {.users = 3},
       [](const fs::path& mwork) { WriteFile(mwork / "USERS.IDX", ReadFile(mwork / "USERS.IDX") + Bytes(60, 'x')); },
       "4 conferences, 3 file areas, supplemental 46, 3 users; UsersSupMessages set, UsersSupFiles set, "
       "UsersIndex as in the file, AliasIndex as in the file"},
      {"four files missing", {.users = 3},
       [](const fs::path& mwork) {
         // With all four gone, each count is expected to be 0, and the check after start-up finds
         // the files there again, which means that start-up created them.
         for (const char* name : {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP"}) fs::remove(mwork / name);
       },
       "0 conferences, 0 file areas, supplemental 0, 0 users; UsersSupMessages null, UsersSupFiles null, "
       "UsersIndex null, AliasIndex null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh board, since an index left by the case before would spoil the check
    // for absent files.
    fs::remove_all(dir.path() / "BOARD");
    Make(c.size);
    if (c.change) c.change(board.main / "MWORK");
    const auto result = StartUp();
    EXPECT_EQ(result.exitStatus, 0);
    // The inner find gives the first semicolon and the outer one the second, so the part about the
    // streams is dropped.
    EXPECT_EQ(result.output.substr(0, result.output.find(';', result.output.find(';') + 1)), c.state);
#ifndef _WIN32  // a Windows child runs the test again on a board of its own: its files are not seen here
    for (const char* name : {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP"}) EXPECT_TRUE(fs::exists(MWork(name)));
#endif
    for (const char* name : c.absent) EXPECT_FALSE(fs::exists(MWork(name))) << name;
  }
}

// With 20000 users, an entry of 4 bytes already makes 80,000 bytes, more than a 16-bit length can
// hold.
TEST_F(StartUpTest, IndexBeyond64KBIsLoadedWhole) {
  Make({.users = 20000, .conferences = 1, .fileAreas = 1});
  const auto result = StartUp();
  EXPECT_EQ(result.exitStatus, 0);
  // Cutting at the space before MConfFile keeps the second semicolon, so the expected text ends
  // with one.
  EXPECT_EQ(result.output.substr(0, result.output.find(" MConfFile")),
            "1 conferences, 1 file areas, supplemental 12, 20000 users; UsersSupMessages set, UsersSupFiles set, "
            "UsersIndex as in the file, AliasIndex as in the file;");
}

TEST_F(StartUpTest, SupplementalRecordLongerThan32767BytesIsRefused) {
  struct Case {
    std::uintmax_t conferences, fileAreas;
    // At 10 bytes a conference and 2 a file area, 3276 and 3 give 32766, which fits, and one more
    // area gives 32768, which doesn't. The last case gives 393,204, which would wrap to -12 in 16
    // bits, so a check made after narrowing would miss it.
    bool fits;
  } cases[] = {{3276, 3, true}, {3276, 4, false}, {0, 16383, true}, {0, 16384, false}, {32767, 32767, false}};
  Make({.users = 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.conferences) + " conferences, " + std::to_string(c.fileAreas) + " file areas");
    // Both files are resized in each round, so one board serves all the cases. A conference takes
    // 256 bytes here and a file area 1280.
    fs::resize_file(MWork("MCONF.DAT"), c.conferences * 256);  // sparse: only the lengths count
    fs::resize_file(MWork("FAREA.DAT"), c.fileAreas * 1280);
    const auto result = StartUp();
    EXPECT_EQ(result.exitStatus, c.fits ? 0 : 1);
    if (!c.fits) {
      // The whole output is compared, so this also shows that no state line followed the message.
      EXPECT_EQ(result.output, "Too many conferences and file areas for USERS.SUP");
    }
  }
}

TEST_F(StartUpTest, IndexLockedBeyondItsAttemptsIsAReadErrorNotRetried) {
  Make({.users = 10});
  Peer peer({"open", MWork("USERS.IDX").string(), "r+b", std::to_string(KIV_SH_DENYNO), "lock", "54", "1", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  // Waiting for this reply makes sure that the lock is held before the child starts.
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  // The delay is static because a local one would be destroyed when the hook returns, before
  // start-up makes its attempts.
  const auto result = StartUp([] { static ScopedDelay delay; });
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.output, "Disk read error: USERS.IDX");
  // The peer keeps its lock until it is told to go on, so this comes after the child has ended.
  peer.Continue();
}

TEST_F(StartUpTest, ShareCheckComesBeforeTheSystemRecordIsRead) {
  Make({.users = 1});
  Peer peer({"open", (board.main / "SYSDAT1.DAT").string(), "r+b", std::to_string(KIV_SH_DENYNO), "lock", "0",
             "256", "wait", "unlock", "0", "256"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  const auto result = RunInChild([&] {
    std::strcpy(Node1sMainDirectory, board.main.string().c_str());
    ScopedDelay delay([&](int sleeps) {
      // The peer has a single wait, so it is released once, at the first sleep, and then unlocks
      // the record.
      if (sleeps == 1) peer.Continue();
      // A real pause gives the peer, a separate process, time to unlock before the next attempt.
      ScopedDelay::RealSleep(1);
    });
    KivInitialize();
    // Status 3 means that start-up never slept, and so differs from the 1 of a fatal error. If
    // sharing were detected only after the read, the read would not have waited.
    std::exit(delay.sleeps().empty() ? 3 : 0);  // the read of SYSDAT1.DAT waited for the lock
  });
  EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(StartUpTest, ExitHandlerNeverClosesAStreamThatItsCallerClosed) {
  Make({.users = 2});
  const auto result = StartUp([] {
    std::atexit([] {
      // Registered before start-up, so this runs after the toolkit's handler.
      std::fputs(UsersIndex == nullptr && UsersSupMessages == nullptr ? " freed" : " not freed", stdout);
    });
  });
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.output.ends_with(" freed")) << result.output;

  // This child leaves by the normal way out with UsersFile and UsersSupFile closed but not null.
  // Closing a stream twice is undefined behaviour, so the exit handler can't go by the handle
  // alone.
  const auto closed = RunInChild([&] {
    std::strcpy(Node1sMainDirectory, board.main.string().c_str());
    KivInitialize();
    std::fclose(UsersFile);  // the handles keep the closed streams, as callers leave them
    std::fclose(UsersSupFile);
    // The same is done with a handle that is opened, closed by the caller and opened again, so
    // that the second stream is still open at exit.
    KivOpenMnnnnPTR(1);
    std::fclose(MPtrFile);
    KivOpenMnnnnPTR(2);
    std::fputs("ended", stdout);
  });
  EXPECT_EQ(closed.exitStatus, 0);
  // Exactly this text, with status 0, means that the exit handler added no message and did not
  // bring the child down.
  EXPECT_EQ(closed.output, "ended");
}

}  // namespace
