// The board handle on sample boards, across real processes: two boards from two threads, one
// record changed by two nodes at once, failures as statuses and messages, runs of records, the
// searches, the counters, and a process whose current directory the handle leaves alone.
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/board.h>
#include <kiv/general.h>
#include <kiv/records.h>
#include <kiv/sfiles.h>

#include "board.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using kivtest::Peer;
using kivtest::ReadFile;
using kivtest::TempDir;

constexpr int kUsers = 6, kConferences = 3, kFileAreas = 2;
constexpr std::size_t kUserRecord = 256;
constexpr std::size_t kPostedAt = 181;  // MessagesPosted: bytes 181 to 184 of a user's record
constexpr std::size_t kSupplemental = 10 * kConferences + 2 * kFileAreas;
constexpr std::size_t kWaitingAt = 8;  // WaitingMessages in a conference's 10-byte entry
const std::string kDenyNone = std::to_string(KIV_SH_DENYNO);
const std::string kDenyWrite = std::to_string(KIV_SH_DENYWR);

// The keys of user n on the sample board, in USERS.IDX and in ALIAS.IDX.
std::uint32_t KeyOf(int user) { return std::uint32_t(user) * 2654435761u; }
std::uint32_t AliasOf(int user) { return std::uint32_t(user) * 40503u; }
constexpr std::uint32_t kNoUser = 7;  // in neither index

kiv_where Where(const char* name, long conference = 0, const char* directory = nullptr) {
  return {kiv_file_find(name), conference, directory};
}

std::uint32_t ValueAt(const std::string& bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t(std::uint8_t(bytes[offset + i])) << (8 * i);
  return value;
}

std::string Field(std::uint32_t value, std::size_t width) {
  std::string bytes;
  for (std::size_t i = 0; i < width; ++i) bytes += char(value >> (8 * i));
  return bytes;
}

void WriteAt(const fs::path& path, std::size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(std::streamoff(offset));
  file.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string Record(const std::string& file, long n, std::size_t size) {
  return file.substr(std::size_t(n - 1) * size, size);
}

// The failure that this thread's last call on `board` left (null: the last failed open).
struct Failure {
  std::string message, path;
  int error;
};
Failure FailureOf(const kiv_board* board) {
  return {kiv_board_message(board), kiv_board_path(board), kiv_board_errno(board)};
}

// A sample board of 6 users, 3 conferences and 2 file areas, with aliases; the boards that a
// test opens are closed at its end.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample = kivboard::MakeBoard(dir.path(), {.users = kUsers, .conferences = kConferences, .fileAreas = kFileAreas});
  }
  void TearDown() override {
    for (kiv_board* board : opened) kiv_board_close(board);
  }

  kiv_board* Open(const fs::path& node, kiv_wait wait = KIV_WAIT_SETTING, unsigned seconds = 0) {
    const kiv_board_options options{sizeof options, wait, seconds, 0};
    kiv_board* board = nullptr;
    const kiv_status status = kiv_board_open(node.string().c_str(), &options, &board);
    EXPECT_EQ(status, KIV_OK) << kiv_board_message(nullptr);
    EXPECT_EQ(status == KIV_OK, board != nullptr);
    if (board != nullptr) opened.push_back(board);
    return board;
  }
  kiv_board* Open(kiv_wait wait = KIV_WAIT_SETTING, unsigned seconds = 0) { return Open(sample.node, wait, seconds); }

  fs::path Mwork(const char* name) const { return sample.main / "MWORK" / name; }
  fs::path Node(const char* name) const { return sample.node / name; }

  TempDir dir;
  kivboard::Board sample;
  std::vector<kiv_board*> opened;
};

// A board's options are read as far as their size reaches: with a size that covers the wait but
// not wait_seconds, the wait is the one asked for, and it lasts the nodes' minute. Every sleep of
// the classic wait is a second, whatever KIV_FAST_HANDOFF says.
TEST_F(BoardTest, OptionsAreReadAsFarAsTheirSizeReaches) {
  struct Case {
    const char* what;
    std::size_t size;
    unsigned seconds;
    unsigned slept;  // milliseconds in all
  };
  const Case cases[] = {
      {"every member", sizeof(kiv_board_options), 3, 3000},
      {"every member, the nodes' minute", sizeof(kiv_board_options), 0, 60000},
      {"the size and the wait", offsetof(kiv_board_options, wait_seconds), 3, 60000},
  };
  struct FastHandOffSet {
    FastHandOffSet() : before(std::getenv("KIV_FAST_HANDOFF") != nullptr ? std::getenv("KIV_FAST_HANDOFF") : "") {
      kivtest::SetEnvironment("KIV_FAST_HANDOFF", "1");
    }
    ~FastHandOffSet() { kivtest::SetEnvironment("KIV_FAST_HANDOFF", before); }
    std::string before;
  } fastHandOff;
  Peer holder({"open", Node("NODE.DAT").string(), "r+b", kDenyNone, "lock", "0", "256", "wait"});
  EXPECT_EQ(holder.ReadLine(), "open ok");
  EXPECT_EQ(holder.ReadLine(), "lock ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kiv_board_options options{c.size, KIV_WAIT_CLASSIC, c.seconds, 0};
    kiv_board* board = nullptr;
    ASSERT_EQ(kiv_board_open(sample.node.string().c_str(), &options, &board), KIV_OK) << kiv_board_message(nullptr);
    opened.push_back(board);
    const kiv_where node = Where("NODE.DAT");
    std::string record(256, '\0');
    kivtest::ScopedDelay delay;
    EXPECT_EQ(kiv_record_read(board, &node, 1, record.data(), record.size()), KIV_HELD);
    const std::vector<unsigned>& sleeps = delay.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1000u), std::ssize(sleeps)) << "a sleep of another length";
    EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), 0u), c.slept);
  }
}

// ---- Two boards, two threads ----

