// The message counters on a sample board: which files are written, the bytes of the counts at
// their limits, the lock of each record from its read to its write, and nodes posting at once.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board.h"
#include "seams.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using kivtest::FatalMessageOf;
using kivtest::Peer;
using kivtest::ReadFile;
using kivtest::ScopedDelay;
using kivtest::ScopedLockRecorder;
using kivtest::TempDir;

constexpr uint32_t kNoUser = 7;  // in neither index of the sample board
constexpr int kUsers = 5, kConferences = 4, kFileAreas = 3;
constexpr std::size_t kSupplementalLength = 10 * kConferences + 2 * kFileAreas;

std::size_t PostedAt(int record) { return std::size_t(record - 1) * sizeof(USERSDATA) + 181; }
std::size_t SupplementalAt(int record) { return std::size_t(record - 1) * kSupplementalLength; }
std::size_t WaitingAt(int record, int conference) { return SupplementalAt(record) + std::size_t(conference - 1) * 10 + 8; }

// The little-endian bytes of a count.
std::string Field(uint32_t value, std::size_t width) {
  std::string bytes;
  for (std::size_t i = 0; i < width; ++i) bytes += char(value >> (8 * i));
  return bytes;
}

uint32_t ValueAt(const std::string& bytes, std::size_t offset, std::size_t width) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= uint32_t(uint8_t(bytes[offset + i])) << (8 * i);
  return value;
}

std::string With(std::string bytes, std::size_t offset, const std::string& field) {
  return bytes.replace(offset, field.size(), field);
}

void WriteAt(const fs::path& path, std::size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(std::streamoff(offset));
  file.write(bytes.data(), std::streamsize(bytes.size()));
}

// Whether another handle than the probe's holds a lock on any of the bytes.
#ifdef _WIN32
// Windows has no query of a lock: the probe tries to take it, and lets it go again at once.
bool Locked(const fs::path& path, long offset, long length) {
  std::FILE* probe = dos::_fsopen(path.string().c_str(), "r+b", dos::SH_DENYNO);
  if (probe == nullptr) return false;
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  const HANDLE file = HANDLE(_get_osfhandle(_fileno(probe)));
  const bool free = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, DWORD(length), 0, &at);
  if (free) UnlockFileEx(file, 0, DWORD(length), 0, &at);
  std::fclose(probe);
  return !free;
}
#else
bool Locked(const fs::path& path, long offset, long length) {
  const int handle = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = offset;
  probe.l_len = length;
  const bool asked = fcntl(handle, F_OFD_GETLK, &probe) == 0;
  close(handle);
  return asked && probe.l_type != F_UNLCK;
}
#endif

// A sample board of 5 users, 4 conferences and 3 file areas, whose USERS.SUP holds a pattern of
// bytes so that any byte moved or lost shows; the toolkit started on it in this process.
class CounterTest : public ::testing::Test {
 protected:
  void Make(int users = kUsers) {
    board = kivboard::MakeBoard(dir.path(), {.users = users, .conferences = kConferences, .fileAreas = kFileAreas});
    std::string pattern(std::size_t(users) * kSupplementalLength, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i * 7 + 1);
    kivtest::WriteFile(Sup(), pattern);
  }
  void Start(int users = kUsers) {
    Make(users);
    std::strcpy(Node1sMainDirectory, board.main.string().c_str());
    KivInitialize();
  }
  void TearDown() override { kivtest::ResetToolkit(kivtest::HeapBlocks::kFromStartUp); }

  fs::path Users() const { return board.main / "MWORK" / "USERS.DAT"; }
  fs::path Sup() const { return board.main / "MWORK" / "USERS.SUP"; }
  // The key of a user in USERS.IDX, or in ALIAS.IDX; record 0 stands for a key in neither.
  uint32_t KeyOf(int record, bool alias = false) const {
    const std::string index = ReadFile(board.main / "MWORK" / (alias ? "ALIAS.IDX" : "USERS.IDX"));
    for (std::size_t at = 0; at + 6 <= index.size(); at += 6) {
      if (int(ValueAt(index, at + 4, 2)) == record) return ValueAt(index, at, 4);
    }
    return kNoUser;
  }

