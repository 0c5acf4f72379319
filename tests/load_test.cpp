// Sixteen nodes at once on one board, each its own process, for a bounded time: record reads,
// whole-record writes and posted messages mixed at random. No record read is torn (each is one
// that some node wrote whole), no message goes uncounted, and every node ends.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board.h"
#include "seams.h"
#include "support.h"

namespace {

#ifdef _WIN32
TEST(Load, SixteenNodesTearNoRecordAndLoseNoMessage) {
  GTEST_SKIP() << "the nodes are forked copies of this process, and Windows cannot fork";
}
#else

constexpr int kNodes = 16;
constexpr int kUsers = 20;
constexpr int kFileAreas = 6;
constexpr int16_t kConference = 3;
constexpr int16_t kPoster = 1;  // sender of every message; no node writes its record whole
constexpr auto kRunTime = std::chrono::milliseconds(1500);

enum NodeStatus { kClean = 0, kTornRecord = 4, kFatal = 5 };

// A whole record: every byte is its writer's stamp, so a mix of two writes shows.
template <typename Record>
void Stamp(Record& record, unsigned char stamp) {
  std::memset(&record, stamp, sizeof record);
}

template <typename Record>
bool IsWhole(const Record& record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (std::size_t i = 1; i < sizeof record; ++i) {
    if (bytes[i] != bytes[0]) return false;
  }
  return true;
}

[[noreturn]] void EndNode(const char*, ...) { _exit(kFatal); }

// Messages posted, by recipient's record number; spread over every user, so that no waiting count
// reaches its limit.
using Posted = std::array<std::uint32_t, kUsers + 1>;

std::uint32_t KeyOfRecord(int16_t record) {
  for (int16_t i = 0; i < NumberOfUsers; ++i) {
    if (UsersIndex[i].UserRecordNumber == record) return UsersIndex[i].UserKey;
  }
  return 0;
}

// One node's run: returns through _exit, with the messages it posted written to `out`.
[[noreturn]] void RunNode(int node, const kivboard::Board& board, int out) {
  KivErrorRoutine = EndNode;
  // A busy lock is tried again soon; the fast hand-off's own sleeps are short already.
  if (!kivtest::FastHandOff()) dos::seam::ReplaceDelay([](unsigned) { usleep(200); });
  std::strcpy(Node1sMainDirectory, board.main.string().c_str());
  KivInitialize();
  KivOpenFAREADAT();
  std::mt19937 random(unsigned(node) * 7919u + 1u);
  const std::uint32_t poster = KeyOfRecord(kPoster);
  Posted posted{};
  const auto end = std::chrono::steady_clock::now() + kRunTime;
  while (std::chrono::steady_clock::now() < end) {
    const int16_t user = int16_t(2 + random() % (kUsers - 1));  // any user but the poster
    const int16_t area = int16_t(1 + random() % kFileAreas);
    const unsigned char stamp = static_cast<unsigned char>(node * 16 + random() % 16);
    switch (random() % 5) {
      case 0: Stamp(UsersData, stamp); KivWriteUSERSDAT(user); break;
      case 1: Stamp(FAreaData, stamp); KivWriteFAREADAT(area); break;
      case 2: KivReadUSERSDAT(user); if (!IsWhole(UsersData)) _exit(kTornRecord); break;
      case 3: KivReadFAREADAT(area); if (!IsWhole(FAreaData)) _exit(kTornRecord); break;
      case 4: KivUpdateFromAndTo(poster, KeyOfRecord(user), kConference); ++posted[std::size_t(user)]; break;
    }
  }
  if (write(out, &posted, sizeof posted) != sizeof posted) _exit(kFatal);
  _exit(kClean);
}

TEST(Load, SixteenNodesTearNoRecordAndLoseNoMessage) {
  kivtest::TempDir dir;
  kivboard::BoardSize size;
  size.users = kUsers;
  size.conferences = 4;
  size.fileAreas = kFileAreas;
  const kivboard::Board board = kivboard::MakeBoard(dir.path(), size);
  // Every record that a node may read starts whole.
  {
    std::strcpy(Node1sMainDirectory, board.main.string().c_str());
    KivInitialize();
    KivOpenFAREADAT();
    for (int16_t user = 2; user <= kUsers; ++user) {
      Stamp(UsersData, 0);
      KivWriteUSERSDAT(user);
    }
    for (int16_t area = 1; area <= kFileAreas; ++area) {
      Stamp(FAreaData, 0);
      KivWriteFAREADAT(area);
    }
    KivReadUSERSDAT(kPoster);
  }
  const std::uint32_t postedBefore = UsersData.MessagesPosted;
  Posted waitingBefore{};
  for (int16_t user = 2; user <= kUsers; ++user) {
    KivReadUSERSSUP(user);
    waitingBefore[std::size_t(user)] = std::uint32_t(UsersSupMessages[kConference - 1].WaitingMessages);
  }

  int counts[2];
  ASSERT_EQ(pipe(counts), 0);
  std::vector<pid_t> nodes;
  for (int node = 0; node < kNodes; ++node) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);  // a node that never ends fails the test rather than hanging it
      RunNode(node, board, counts[1]);
    }
    nodes.push_back(pid);
  }
  close(counts[1]);
  for (const pid_t pid : nodes) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kClean)
        << "node status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  }
  Posted posted{};
  for (Posted count; read(counts[0], &count, sizeof count) == sizeof count;) {
    for (std::size_t user = 0; user < posted.size(); ++user) posted[user] += count[user];
  }
  close(counts[0]);

  KivReadUSERSDAT(kPoster);
  EXPECT_EQ(UsersData.MessagesPosted - postedBefore, std::accumulate(posted.begin(), posted.end(), 0u));
  for (int16_t user = 2; user <= kUsers; ++user) {
    KivReadUSERSSUP(user);
    const std::uint32_t waiting = std::uint32_t(UsersSupMessages[kConference - 1].WaitingMessages);
    ASSERT_LT(waitingBefore[std::size_t(user)] + posted[std::size_t(user)], 32767u) << "too many for the count";
    EXPECT_EQ(waiting, waitingBefore[std::size_t(user)] + posted[std::size_t(user)]) << "user " << user;
  }
}