// Each thread opens one of two boards, the two at the same time, and then writes and reads its
// own record of USERS.DAT on both boards, over and over. Every read finds what its thread wrote;
// each board keeps its own records, counts and paths.
TEST_F(BoardTest, TwoBoardsOpenAtOnceFromTwoThreadsKeepTheirRecordsApart) {
  TempDir otherDir;
  const kivboard::Board other = kivboard::MakeBoard(otherDir.path(), {.users = 4, .conferences = 1, .fileAreas = 1});
  const std::vector<fs::path> nodes = {sample.node, other.node};
  const std::vector<fs::path> users = {Mwork("USERS.DAT"), other.main / "MWORK" / "USERS.DAT"};
  const std::vector<std::string> before = {ReadFile(users[0]), ReadFile(users[1])};
  const kiv_where where = Where("USERS.DAT");
  constexpr int kRounds = 200;

  std::vector<kiv_board*> boards(2, nullptr);
  std::vector<int> mismatches(2, 0);
  std::latch bothOpen(2);
  std::latch bothDone(2);
  auto work = [&](int thread) {
    const kiv_board_options options{sizeof options, KIV_WAIT_SETTING, 0, 0};
    if (kiv_board_open(nodes[std::size_t(thread)].string().c_str(), &options, &boards[std::size_t(thread)]) != KIV_OK) {
      ++mismatches[std::size_t(thread)];
    }
    bothOpen.arrive_and_wait();
    for (int round = 0; round < kRounds && boards[0] != nullptr && boards[1] != nullptr; ++round) {
      for (int b = 0; b < 2; ++b) {
        const std::string written(kUserRecord, char(0x10 * (thread + 1) + 4 * b + round % 4));
        std::string read(kUserRecord, '\0');
        if (kiv_record_write(boards[std::size_t(b)], &where, thread + 1, written.data(), written.size()) != KIV_OK ||
            kiv_record_read(boards[std::size_t(b)], &where, thread + 1, read.data(), read.size()) != KIV_OK ||
            read != written) {
          ++mismatches[std::size_t(thread)];
        }
      }
    }
    bothDone.arrive_and_wait();
  };
  std::thread first(work, 0), second(work, 1);
  first.join();
  second.join();
  for (kiv_board* board : boards) {
    if (board != nullptr) opened.push_back(board);
  }
  ASSERT_NE(boards[0], nullptr);
  ASSERT_NE(boards[1], nullptr);
  EXPECT_EQ(mismatches, std::vector<int>({0, 0}));

  const std::vector<long> counts = {kUsers, 4};
  for (std::size_t b = 0; b < 2; ++b) {
    SCOPED_TRACE("board " + std::to_string(b + 1));
    std::string expected = before[b];
    for (int thread = 0; thread < 2; ++thread) {
      const char last = char(0x10 * (thread + 1) + 4 * int(b) + (kRounds - 1) % 4);
      expected.replace(std::size_t(thread) * kUserRecord, kUserRecord, kUserRecord, last);
    }
    EXPECT_EQ(ReadFile(users[b]), expected);
    long count = 0;
    EXPECT_EQ(kiv_record_count(boards[b], &where, &count), KIV_OK);
    EXPECT_EQ(count, counts[b]);
    char path[4096];
    ASSERT_LT(kiv_board_file_path(boards[b], &where, path, sizeof path), sizeof path);
    EXPECT_EQ(fs::path(path), users[b]);
  }
}

// Two threads of one board change two fields of one record, each under the record's lock: they
// take turns on the record as two nodes do, so neither thread's change undoes the other's. A
// failure of one thread's call is that thread's: the other's next message is its own.
TEST_F(BoardTest, ChangesOfOneRecordFromTwoThreadsOfOneBoardAreAllKept) {
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  const kiv_where where = Where("USERS.DAT");
  constexpr std::uint32_t kChanges = 2000;
  const std::string before = ReadFile(Mwork("USERS.DAT"));
  const std::vector<std::size_t> fields = {kPostedAt, 0};
  std::vector<int> undone(2, 0);
  std::vector<std::string> messages(2);
  std::latch start(2), failed(1);
  auto work = [&](std::size_t thread) {
    const std::size_t at = fields[thread];
    const std::uint32_t first = ValueAt(before, at, 4);
    start.arrive_and_wait();
    for (std::uint32_t i = 1; i <= kChanges; ++i) {
      const std::uint32_t value = first + i;
      std::uint32_t previous = 0;
      if (kiv_record_change(board, &where, 1, at, sizeof value, &value, &previous) != KIV_OK || previous != value - 1) {
        ++undone[thread];
      }
    }
    if (thread == 0) {
      std::string record(kUserRecord, '\0');
      kiv_record_read(board, &where, kUsers + 1, record.data(), record.size());  // fails, in this thread alone
      failed.count_down();
    } else {
      failed.wait();
    }
    messages[thread] = kiv_board_message(board);
  };
  std::thread first(work, 0), second(work, 1);
  first.join();
  second.join();
  EXPECT_EQ(undone, std::vector<int>({0, 0}));
  std::string expected = before;
  for (const std::size_t at : fields) expected.replace(at, 4, Field(ValueAt(before, at, 4) + kChanges, 4));
  EXPECT_EQ(ReadFile(Mwork("USERS.DAT")), expected);
  EXPECT_EQ(messages, std::vector<std::string>({"Disk read error: USERS.DAT", ""}));
  EXPECT_STREQ(kiv_board_message(board), "") << "this thread made no call that failed";
}

// A thread's last failure on a board stays the board's, however many other boards the thread
// fails on meanwhile: a program with a board per conference or per node asks each board in turn.
TEST_F(BoardTest, LastFailureOfEachOfManyBoardsIsKept) {
  constexpr int kBoards = 12;
  std::vector<kiv_board*> boards;
  for (int b = 0; b < kBoards; ++b) boards.push_back(Open());
  const kiv_where users = Where("USERS.DAT"), sup = Where("USERS.SUP");
  std::string record(kUserRecord, '\0');
  for (int b = 0; b < kBoards; ++b) {
    ASSERT_NE(boards[std::size_t(b)], nullptr);
    const kiv_where& where = b % 2 == 0 ? users : sup;
    const std::size_t size = kiv_board_record_size(boards[std::size_t(b)], where.file);
    record.resize(size);
    EXPECT_EQ(kiv_record_read(boards[std::size_t(b)], &where, kUsers + 1 + b, record.data(), size), KIV_OUT_OF_RANGE);
  }
  for (int b = 0; b < kBoards; ++b) {
    SCOPED_TRACE("board " + std::to_string(b + 1));
    EXPECT_STREQ(kiv_board_message(boards[std::size_t(b)]),
                 b % 2 == 0 ? "Disk read error: USERS.DAT" : "Disk read error: USERS.SUP");
    EXPECT_EQ(fs::path(kiv_board_path(boards[std::size_t(b)])), Mwork(b % 2 == 0 ? "USERS.DAT" : "USERS.SUP"));
  }
}

// The files that a thread used are its own, kept open while it lives: once it has ended, the
// board holds none of them, and another process may open USERS.DAT denying writers at once. A
// thread keeps at most 16 conferences' files open, closing the one used longest ago.
TEST_F(BoardTest, FilesOfAThreadAreClosedWhenItEnds) {
  constexpr int kConferenceFiles = 20;
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  const kiv_where users = Where("USERS.DAT");
  std::vector<kiv_status> statuses;
  [[maybe_unused]] std::size_t indexesOpen = 0;  // counted where /proc shows them
  std::thread([&] {
    std::string record(kUserRecord, '\0');
    statuses.push_back(kiv_record_read(board, &users, 1, record.data(), record.size()));
    for (long conference = 1; conference <= kConferenceFiles; ++conference) {
      long found = 0;
      statuses.push_back(kiv_message_next(board, conference, 1, &found));
    }
#ifdef __linux__
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      const std::string name = fs::read_symlink(entry.path(), ignored).filename().string();
      if (name.size() == 9 && name[0] == 'M' && name.ends_with(".IDX")) ++indexesOpen;
    }
#endif
  }).join();
  std::vector<kiv_status> expected(1, KIV_OK);
  expected.resize(1 + kConferenceFiles, KIV_NOT_FOUND);  // the indexes are empty
  EXPECT_EQ(statuses, expected);