  // Gives both files an old modification time and the buffers a pattern of their own, so that a
  // file written and a buffer filled both show.
  void MarkFilesAndBuffers() {
    for (const fs::path& file : {Users(), Sup()}) ASSERT_TRUE(kivtest::SetModified(file, kOld));
    std::memset(&UsersData, 0xAB, sizeof UsersData);
    if (UsersSupMessages != nullptr) std::memset(UsersSupMessages, 0xAB, 10 * std::size_t(NumberOfMessageAreas));
    if (UsersSupFiles != nullptr) std::memset(UsersSupFiles, 0xAB, 2 * std::size_t(NumberOfFileAreas));
  }
  bool Written(const fs::path& file) const { return kivtest::ModifiedOf(file) != kOld; }
  std::string UsersBuffer() const { return {reinterpret_cast<const char*>(&UsersData), sizeof UsersData}; }
  std::string SupBuffers() const {
    return std::string(reinterpret_cast<const char*>(UsersSupMessages), 10 * std::size_t(NumberOfMessageAreas)) +
           std::string(reinterpret_cast<const char*>(UsersSupFiles), 2 * std::size_t(NumberOfFileAreas));
  }
  // Whether the buffers hold the record as the file now holds it, or still their pattern.
  void ExpectBuffers(int sender, int recipient) const {
    if (sender != 0) {
      EXPECT_EQ(UsersBuffer(), ReadFile(Users()).substr((sender - 1) * sizeof(USERSDATA), sizeof(USERSDATA)));
    } else {
      EXPECT_EQ(UsersBuffer(), std::string(sizeof(USERSDATA), '\xAB'));
    }
    if (recipient != 0) {
      EXPECT_EQ(SupBuffers(), ReadFile(Sup()).substr(SupplementalAt(recipient), kSupplementalLength));
    } else {
      EXPECT_EQ(SupBuffers(), std::string(kSupplementalLength, '\xAB'));
    }
  }

  const kivtest::Stamp kOld = {std::int64_t(std::time(nullptr)) - 3600, 0};
  TempDir dir;
  kivboard::Board board;
  kivtest::ScopedThrowingErrorRoutine throwing;  // a fatal error fails the test, not the program
};

TEST_F(CounterTest, OnlyTheFilesOfTheUsersFoundAreWritten) {
  Start();
  const struct {
    const char* what;
    int sender, recipient;  // records; 0: a key in neither index
    bool byAlias;
  } cases[] = {
      {"both found", 2, 4, false},           {"sender not found", 0, 4, false},
      {"recipient not found", 2, 0, false},  {"neither found", 0, 0, false},
      {"the same user", 3, 3, false},        {"both found through ALIAS.IDX", 5, 1, true},
  };
  constexpr int16_t kConference = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sender != 0) WriteAt(Users(), PostedAt(c.sender), Field(1000, 4));
    if (c.recipient != 0) WriteAt(Sup(), WaitingAt(c.recipient, kConference), Field(7, 2));
    const std::string users = ReadFile(Users()), sup = ReadFile(Sup());
    MarkFilesAndBuffers();
    KivUpdateFromAndTo(KeyOf(c.sender, c.byAlias), KeyOf(c.recipient, c.byAlias), kConference);
    EXPECT_EQ(Written(Users()), c.sender != 0);
    EXPECT_EQ(Written(Sup()), c.recipient != 0);
    EXPECT_EQ(ReadFile(Users()), c.sender != 0 ? With(users, PostedAt(c.sender), Field(1001, 4)) : users);
    EXPECT_EQ(ReadFile(Sup()), c.recipient != 0 ? With(sup, WaitingAt(c.recipient, kConference), Field(8, 2)) : sup);
    ExpectBuffers(c.sender, c.recipient);
  }
}