// A program that starts the toolkit once and then forks workers, each posting through the files
// that start-up opened: every count arrives, and no record but the sender's and the recipient's
// changes, nor any byte of theirs but the counts.
TEST(Load, WorkersForkedAfterStartUpLoseNoCountAndMixNoRecords) {
  constexpr int kWorkers = 4;
  constexpr int kCalls = 250;
  kivtest::TempDir dir;
  kivboard::BoardSize size;
  size.users = 6;
  const kivboard::Board board = kivboard::MakeBoard(dir.path(), size);
  std::strcpy(Node1sMainDirectory, board.main.string().c_str());
  KivInitialize();
  const std::uint32_t sender = UsersIndex[0].UserKey, recipient = UsersIndex[1].UserKey;
  const int16_t senderRecord = UsersIndex[0].UserRecordNumber, recipientRecord = UsersIndex[1].UserRecordNumber;
  KivReadUSERSDAT(senderRecord);
  const std::uint32_t postedBefore = UsersData.MessagesPosted;
  KivReadUSERSSUP(recipientRecord);
  const int16_t waitingBefore = UsersSupMessages[kConference - 1].WaitingMessages;
  const std::filesystem::path users = board.main / "MWORK" / "USERS.DAT";
  const std::filesystem::path supplements = board.main / "MWORK" / "USERS.SUP";
  const std::string usersBefore = kivtest::ReadFile(users), supplementsBefore = kivtest::ReadFile(supplements);

  std::vector<pid_t> workers;
  for (int worker = 0; worker < kWorkers; ++worker) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      KivErrorRoutine = EndNode;
      // A busy lock is tried again soon; the fast hand-off's own sleeps are short already.
      if (!kivtest::FastHandOff()) dos::seam::ReplaceDelay([](unsigned) { usleep(200); });
      for (int call = 0; call < kCalls; ++call) KivUpdateFromAndTo(sender, recipient, kConference);
      _exit(kClean);
    }
    workers.push_back(pid);
  }
  for (const pid_t pid : workers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kClean);
  }

  KivReadUSERSDAT(senderRecord);
  const std::uint32_t posted = UsersData.MessagesPosted;
  EXPECT_EQ(posted, postedBefore + kWorkers * kCalls);
  KivReadUSERSSUP(recipientRecord);
  const int16_t waiting = UsersSupMessages[kConference - 1].WaitingMessages;
  EXPECT_EQ(waiting, waitingBefore + kWorkers * kCalls);
  // Apart from those two counts, both files hold what they held.
  std::string usersExpected = usersBefore, supplementsExpected = supplementsBefore;
  const std::size_t postedAt = std::size_t(senderRecord - 1) * sizeof(USERSDATA) + offsetof(USERSDATA, MessagesPosted);
  std::memcpy(usersExpected.data() + postedAt, &posted, sizeof posted);
  const std::size_t waitingAt = std::size_t(recipientRecord - 1) * std::size_t(SupplementalLength) +
                                (kConference - 1) * sizeof(USERSSUPMESSAGE) + offsetof(USERSSUPMESSAGE, WaitingMessages);
  std::memcpy(supplementsExpected.data() + waitingAt, &waiting, sizeof waiting);
  EXPECT_TRUE(kivtest::ReadFile(users) == usersExpected) << "USERS.DAT changed beyond the sender's count";
  EXPECT_TRUE(kivtest::ReadFile(supplements) == supplementsExpected) << "USERS.SUP changed beyond the count";
}

#endif  // _WIN32

}  // namespace