#ifdef __linux__
  EXPECT_GE(indexesOpen, 1u);
  EXPECT_LE(indexesOpen, 16u) << "conferences' index files that the thread kept open";
#endif
  Peer denyingWriters({"open", Mwork("USERS.DAT").string(), "r+b", kDenyWrite});
  EXPECT_EQ(denyingWriters.ReadLine(), "open ok") << "the ended thread's USERS.DAT is still open";
}

#ifndef _WIN32
// A user who may only read the board's files reads through the board; a write is refused at once
// with the open's message, KIV_NO_PERMISSION and EPERM, and changes nothing. Run in a child as
// nobody where the tests run as root, who may write anything.
TEST_F(BoardTest, UserWhoMayOnlyReadReadsAndIsRefusedWrites) {
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  for (const fs::path& file : {Node("NODE.DAT"), Mwork("USERS.DAT"), Mwork("USERS.SUP")}) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  const std::string node = ReadFile(Node("NODE.DAT")), users = ReadFile(Mwork("USERS.DAT"));
  constexpr int kNoOrdinaryUser = 77;
  const kivtest::ChildResult child = kivtest::RunInChild([&] {
    kivtest::EndIfHung(60);
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
          setuid(nobody->pw_uid) != 0) {
        std::exit(kNoOrdinaryUser);
      }
    }
    kiv_board* board = nullptr;
    const kiv_status opened = kiv_board_open(sample.node.string().c_str(), nullptr, &board);
    std::printf("open %d %s\n", opened, kiv_board_message(nullptr));
    if (opened != KIV_OK) std::exit(0);
    const kiv_where nodeDat = Where("NODE.DAT"), usersDat = Where("USERS.DAT");
    std::string record(kUserRecord, '\0'), run(kUsers * kUserRecord, '\0');
    const std::int16_t level = 50;
    const std::pair<const char*, std::function<kiv_status()>> calls[] = {
        {"read NODE.DAT", [&] { return kiv_record_read(board, &nodeDat, 1, record.data(), record.size()); }},
        {"read USERS.DAT", [&] { return kiv_records_read(board, &usersDat, 1, kUsers, run.data(), run.size()); }},
        {"find a user",
         [&] {
           long found = 0;
           return kiv_user_find(board, KeyOf(2), &found);
         }},
        {"write NODE.DAT", [&] { return kiv_record_write(board, &nodeDat, 1, record.data(), record.size()); }},
        {"change NODE.DAT", [&] { return kiv_record_change(board, &nodeDat, 1, 119, 2, &level, nullptr); }},
        {"write USERS.DAT", [&] { return kiv_record_write(board, &usersDat, 1, record.data(), record.size()); }},
        {"count a message", [&] { return kiv_messages_counted(board, KeyOf(2), KeyOf(3), 1); }},
    };
    for (const auto& [what, call] : calls) {
      const kiv_status status = call();
      std::printf("%s: %d %s %d\n", what, status, kiv_board_message(board), kiv_board_errno(board));
    }
    kiv_board_close(board);
    std::fflush(stdout);
    _exit(0);
  });
  if (child.exitStatus == kNoOrdinaryUser) GTEST_SKIP() << "no user nobody to run as";
  EXPECT_EQ(child.exitStatus, 0);
  const std::string refused = std::to_string(KIV_NO_PERMISSION), eperm = std::to_string(EPERM);
  EXPECT_EQ(child.output,
            "open 0 \n"
            "read NODE.DAT: 0  0\n"
            "read USERS.DAT: 0  0\n"
            "find a user: 0  0\n"
            "write NODE.DAT: " +
                refused + " Unable to open: NODE.DAT " + eperm +
                "\n"
                "change NODE.DAT: " +
                refused + " Unable to open: NODE.DAT " + eperm +
                "\n"
                "write USERS.DAT: " +
                refused + " Unable to open: USERS.DAT " + eperm +
                "\n"
                "count a message: " +
                refused + " Unable to open: USERS.DAT " + eperm + "\n");
  EXPECT_EQ(ReadFile(Node("NODE.DAT")), node);
  EXPECT_EQ(ReadFile(Mwork("USERS.DAT")), users);
}
#endif

// ---- One record, two nodes ----

// A field of USERS.DAT's record 1 (MessagesPosted) changed by this process under the record's
// lock, again and again, while another process changes another field of the same record (a
// counter in bytes 0 to 3) in the same way: every change of both is in the file. The other
// process is the peer, which locks the record itself; a forked child with a board of its own; and
// a forked child that goes on with the board that this process opened before the fork, whose
// files must become the child's own (two processes on one open file would not exclude each
// other). This process goes on until the other has made its changes, so that the two overlap.
TEST_F(BoardTest, ChangesOfTwoFieldsOfOneRecordByTwoNodesAreAllKept) {
  enum class Other { kPeer, kChildWithItsOwnBoard, kChildWithThisBoard };
  constexpr std::uint32_t kOthersChanges = 1000;
  constexpr long kCounterAt = 0;
  const kiv_where where = Where("USERS.DAT");
  kivtest::EndIfHung(100);
  for (const Other other : {Other::kPeer, Other::kChildWithItsOwnBoard, Other::kChildWithThisBoard}) {
    SCOPED_TRACE(other == Other::kPeer                   ? "the peer"
                 : other == Other::kChildWithItsOwnBoard ? "a child with a board of its own"
                                                         : "a child with this process's board");
#ifdef _WIN32
    if (other != Other::kPeer) continue;  // no fork
#endif
    kiv_board* board = Open(KIV_WAIT_FAST_HANDOFF);
    ASSERT_NE(board, nullptr);
    std::string record(kUserRecord, '\0');
    ASSERT_EQ(kiv_record_read(board, &where, 1, record.data(), record.size()), KIV_OK);  // USERS.DAT is open
    const std::string before = ReadFile(Mwork("USERS.DAT"));
    const std::uint32_t posted = ValueAt(before, kPostedAt, 4), counter = ValueAt(before, kCounterAt, 4);

    // One change of the 32-bit field at `offset` from `value` - 1 to `value`: whether the field
    // held what this node wrote last.
    auto change = [&](kiv_board* on, long offset, std::uint32_t value) {
      std::uint32_t previous = 0;
      return kiv_record_change(on, &where, 1, std::size_t(offset), sizeof value, &value, &previous) == KIV_OK &&
             previous == value - 1;
    };

    std::unique_ptr<Peer> peer;
    std::function<bool()> othersDone;
#ifndef _WIN32
    pid_t child = -1;
    int childStatus = -1;
#endif
    if (other == Other::kPeer) {
      peer = std::make_unique<Peer>(std::vector<std::string>{"open", Mwork("USERS.DAT").string(), "r+b", kDenyNone,
                                                             "increment", std::to_string(kUserRecord),
                                                             std::to_string(kCounterAt), "100"});
      ASSERT_EQ(peer->ReadLine(), "open ok");
      othersDone = [&] {
        return kiv_record_read(board, &where, 1, record.data(), record.size()) == KIV_OK &&
               ValueAt(record, kCounterAt, 4) - counter >= kOthersChanges;
      };
    } else {
#ifndef _WIN32
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        kiv_board* childs = board;
        if (other == Other::kChildWithItsOwnBoard) {
          const kiv_board_options options{sizeof options, KIV_WAIT_FAST_HANDOFF, 0, 0};
          if (kiv_board_open(sample.node.string().c_str(), &options, &childs) != KIV_OK) _exit(2);
        }
        for (std::uint32_t i = 1; i <= kOthersChanges; ++i) {
          if (!change(childs, kCounterAt, counter + i)) _exit(1);
        }
        _exit(0);
      }
      othersDone = [&] { return waitpid(child, &childStatus, WNOHANG) == child; };
#endif
    }
    std::uint32_t mine = 0;
    int undone = 0;
    do {
      ++mine;
      if (!change(board, long(kPostedAt), posted + mine)) ++undone;
    } while (!othersDone());
    EXPECT_EQ(undone, 0) << "changes of MessagesPosted undone by the other node, of " << mine;

    std::uint32_t othersChanges = kOthersChanges;
    if (peer) {
      peer->Continue();
      const std::string said = peer->ReadLine();
      ASSERT_EQ(said.rfind("incremented ", 0), 0u) << said;
      othersChanges = std::uint32_t(std::stoul(said.substr(std::strlen("incremented "))));
    } else {
#ifndef _WIN32
      EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0)
          << "the child's changes were undone or failed: " << childStatus;
#endif
    }
    std::string expected = before;
    expected.replace(kPostedAt, 4, Field(posted + mine, 4));
    expected.replace(std::size_t(kCounterAt), 4, Field(counter + othersChanges, 4));
    EXPECT_EQ(ReadFile(Mwork("USERS.DAT")), expected);
  }
  kivtest::EndIfHung(0);
}