TEST_F(CounterTest, WithNoUsersAtStartUpNothingIsFoundAndNothingWritten) {
  Start(0);
  MarkFilesAndBuffers();
  KivUpdateFromAndTo(kNoUser, kNoUser, 1);
  KivAdjustWaitingMessages(kNoUser, 1, 5);
  EXPECT_FALSE(Written(Users()));
  EXPECT_FALSE(Written(Sup()));
  ExpectBuffers(0, 0);
}

TEST_F(CounterTest, CountsChangeOnlyTheirOwnBytesAndStopAtTheirLimits) {
  Start();
  enum Operation { kPost, kReceive, kAdjust };
  const struct {
    const char* what;
    Operation operation;
    int16_t conference;
    int64_t stored;
    int16_t change;
    int64_t expected;
  } cases[] = {
      {"posted: the carry into the high half", kPost, 1, 65535, 0, 65536},
      {"posted: to the largest value", kPost, 1, 0xFFFFFFFE, 0, 0xFFFFFFFF},
      {"posted: stops at the largest value", kPost, 1, 0xFFFFFFFF, 0, 0xFFFFFFFF},
      {"received in conference 1", kReceive, 1, 3, 0, 4},
      {"received in the last conference", kReceive, 4, 3, 0, 4},
      {"received: to 32,767", kReceive, 2, 32766, 0, 32767},
      {"received: stops at 32,767", kReceive, 2, 32767, 0, 32767},
      {"received: a negative count goes up by one", kReceive, 2, -5, 0, -4},
      {"adjust 3 by -5", kAdjust, 3, 3, -5, 0},
      {"adjust 3 by -3", kAdjust, 3, 3, -3, 0},
      {"adjust 3 by +2", kAdjust, 3, 3, 2, 5},
      {"adjust 3 by 0: rewritten all the same", kAdjust, 3, 3, 0, 3},
      {"adjust 0 by -1: rewritten all the same", kAdjust, 3, 0, -1, 0},
      {"adjust -32,768 by -1: 0, not 32,767", kAdjust, 3, -32768, -1, 0},
      {"adjust 100 by -32,768", kAdjust, 3, 100, -32768, 0},
      {"adjust 32,000 by +32,767: stops at 32,767", kAdjust, 3, 32000, 32767, 32767},
      {"adjust in conference 1", kAdjust, 1, 10, 5, 15},
      {"adjust in the last conference", kAdjust, 4, 10, -4, 6},
  };
  constexpr int kUser = 5;  // the last record: its file-area entries end the file
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool posted = c.operation == kPost;
    const fs::path& file = posted ? Users() : Sup();
    const std::size_t at = posted ? PostedAt(kUser) : WaitingAt(kUser, c.conference);
    const std::size_t width = posted ? 4 : 2;
    WriteAt(file, at, Field(uint32_t(c.stored), width));
    const std::string before = ReadFile(file);
    MarkFilesAndBuffers();
    switch (c.operation) {
      case kPost: KivUpdateFromAndTo(KeyOf(kUser), kNoUser, c.conference); break;
      case kReceive: KivUpdateFromAndTo(kNoUser, KeyOf(kUser), c.conference); break;
      case kAdjust: KivAdjustWaitingMessages(KeyOf(kUser), c.conference, c.change); break;
    }
    EXPECT_TRUE(Written(file));
    EXPECT_FALSE(Written(posted ? Sup() : Users()));
    EXPECT_EQ(ReadFile(file), With(before, at, Field(uint32_t(c.expected), width)));
    ExpectBuffers(posted ? kUser : 0, posted ? 0 : kUser);
  }
}