// ---- Failures: statuses and messages ----

// A board that is not there: a status and the message of the file, never an end of the program.
TEST_F(BoardTest, MissingBoardIsNotFoundWithTheMessageOfSysdat2) {
  TempDir leftOut;
  const kivboard::Board withoutSysdat2 =
      kivboard::MakeBoard(leftOut.path(), {.users = 1}, {.mainDirectory = "", .leftOut = {"SYSDAT2.DAT"}});
  struct Case {
    const char* what;
    fs::path node;
  };
  for (const Case& c : {Case{"a node directory that does not exist", dir.path() / "NOWHERE"},
                        Case{"a node directory without SYSDAT2.DAT", withoutSysdat2.node}}) {
    SCOPED_TRACE(c.what);
    kiv_board* board = reinterpret_cast<kiv_board*>(&leftOut);  // must become null
    EXPECT_EQ(kiv_board_open(c.node.string().c_str(), nullptr, &board), KIV_NOT_FOUND);
    EXPECT_EQ(board, nullptr);
    const Failure failure = FailureOf(nullptr);
    EXPECT_EQ(failure.message, "Unable to open: SYSDAT2.DAT");
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_EQ(fs::path(failure.path), c.node / "SYSDAT2.DAT");
    // Another thread has failed no open.
    std::string otherThreads = "unset";
    std::thread([&] { otherThreads = kiv_board_message(nullptr); }).join();
    EXPECT_EQ(otherThreads, "");
  }
}

// A record that the file does not hold, a field outside its record: KIV_OUT_OF_RANGE with the
// family's message, and the file as it was. A field outside the record is refused before any
// file is opened, so a conference's missing file is not created by it.
TEST_F(BoardTest, RecordsAndFieldsOutOfRangeAreRefusedAndChangeNothing) {
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  fs::remove(Mwork("M0003.PTR"));
  struct Case {
    const char* file;
    long conference;
    long n;
    enum { kRead, kWrite, kRunRead, kChange } call;
    std::size_t offset, length;  // of the field that a change names
    const char* message;
  };
  const Case cases[] = {
      {"USERS.DAT", 0, 0, Case::kRead, 0, 0, "Disk read error: USERS.DAT"},
      {"USERS.DAT", 0, -1, Case::kRead, 0, 0, "Disk read error: USERS.DAT"},
      {"USERS.DAT", 0, kUsers + 1, Case::kRead, 0, 0, "Disk read error: USERS.DAT"},
      {"USERS.DAT", 0, 32768, Case::kRead, 0, 0, "Disk read error: USERS.DAT"},
      {"USERS.SUP", 0, kUsers + 1, Case::kRead, 0, 0, "Disk read error: USERS.SUP"},
      {"NODE.DAT", 0, 2, Case::kRead, 0, 0, "Disk read error: NODE.DAT"},
      {"USERS.DAT", 0, 0, Case::kWrite, 0, 0, "Disk write error: USERS.DAT"},
      {"USERS.DAT", 0, 32768, Case::kWrite, 0, 0, "Disk write error: USERS.DAT"},
      {"NODE.DAT", 0, 2, Case::kWrite, 0, 0, "Disk write error: NODE.DAT"},
      {"USERS.DAT", 0, kUsers, Case::kRunRead, 0, 0, "Disk read error: USERS.DAT"},  // records 6 to 8
      {"NODE.DAT", 0, 1, Case::kChange, 255, 2, "Field outside the record: NODE.DAT"},
      {"NODE.DAT", 0, 1, Case::kChange, 256, 1, "Field outside the record: NODE.DAT"},
      {"USERS.DAT", 0, 1, Case::kChange, kUserRecord - 3, 4, "Field outside the record: USERS.DAT"},
      {"Mnnnn.PTR", 3, 1, Case::kChange, 239, 1, "Field outside the record: Conference PTR file"},
  };
  const std::vector<fs::path> files = {Mwork("USERS.DAT"), Mwork("USERS.SUP"), Node("NODE.DAT")};
  std::vector<std::string> before;
  for (const fs::path& file : files) before.push_back(ReadFile(file));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " record " + std::to_string(c.n) + ", case " + std::to_string(&c - cases));
    const kiv_where where = Where(c.file, c.conference);
    const std::size_t size = kiv_board_record_size(board, where.file);
    ASSERT_GT(size, 0u);
    std::string buffer(3 * size, '\x5A');
    const std::uint32_t value = 0xFFFFFFFF;
    kiv_status status = KIV_OK;
    switch (c.call) {
      case Case::kRead: status = kiv_record_read(board, &where, c.n, buffer.data(), size); break;
      case Case::kWrite: status = kiv_record_write(board, &where, c.n, buffer.data(), size); break;
      case Case::kRunRead: status = kiv_records_read(board, &where, c.n, 3, buffer.data(), buffer.size()); break;
      case Case::kChange: status = kiv_record_change(board, &where, c.n, c.offset, c.length, &value, nullptr); break;
    }
    EXPECT_EQ(status, KIV_OUT_OF_RANGE);
    EXPECT_EQ(kiv_board_message(board), std::string(c.message));
    EXPECT_EQ(kiv_board_errno(board), 0);
    for (std::size_t f = 0; f < files.size(); ++f) EXPECT_EQ(ReadFile(files[f]), before[f]) << files[f];
  }
  EXPECT_FALSE(fs::exists(Mwork("M0003.PTR")));
  // A call that succeeds leaves no failure behind.
  const kiv_where users = Where("USERS.DAT");
  long count = 0;
  EXPECT_EQ(kiv_record_count(board, &users, &count), KIV_OK);
  EXPECT_EQ(count, kUsers);
  EXPECT_EQ(kiv_board_message(board), std::string());
  EXPECT_EQ(kiv_board_path(board), std::string());
  EXPECT_EQ(kiv_board_errno(board), 0);
}

// A run that reaches past the end is out of range: the caller's buffer holds the records that the
// file does hold, and beyond them what it held, never bytes of anything else.
TEST_F(BoardTest, RunReadPastTheEndIsOutOfRangeAndKeepsTheRestOfTheBuffer) {
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  const kiv_where users = Where("USERS.DAT");
  std::string buffer(3 * kUserRecord, '\x5A');
  EXPECT_EQ(kiv_records_read(board, &users, kUsers - 1, 3, buffer.data(), buffer.size()), KIV_OUT_OF_RANGE);
  EXPECT_EQ(buffer.substr(0, 2 * kUserRecord), kivtest::ReadFile(Mwork("USERS.DAT")).substr((kUsers - 2) * kUserRecord));
  EXPECT_EQ(buffer.substr(2 * kUserRecord), std::string(kUserRecord, '\x5A'));
  EXPECT_STREQ(kiv_board_message(board), "Disk read error: USERS.DAT");
}

// Another process holds what a call needs past the board's wait (the lock of a record, or the
// file in a sharing mode that refuses the board's open): KIV_HELD with the family's fixed message,
// errno EACCES and the file's host path, after the wait that the options set rather than the
// nodes' minute. Nothing of the call is held afterwards: once the other process lets go, a third
// takes the whole file at once (or opens it denying writers, where the board's open was refused).
TEST_F(BoardTest, HeldPastTheWaitIsAStatusAndLeavesNothingHeld) {
  struct Case {
    const char* what;
    fs::path file;
    std::string shflag;       // the holder's open, "r+b" with this sharing mode
    long lockAt, lockLength;  // the holder's lock; 0 bytes: none, the sharing mode holds it
    kiv_where where;
    enum { kRead, kRunWrite, kChange } call;
    long n;
    const char* message;  // null: the file's name after any prefix
  };
  const Case cases[] = {
      {"a record's lock, a read", Mwork("USERS.DAT"), kDenyNone, 512, 256, Where("USERS.DAT"), Case::kRead, 3,
       "Disk read error: USERS.DAT"},
      {"a record's lock, a run written", Mwork("USERS.DAT"), kDenyNone, 512, 256, Where("USERS.DAT"), Case::kRunWrite,
       1, "Disk write error: USERS.DAT"},
      {"a record's lock, a field's change", Mwork("USERS.DAT"), kDenyNone, 512, 256, Where("USERS.DAT"), Case::kChange,
       3, nullptr},
      {"NODE.DAT's lock, a read", Node("NODE.DAT"), kDenyNone, 0, 256, Where("NODE.DAT"), Case::kRead, 1,
       "Disk read error: NODE.DAT"},
      {"NODE.DAT held deny-write, a change", Node("NODE.DAT"), kDenyWrite, 0, 0, Where("NODE.DAT"), Case::kChange, 1,
       "Unable to open: NODE.DAT"},
      {"USERS.SUP held deny-write, a read", Mwork("USERS.SUP"), kDenyWrite, 0, 0, Where("USERS.SUP"), Case::kRead, 1,
       "Unable to open: USERS.SUP"},
  };
  struct Wait {
    kiv_wait wait;
    const char* name;
  };
  for (const Wait wait : {Wait{KIV_WAIT_CLASSIC, "classic"}, Wait{KIV_WAIT_FAST_HANDOFF, "fast hand-off"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", the " + wait.name + " wait");
      kiv_board* board = Open(wait.wait, 1);
      ASSERT_NE(board, nullptr);
      const std::string before = ReadFile(c.file);
      std::vector<std::string> commands = {"open", c.file.string(), "r+b", c.shflag};
      if (c.lockLength != 0) {
        commands.insert(commands.end(), {"lock", std::to_string(c.lockAt), std::to_string(c.lockLength)});
      }
      commands.insert(commands.end(), {"wait", c.lockLength != 0 ? "unlock" : "close"});
      if (c.lockLength != 0) commands.insert(commands.end(), {std::to_string(c.lockAt), std::to_string(c.lockLength)});
      Peer holder(commands);
      ASSERT_EQ(holder.ReadLine(), "open ok");
      if (c.lockLength != 0) {
        ASSERT_EQ(holder.ReadLine(), "lock ok");
      }

      const std::size_t size = kiv_board_record_size(board, c.where.file);
      std::string records(3 * size, '\x5A');
      const std::int16_t value = 99;
      const auto start = std::chrono::steady_clock::now();
      kiv_status status = KIV_OK;
      switch (c.call) {
        case Case::kRead: status = kiv_record_read(board, &c.where, c.n, records.data(), size); break;
        case Case::kRunWrite:
          status = kiv_records_write(board, &c.where, c.n, 3, records.data(), records.size());
          break;
        case Case::kChange: status = kiv_record_change(board, &c.where, c.n, 119, sizeof value, &value, nullptr); break;
      }
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(status, KIV_HELD);
      const Failure failure = FailureOf(board);
      if (c.message != nullptr) {
        EXPECT_EQ(failure.message, c.message);
      } else {
        EXPECT_TRUE(failure.message.ends_with(": " + c.file.filename().string())) << failure.message;
      }
      EXPECT_EQ(failure.error, EACCES);
      EXPECT_EQ(fs::path(failure.path), c.file);
      EXPECT_GE(waited, std::chrono::milliseconds(900)) << "the wait of a second";
      EXPECT_LT(waited, std::chrono::seconds(30)) << "the nodes' minute, not the board's wait";
      EXPECT_EQ(ReadFile(c.file), before) << "a transfer that did not get its lock moves nothing";

      holder.Continue();
      EXPECT_EQ(holder.ReadLine(), c.lockLength != 0 ? "unlocked" : "closed");
      if (c.lockLength != 0) {
        Peer third({"open", c.file.string(), "r+b", kDenyNone, "lock", "0", std::to_string(before.size())});
        EXPECT_EQ(third.ReadLine(), "open ok");
        EXPECT_EQ(third.ReadLine(), "lock ok") << "a lock of the call is still held";
      } else {
        Peer third({"open", c.file.string(), "r+b", kDenyWrite});
        EXPECT_EQ(third.ReadLine(), "open ok") << "the board keeps the file open";
      }
    }
  }
}