TEST_F(CounterTest, ConferenceOutsideTheBoardChangesNothing) {
  Start();
  for (int16_t conference : {0, -1, kConferences + 1, -32768, 32767}) {
    SCOPED_TRACE(conference);
    const std::string users = ReadFile(Users()), sup = ReadFile(Sup());
    MarkFilesAndBuffers();
    KivUpdateFromAndTo(KeyOf(2), KeyOf(3), conference);
    KivAdjustWaitingMessages(KeyOf(3), conference, 1);
    EXPECT_FALSE(Written(Users()));
    EXPECT_FALSE(Written(Sup()));
    EXPECT_EQ(ReadFile(Users()), users);
    EXPECT_EQ(ReadFile(Sup()), sup);
    ExpectBuffers(0, 0);
  }
}

TEST_F(CounterTest, EachRecordIsChangedUnderOneLockOfAllItsBytesAndOneRecordAtATime) {
  Start();
  const auto describe = [this](int handle, long offset, long length) {
    std::string lock = std::to_string(offset) + "+" + std::to_string(length);
    if (dos::NamesOpenFile(Users().string().c_str(), handle)) return "USERS.DAT " + lock;
    // When the supplemental record is locked, the user record must have been released.
    const bool userRecordHeld = Locked(Users(), long(sizeof(USERSDATA)), long(sizeof(USERSDATA)));
    return "USERS.SUP " + lock + (userRecordHeld ? " with USERS.DAT still locked" : "");
  };
  {
    ScopedLockRecorder recorder(describe);
    KivUpdateFromAndTo(KeyOf(2), KeyOf(4), 3);
    KivAdjustWaitingMessages(KeyOf(5), 1, 1);
    EXPECT_EQ(recorder.locks(), (std::vector<std::string>{"USERS.DAT 256+256", "USERS.SUP 138+46", "USERS.SUP 184+46"}));
  }
  IsShare = 0;
  const std::string users = ReadFile(Users());
  ScopedLockRecorder recorder(describe);
  KivUpdateFromAndTo(KeyOf(2), kNoUser, 3);
  EXPECT_TRUE(recorder.locks().empty());
  EXPECT_EQ(ReadFile(Users()), With(users, PostedAt(2), Field(ValueAt(users, PostedAt(2), 4) + 1, 4)));
}

TEST_F(CounterTest, ChangeThatAnotherNodeMakesWhileHoldingTheRecordIsKept) {
  Start();
  WriteAt(Users(), PostedAt(2), Field(1000, 4));
  WriteAt(Sup(), WaitingAt(3, 2), Field(100, 2));
  const int beyondOneRound = int(kivtest::FullWait().size()) + 15;
  const struct {
    bool users;     // USERS.DAT record 2 (bytes 256 to 511), else USERS.SUP record 3 (92 to 137)
    int heldByte;   // the one byte that the other node holds
    bool waits;
    int releaseAt;  // the sleep at which the other node writes its count and lets go
  } cases[] = {
      {true, 255, false, 1},   {true, 256, true, 1},    {true, 511, true, 1},   {true, 512, false, 1},
      {false, 91, false, 1},   {false, 92, true, 1},    {false, 137, true, 1},  {false, 138, false, 1},
      {false, 100, true, beyondOneRound},  // beyond one round of lock attempts: the file is opened again and waited for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.users ? "USERS.DAT byte " : "USERS.SUP byte ") + std::to_string(c.heldByte));
    const fs::path& file = c.users ? Users() : Sup();
    const std::size_t at = c.users ? PostedAt(2) : WaitingAt(3, 2);
    const std::size_t width = c.users ? 4 : 2;
    const uint32_t stored = ValueAt(ReadFile(file), at, width);
    const std::string byte = std::to_string(c.heldByte);
    Peer node({"open", file.string(), "r+b", std::to_string(KIV_SH_DENYNO), "lock", byte, "1", "wait", "write",
               std::to_string(at), "7", std::to_string(width), "unlock", byte, "1"});
    ASSERT_EQ(node.ReadLine(), "open ok");
    ASSERT_EQ(node.ReadLine(), "lock ok");
    ScopedDelay delay([&](int sleeps) {
      if (sleeps == c.releaseAt) node.Continue();
      if (sleeps >= c.releaseAt) ScopedDelay::RealSleep(1);
    });
    if (c.users) {
      KivUpdateFromAndTo(KeyOf(2), kNoUser, 2);
    } else {
      KivUpdateFromAndTo(kNoUser, KeyOf(3), 2);
    }
    EXPECT_EQ(delay.sleeps().size() >= std::size_t(c.releaseAt), c.waits);
    const uint32_t theirs = width == 4 ? 0x07070707u : 0x0707u;
    EXPECT_EQ(ValueAt(ReadFile(file), at, width), c.waits ? theirs + 1 : stored + 1);
    if (!c.waits) node.Continue();
    EXPECT_EQ(node.Wait(), 0);
    WriteAt(file, at, Field(c.users ? 1000 : 100, width));
  }
}