// What the contract calls misuse is refused with KIV_MISUSE, before anything is moved: a null
// board, a null `where`, one that names no file or a file not of the table, DOORS.TMP without its
// directory, a buffer of another size than the records'.
TEST_F(BoardTest, MisuseIsRefusedAndMovesNothing) {
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  const kiv_where users = Where("USERS.DAT");
  const kiv_file_info copy = *users.file;  // the table's row, but not the table's
  const kiv_where noFile = {nullptr, 0, nullptr}, foreign = {&copy, 0, nullptr}, doors = Where("DOORS.TMP");
  std::string record(kUserRecord, '\x5A'), run(3 * kUserRecord, '\x5A');
  const std::string untouched = record;
  long out = 0;
  const std::uint32_t value = 1;
  struct Case {
    const char* what;
    std::function<kiv_status()> call;
  };
  const Case cases[] = {
      {"count, a null board", [&] { return kiv_record_count(nullptr, &users, &out); }},
      {"read, a null board", [&] { return kiv_record_read(nullptr, &users, 1, record.data(), record.size()); }},
      {"write, a null board", [&] { return kiv_record_write(nullptr, &users, 1, record.data(), record.size()); }},
      {"run read, a null board", [&] { return kiv_records_read(nullptr, &users, 1, 3, run.data(), run.size()); }},
      {"run write, a null board", [&] { return kiv_records_write(nullptr, &users, 1, 3, run.data(), run.size()); }},
      {"change, a null board", [&] { return kiv_record_change(nullptr, &users, 1, kPostedAt, 4, &value, nullptr); }},
      {"user search, a null board", [&] { return kiv_user_find(nullptr, KeyOf(1), &out); }},
      {"message search, a null board", [&] { return kiv_message_find(nullptr, 1, 1, &out); }},
      {"next message, a null board", [&] { return kiv_message_next(nullptr, 1, 1, &out); }},
      {"counters, a null board", [&] { return kiv_messages_counted(nullptr, KeyOf(1), KeyOf(2), 1); }},
      {"waiting messages, a null board", [&] { return kiv_waiting_adjust(nullptr, KeyOf(1), 1, 1); }},
      {"copy, a null board", [&] { return kiv_file_copy(nullptr, "NODE.DAT", "NODE.BAK"); }},
      {"read, a null where", [&] { return kiv_record_read(board, nullptr, 1, record.data(), record.size()); }},
      {"count, a null where", [&] { return kiv_record_count(board, nullptr, &out); }},
      {"read, a where of no file", [&] { return kiv_record_read(board, &noFile, 1, record.data(), record.size()); }},
      {"write, a file not of the table",
       [&] { return kiv_record_write(board, &foreign, 1, record.data(), record.size()); }},
      {"read, DOORS.TMP without its directory", [&] { return kiv_record_read(board, &doors, 1, record.data(), 256); }},
      {"read into 255 bytes", [&] { return kiv_record_read(board, &users, 1, record.data(), kUserRecord - 1); }},
      {"write from 257 bytes", [&] { return kiv_record_write(board, &users, 1, run.data(), kUserRecord + 1); }},
      {"read into 0 bytes", [&] { return kiv_record_read(board, &users, 1, record.data(), 0); }},
      {"run of 3 read into 2 records",
       [&] { return kiv_records_read(board, &users, 1, 3, run.data(), 2 * kUserRecord); }},
      {"run of 3 written from 4 records",
       [&] { return kiv_records_write(board, &users, 1, 3, run.data(), 4 * kUserRecord); }},
  };
  const std::string usersBefore = ReadFile(Mwork("USERS.DAT"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), KIV_MISUSE);
    EXPECT_EQ(record, untouched);
    EXPECT_EQ(ReadFile(Mwork("USERS.DAT")), usersBefore);
  }
  EXPECT_FALSE(fs::exists(Node("NODE.BAK")));
  EXPECT_EQ(kiv_board_record_size(board, nullptr), 0u);
  EXPECT_EQ(kiv_board_record_size(board, &copy), 0u);
  char path[64] = "unchanged";
  EXPECT_EQ(kiv_board_file_path(nullptr, &users, path, sizeof path), 0u);
  EXPECT_EQ(kiv_board_file_path(board, &noFile, path, sizeof path), 0u);
  kiv_board_close(nullptr);  // ignored
}

// ---- Runs of records ----

// A run of records moves under one lock of all its bytes, and reads or writes exactly them.
TEST_F(BoardTest, RunOfRecordsMovesUnderOneLockOfAllItsBytes) {
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  auto describe = [](int, long offset, long length) { return std::to_string(offset) + "+" + std::to_string(length); };
  struct Case {
    const char* file;
    std::size_t size;
  };
  for (const Case c : {Case{"USERS.DAT", kUserRecord}, Case{"USERS.SUP", kSupplemental}}) {
    SCOPED_TRACE(c.file);
    const kiv_where where = Where(c.file);
    ASSERT_EQ(kiv_board_record_size(board, where.file), c.size);
    std::string one(c.size, '\0');
    ASSERT_EQ(kiv_record_read(board, &where, 1, one.data(), one.size()), KIV_OK);  // the file is open
    EXPECT_EQ(one, Record(ReadFile(Mwork(c.file)), 1, c.size));

    std::string run(3 * c.size, '\0');
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = char(i * 7 + 3);
    std::string expected = ReadFile(Mwork(c.file)).replace(c.size, run.size(), run);
    {
      kivtest::ScopedLockRecorder recorder(describe);
      ASSERT_EQ(kiv_records_write(board, &where, 2, 3, run.data(), run.size()), KIV_OK);
      EXPECT_EQ(recorder.locks(), std::vector<std::string>{describe(0, long(c.size), long(run.size()))});
    }
    EXPECT_EQ(ReadFile(Mwork(c.file)), expected);
    {
      std::string all(kUsers * c.size, '\0');
      kivtest::ScopedLockRecorder recorder(describe);
      ASSERT_EQ(kiv_records_read(board, &where, 1, kUsers, all.data(), all.size()), KIV_OK);
      EXPECT_EQ(recorder.locks(), std::vector<std::string>{describe(0, 0, long(all.size()))});
      EXPECT_EQ(all, expected);
    }
    // A run that starts at count + 1 adds its records at the end.
    ASSERT_EQ(kiv_records_write(board, &where, kUsers + 1, 2, run.data(), 2 * c.size), KIV_OK);
    long count = 0;
    EXPECT_EQ(kiv_record_count(board, &where, &count), KIV_OK);
    EXPECT_EQ(count, kUsers + 2);
    EXPECT_EQ(ReadFile(Mwork(c.file)), expected + run.substr(0, 2 * c.size));
  }
}

// ---- Searches ----

TEST_F(BoardTest, UsersAreFoundByKeyInUsersIdxAndThenInAliasIdx) {
  TempDir noAliasesDir;
  const kivboard::Board noAliases = kivboard::MakeBoard(noAliasesDir.path(), {.users = kUsers, .aliases = false});
  kiv_board* withAliases = Open();
  kiv_board* without = Open(noAliases.node);
  ASSERT_NE(withAliases, nullptr);
  ASSERT_NE(without, nullptr);
  struct Case {
    const char* what;
    kiv_board* board;
    std::uint32_t key;
    kiv_status status;
    long record;
  };
  const Case cases[] = {
      {"the first user's key", withAliases, KeyOf(1), KIV_OK, 1},
      {"the last user's key", withAliases, KeyOf(kUsers), KIV_OK, kUsers},
      {"an alias", withAliases, AliasOf(3), KIV_OK, 3},
      {"a key of no user", withAliases, kNoUser, KIV_NOT_FOUND, 0},
      {"a key without aliases", without, KeyOf(3), KIV_OK, 3},
      {"an alias without aliases", without, AliasOf(3), KIV_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    long record = -1;
    EXPECT_EQ(kiv_user_find(c.board, c.key, &record), c.status);
    if (c.status == KIV_OK) {
      EXPECT_EQ(record, c.record);
    }
  }
}

// The index of conference 2 holds the numbers 10, 20 and 30; that of conference 3 -1, 0 and 5
// (signed); that of conference 1 nothing.
TEST_F(BoardTest, MessagesAreFoundInAConferencesIndex) {
  auto index = [](std::vector<std::int32_t> numbers) {
    std::string bytes;
    for (const std::int32_t number : numbers)
      bytes += std::string(8, '\x11') + Field(std::uint32_t(number), 4) + "tail";
    return bytes;
  };
  kivtest::WriteFile(Mwork("M0002.IDX"), index({10, 20, 30}));
  kivtest::WriteFile(Mwork("M0003.IDX"), index({-1, 0, 5}));
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  enum Search { kExact, kNext };
  struct Case {
    Search search;
    long conference;
    std::int32_t number;
    long record;  // 0: KIV_NOT_FOUND
  };
  const Case cases[] = {
      {kExact, 2, 10, 1}, {kExact, 2, 20, 2}, {kExact, 2, 30, 3}, {kExact, 2, 25, 0}, {kExact, 2, 5, 0},
      {kExact, 2, 31, 0}, {kNext, 2, 5, 1},   {kNext, 2, 10, 1},  {kNext, 2, 15, 2},  {kNext, 2, 20, 2},
      {kNext, 2, 25, 3},  {kNext, 2, 30, 3},  {kNext, 2, 31, 0},  {kExact, 3, -1, 1}, {kExact, 3, 0, 2},
      {kNext, 3, -5, 1},  {kNext, 3, 1, 3},   {kExact, 1, 1, 0},  {kNext, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.search == kExact ? "find " : "next ") + std::to_string(c.number) + " in conference " +
                 std::to_string(c.conference));
    long record = -1;
    const kiv_status status = c.search == kExact ? kiv_message_find(board, c.conference, c.number, &record)
                                                 : kiv_message_next(board, c.conference, c.number, &record);
    EXPECT_EQ(status, c.record != 0 ? KIV_OK : KIV_NOT_FOUND);
    if (c.record != 0) {
      EXPECT_EQ(record, c.record);
    }
  }
}

// ---- The counters ----