TEST_F(CounterTest, RecordThatIsNotThereEndsWithTheReadErrorAndReleasesItsLock) {
  Start();
  fs::resize_file(Users(), sizeof(USERSDATA));  // user 2's record is gone
  fs::resize_file(Sup(), 2 * kSupplementalLength);  // and user 3's supplemental record
  EXPECT_EQ(FatalMessageOf([&] { KivUpdateFromAndTo(KeyOf(2), KeyOf(1), 1); }), "Disk read error: USERS.DAT");
  EXPECT_FALSE(Locked(Users(), long(sizeof(USERSDATA)), long(sizeof(USERSDATA))));
  EXPECT_EQ(FatalMessageOf([&] { KivAdjustWaitingMessages(KeyOf(3), 1, 1); }), "Disk read error: USERS.SUP");
  EXPECT_FALSE(Locked(Sup(), long(SupplementalAt(3)), long(kSupplementalLength)));
}

// A node that meets a fatal error ends at once, with a status of its own.
#ifdef _WIN32
TEST_F(CounterTest, EightNodesPostingAtOnceLoseNoUpdate) {
  GTEST_SKIP() << "the nodes are forked copies of this process, and Windows cannot fork";
}
#else
[[noreturn]] void EndNode(const char*, ...) { _exit(2); }

// Nodes run the toolkit each in a process of their own, all posting at once from the same sender
// to the same recipient: every message is counted.
TEST_F(CounterTest, EightNodesPostingAtOnceLoseNoUpdate) {
  constexpr int kNodes = 8, kMessages = 500;
  constexpr int16_t kConference = 2;
  Make();
  const uint32_t sender = KeyOf(2), recipient = KeyOf(4);
  constexpr uint32_t posted = 70000, waiting = 1000;
  WriteAt(Users(), PostedAt(2), Field(posted, 4));
  WriteAt(Sup(), WaitingAt(4, kConference), Field(waiting, 2));
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> nodes;
  for (int node = 0; node < kNodes; ++node) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(3);  // all nodes start when the pipe closes
      KivErrorRoutine = EndNode;
      // A busy lock is tried again soon; the fast hand-off's own sleeps are short already.
      if (!kivtest::FastHandOff()) dos::seam::ReplaceDelay([](unsigned) { usleep(100); });
      std::strcpy(Node1sMainDirectory, board.main.string().c_str());
      KivInitialize();
      for (int message = 0; message < kMessages; ++message) KivUpdateFromAndTo(sender, recipient, kConference);
      _exit(0);
    }
    nodes.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (const pid_t pid : nodes) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(ValueAt(ReadFile(Users()), PostedAt(2), 4), posted + kNodes * kMessages);
  EXPECT_EQ(ValueAt(ReadFile(Sup()), WaitingAt(4, kConference), 2), waiting + kNodes * kMessages);
}

#endif  // _WIN32

}  // namespace