TEST_F(BoardTest, MessageCountedRaisesTheSendersPostedAndTheRecipientsWaiting) {
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  struct Case {
    const char* what;
    std::uint32_t sender, recipient;
    long conference;
    kiv_status status;
    int posted, waiting;  // the users whose counts go up; 0: none
  };
  const Case cases[] = {
      {"a key and an alias", KeyOf(2), AliasOf(3), 2, KIV_OK, 2, 3},
      {"to oneself", KeyOf(4), KeyOf(4), 1, KIV_OK, 4, 4},
      {"an unknown sender", kNoUser, KeyOf(5), 3, KIV_OK, 0, 5},
      {"an unknown recipient", KeyOf(1), kNoUser, 1, KIV_OK, 1, 0},
      {"conference 0", KeyOf(1), KeyOf(2), 0, KIV_OUT_OF_RANGE, 0, 0},
      {"a conference past the board's", KeyOf(1), KeyOf(2), kConferences + 1, KIV_OUT_OF_RANGE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string users = ReadFile(Mwork("USERS.DAT")), sup = ReadFile(Mwork("USERS.SUP"));
    EXPECT_EQ(kiv_messages_counted(board, c.sender, c.recipient, c.conference), c.status);
    if (c.posted != 0) {
      const std::size_t at = std::size_t(c.posted - 1) * kUserRecord + kPostedAt;
      users.replace(at, 4, Field(ValueAt(users, at, 4) + 1, 4));
    }
    if (c.waiting != 0) {
      const std::size_t at =
          std::size_t(c.waiting - 1) * kSupplemental + std::size_t(c.conference - 1) * 10 + kWaitingAt;
      sup.replace(at, 2, Field(ValueAt(sup, at, 2) + 1, 2));
    }
    EXPECT_EQ(ReadFile(Mwork("USERS.DAT")), users);
    EXPECT_EQ(ReadFile(Mwork("USERS.SUP")), sup);
  }
}

// The counts stop at their fields' limits and never wrap; waiting messages never go below 0.
TEST_F(BoardTest, CountsStayWithinTheirFields) {
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  constexpr int kUser = 2, kConference = 3;
  const std::size_t waitingAt = (kUser - 1) * kSupplemental + (kConference - 1) * 10 + kWaitingAt;
  struct Waiting {
    std::int16_t stored;
    int change;
    std::int16_t result;
  };
  for (const Waiting c : {Waiting{3, -5, 0}, Waiting{3, -3, 0}, Waiting{3, 2, 5}, Waiting{3, 0, 3},
                          Waiting{-32768, -1, 0}, Waiting{32767, 1, 32767}, Waiting{32000, 1000, 32767}}) {
    SCOPED_TRACE(std::to_string(c.stored) + " waiting, a change of " + std::to_string(c.change));
    WriteAt(Mwork("USERS.SUP"), waitingAt, Field(std::uint16_t(c.stored), 2));
    std::string expected = ReadFile(Mwork("USERS.SUP"));
    expected.replace(waitingAt, 2, Field(std::uint16_t(c.result), 2));
    EXPECT_EQ(kiv_waiting_adjust(board, KeyOf(kUser), kConference, c.change), KIV_OK);
    EXPECT_EQ(ReadFile(Mwork("USERS.SUP")), expected);
  }
  const std::string sup = ReadFile(Mwork("USERS.SUP"));
  EXPECT_EQ(kiv_waiting_adjust(board, kNoUser, kConference, 1), KIV_OK);
  EXPECT_EQ(kiv_waiting_adjust(board, KeyOf(kUser), kConferences + 1, 1), KIV_OUT_OF_RANGE);
  EXPECT_EQ(ReadFile(Mwork("USERS.SUP")), sup);

  const std::size_t postedAt = (kUser - 1) * kUserRecord + kPostedAt;
  for (const auto& [stored, result] : {std::pair{65535u, 65536u}, std::pair{4294967295u, 4294967295u}}) {
    SCOPED_TRACE(std::to_string(stored) + " posted");
    WriteAt(Mwork("USERS.DAT"), postedAt, Field(stored, 4));
    EXPECT_EQ(kiv_messages_counted(board, KeyOf(kUser), kNoUser, 1), KIV_OK);
    EXPECT_EQ(ValueAt(ReadFile(Mwork("USERS.DAT")), postedAt, 4), result);
  }
}

// ---- The copy ----

// A copy's paths are taken from node 1's directory, not from the current one; what fails is a
// status and the message of the file, as the call named it, and no target is made of nothing.
TEST_F(BoardTest, CopyIsOfNode1sDirectoryAndSaysWhatCameOfIt) {
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  TempDir elsewhere;
  kivtest::ScopedCurrentDirectory away(elsewhere.path());
  EXPECT_EQ(kiv_file_copy(board, "NODE.DAT", "NODE.BAK"), KIV_OK) << kiv_board_message(board);
  EXPECT_EQ(ReadFile(Node("NODE.BAK")), ReadFile(Node("NODE.DAT")));
  EXPECT_EQ(kiv_file_copy(board, "NOSUCH.DAT", "NOSUCH.BAK"), KIV_NOT_FOUND);
  EXPECT_STREQ(kiv_board_message(board), "Unable to open: NOSUCH.DAT");
  EXPECT_EQ(kiv_board_errno(board), ENOENT);
  EXPECT_EQ(fs::path(kiv_board_path(board)), Node("NOSUCH.DAT"));
  EXPECT_FALSE(fs::exists(Node("NOSUCH.BAK")));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// ---- Words, paths and the current directory ----

TEST(BoardStatusText, EachStatusHasWordsOfItsOwn) {
  EXPECT_STREQ(kiv_status_text(KIV_OK), "done");
  EXPECT_STREQ(kiv_status_text(KIV_HELD), "held past the wait");
  std::set<std::string> texts;
  for (const kiv_status status : {KIV_OK, KIV_HELD, KIV_NOT_FOUND, KIV_NO_PERMISSION, KIV_OUT_OF_RANGE, KIV_MALFORMED,
                                  KIV_IO, KIV_NO_MEMORY, KIV_MISUSE}) {
    const char* text = kiv_status_text(status);
    ASSERT_NE(text, nullptr) << status;
    EXPECT_STRNE(text, "") << status;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), 9u) << "two statuses with the same words";
  ASSERT_NE(kiv_status_text(kiv_status(99)), nullptr);
}

// A board opened by a relative path, whose SYSDAT2.DAT names its main directory relative to node
// 1's directory, is found where they led when it was opened, whatever the current directory is
// later; the process's current directory is never changed, and nothing is made in it.
TEST_F(BoardTest, CurrentDirectoryIsNeitherUsedNorChanged) {
  TempDir relative, elsewhere;
  const kivboard::Board board =
      kivboard::MakeBoard(relative.path(), {.users = kUsers, .conferences = kConferences, .fileAreas = kFileAreas},
                          {.mainDirectory = "..\\BOARD", .leftOut = {}});
  fs::create_directory(board.node / "DOOR");
  kivtest::WriteFile(board.node / "DOOR" / "DOORS.TMP", std::string(256, 'D'));
  kiv_board* opened_ = nullptr;
  {
    kivtest::ScopedCurrentDirectory in(relative.path());
    ASSERT_EQ(kiv_board_open(board.node.filename().string().c_str(), nullptr, &opened_), KIV_OK)
        << kiv_board_message(nullptr);
    opened.push_back(opened_);
    EXPECT_TRUE(fs::equivalent(fs::current_path(), relative.path()));
  }
  kivtest::ScopedCurrentDirectory away(elsewhere.path());
  EXPECT_STREQ(kiv_board_main_directory(opened_), "..\\BOARD");
  const kiv_where node = Where("NODE.DAT"), users = Where("USERS.DAT"), doors = Where("DOORS.TMP", 0, "DOOR");
  std::string record(256, '\0');
  EXPECT_EQ(kiv_record_read(opened_, &node, 1, record.data(), record.size()), KIV_OK) << kiv_board_message(opened_);
  EXPECT_EQ(record, ReadFile(board.node / "NODE.DAT"));
  EXPECT_EQ(kiv_record_read(opened_, &doors, 1, record.data(), record.size()), KIV_OK) << kiv_board_message(opened_);
  EXPECT_EQ(record, std::string(256, 'D'));
  long count = 0;
  EXPECT_EQ(kiv_record_count(opened_, &users, &count), KIV_OK) << kiv_board_message(opened_);
  EXPECT_EQ(count, kUsers);
  const std::int16_t level = 77;
  EXPECT_EQ(kiv_record_change(opened_, &node, 1, offsetof(NODEDATA, NodeSecurityLevel), sizeof level, &level, nullptr),
            KIV_OK);
  EXPECT_EQ(ValueAt(ReadFile(board.node / "NODE.DAT"), 119, 2), 77u);
  EXPECT_TRUE(fs::equivalent(fs::current_path(), elsewhere.path()));
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "a file made in the current directory";
}

// The host path of a file, as the board opens it: its letter case found as the nodes find it,
// and its length given whatever the buffer holds.
TEST_F(BoardTest, FilePathIsTheHostsNameOfTheFile) {
  fs::rename(Mwork("USERS.DAT"), Mwork("users.dat"));
  kiv_board* board = Open();
  ASSERT_NE(board, nullptr);
  const kiv_where users = Where("USERS.DAT"), index = Where("Mnnnn.IDX", 2);
#ifdef _WIN32
  const std::string expected = Mwork("USERS.DAT").string();  // Windows opens a name in any letter case
#else
  const std::string expected = Mwork("users.dat").string();
#endif
  char path[4096];
  EXPECT_EQ(kiv_board_file_path(board, &users, path, sizeof path), expected.size());
  EXPECT_EQ(path, expected);
  char shortBuffer[5] = "XXXX";
  EXPECT_EQ(kiv_board_file_path(board, &users, shortBuffer, sizeof shortBuffer), expected.size());
  EXPECT_EQ(std::string(shortBuffer), expected.substr(0, 4));
  EXPECT_EQ(kiv_board_file_path(board, &index, path, sizeof path), Mwork("M0002.IDX").string().size());
  EXPECT_EQ(path, Mwork("M0002.IDX").string());
}

}  // namespace
