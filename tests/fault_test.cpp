// Faults between nodes, as the toolkit meets them: a node killed while it holds a record lock or
// a deny-write handle, a disk that fills during a record write, a file that another node cuts
// short, and a board that an ordinary user may not write. None of them may hang a node: each test
// ends by its timer if the toolkit loops, and so does each child that a test forks.
#include <kiv/general.h>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include <kiv/sfiles.h>

#include "seams.h"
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

constexpr unsigned kHangSeconds = 20;
const std::string kDenyNone = std::to_string(KIV_SH_DENYNO);
const std::string kDenyWrite = std::to_string(KIV_SH_DENYWR);

std::string NodeRecord() { return std::string(reinterpret_cast<const char*>(&NodeData), sizeof NodeData); }

// A board of the test's own, with the node's files in the current directory.
class FaultTest : public ::testing::Test {
 protected:
  FaultTest() : inNode(dir.path()) {}
  void SetUp() override {
    kivtest::EndIfHung(kHangSeconds);
    IsShare = 1;
    std::memset(&NodeData, 'N', sizeof NodeData);
    std::strcpy(Node1sMainDirectory, dir.path().string().c_str());
  }
  void TearDown() override {
    IsShare = 0;
    Node1sMainDirectory[0] = '\0';
    kivtest::EndIfHung(0);
  }
  TempDir dir;
  kivtest::ScopedCurrentDirectory inNode;
  std::string node = dir / "NODE.DAT";
};

// Runs `call` while the peer holds on, kills the peer at the `killAt`th sleep of the retries,
// and gives the number of sleeps that the call took in all.
std::size_t SleepsWithPeerKilledAt(Peer& peer, int killAt, const std::function<void()>& call) {
  ScopedDelay delay([&](int sleeps) {
    if (sleeps == killAt) peer.Kill();
  });
  EXPECT_EQ(FatalMessageOf(call), "");
  return delay.sleeps().size();
}

TEST_F(FaultTest, RecordLockOfAKilledNodeIsFreedAndTheWaitingNodeGoesOn) {
  struct Case {
    const char* what;
    void (*transfer)();
    int killAt;  // 61: after a whole series of lock attempts and a reopen
    char record;  // what NODE.DAT and NodeData hold in the end
  } cases[] = {
      {"read", KivReadNODEDAT, 3, 'o'},
      {"write", KivWriteNODEDAT, 3, 'N'},
      {"read after a reopen", KivReadNODEDAT, 61, 'o'},
  };
  for (const Case& c : cases) {
    WriteFile(node, Bytes(256, 'o') + "tail");
    std::memset(&NodeData, 'N', sizeof NodeData);
    Peer peer({"open", node, "r+b", kDenyNone, "lock", "100", "10", "sleep", "60000"});
    ASSERT_EQ(peer.ReadLine(), "open ok");
    ASSERT_EQ(peer.ReadLine(), "lock ok");
    EXPECT_EQ(SleepsWithPeerKilledAt(peer, c.killAt, c.transfer), std::size_t(c.killAt)) << c.what;
    EXPECT_EQ(NodeRecord(), Bytes(256, c.record)) << c.what;
    EXPECT_EQ(ReadFile(node), Bytes(256, c.record) + "tail") << c.what;
  }
}

TEST_F(FaultTest, DenyWriteHandleOfAKilledNodeStopsRefusingTheOpen) {
  WriteFile(node, Bytes(256, 'o'));
  Peer reader({"open", node, "rb", kDenyWrite, "sleep", "60000"});
  ASSERT_EQ(reader.ReadLine(), "open ok");
  EXPECT_EQ(SleepsWithPeerKilledAt(reader, 5, KivReadNODEDAT), 5u);
  EXPECT_EQ(NodeRecord(), Bytes(256, 'o'));

  // A copy whose target a node that crashed was reading under deny-write.
  const std::string source = dir / "SOURCE.DAT", target = dir / "TARGET.DAT";
  WriteFile(source, Bytes(70000, 's'));
  WriteFile(target, "old");
  Peer copier({"open", target, "rb", kDenyWrite, "sleep", "60000"});
  ASSERT_EQ(copier.ReadLine(), "open ok");
  EXPECT_EQ(SleepsWithPeerKilledAt(copier, 4, [&] { KivCopyFile(source.c_str(), target.c_str()); }), 4u);
  EXPECT_EQ(ReadFile(target), Bytes(70000, 's'));
}

TEST_F(FaultTest, FullDiskDuringARecordWriteEndsWithTheWriteMessageAndLeavesTheRestOfTheFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the full disk is a POSIX file-size limit, which Windows does not have";
#else
  std::filesystem::create_directory(dir.path() / "DOORDIR");
  const std::string before = Bytes(256, 'o') + Bytes(744, 't');
  struct Case {
    const char* file;
    void (*write)();
    const char* message;
  } cases[] = {
      {"NODE.DAT", KivWriteNODEDAT, "Disk write error: NODE.DAT"},
      {"SYSDAT1.DAT", KivWriteSYSDAT1DAT, "Disk write error: SYSDAT1.DAT"},
      {"SYSDAT2.DAT", KivWriteSYSDAT2DAT, "Disk write error: SYSDAT2.DAT"},
      {"DOORDIR/DOORS.TMP", [] { KivWriteDOORSTMP("DOORDIR"); }, "Disk write error: DOORS.TMP"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / c.file, before);
    const auto result = RunInChild([&] {
      alarm(kHangSeconds);
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit full = {200, 200};  // the disk takes no byte of the file past offset 200
      setrlimit(RLIMIT_FSIZE, &full);
      c.write();
    });
    EXPECT_EQ(result.exitStatus, 1) << c.file;
    EXPECT_EQ(result.output, c.message) << c.file;
    const std::string after = ReadFile(dir / c.file);
    EXPECT_EQ(after.size(), before.size()) << c.file;
    EXPECT_EQ(after.substr(256), before.substr(256)) << c.file;
  }
#endif
}

TEST_F(FaultTest, NodeDatCutShortByAnotherNodeEndsWithTheReadMessage) {
  WriteFile(node, Bytes(256, 'o'));
  Peer peer({"open", node, "r+b", kDenyNone, "wait", "truncate", "100", "wait",
             "lock", "0", "256", "wait", "truncate", "0", "unlock", "0", "256", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ScopedDelay delay([&](int sleeps) {
    if (sleeps != 2) return;
    peer.Continue();
    EXPECT_EQ(peer.ReadLine(), "truncated");
    EXPECT_EQ(peer.ReadLine(), "unlocked");
  });
  KivReadNODEDAT();
  // Between two transfers.
  peer.Continue();
  ASSERT_EQ(peer.ReadLine(), "truncated");
  EXPECT_EQ(FatalMessageOf(KivReadNODEDAT), "Disk read error: NODE.DAT");
  EXPECT_TRUE(delay.sleeps().empty());
  // While the node waits for the record's lock.
  WriteFile(node, Bytes(256, 'o'));
  peer.Continue();
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  EXPECT_EQ(FatalMessageOf(KivReadNODEDAT), "Disk read error: NODE.DAT");
  EXPECT_EQ(delay.sleeps().size(), 2u);
}

#ifdef _WIN32
// The host's answer to a user who may not write the board (wine run as root would let the user
// write, whatever the file's attributes): every open of the record, which reads and writes, is
// refused with EPERM, the user's rights.
std::FILE* OpenAsUserWhoMayNotWrite(const char*, const char*, int) {
  errno = EPERM;
  return nullptr;
}

TEST_F(FaultTest, BoardThatTheUserMayNotWriteEndsAtOnceWithTheMessage) {
  WriteFile(node, Bytes(256, 'o'));
  for (void (*transfer)() : {KivReadNODEDAT, KivWriteNODEDAT}) {
    ScopedDelay delay;
    std::string message;
    {
      const dos::seam::ScopedOpen denied(OpenAsUserWhoMayNotWrite);
      message = FatalMessageOf(transfer);
    }
    EXPECT_EQ(message, "Unable to open: NODE.DAT");
    EXPECT_TRUE(delay.sleeps().empty());
  }
  EXPECT_EQ(ReadFile(node), Bytes(256, 'o'));
}
#else
constexpr int kNoOrdinaryUser = 77;

// Runs the transfer in a child as an ordinary user (nobody, when the tests run as root, who may
// write anything). Its output: the fatal message and the number of sleeps before it; its exit
// status 0 when every sleep was of a second, kNoOrdinaryUser when there is none to run as.
// No other node can give the user the right to write: the open is not waited for.
kivtest::ChildResult AsOrdinaryUser(void (*transfer)()) {
  return RunInChild([&] {
    alarm(kHangSeconds);
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
          setuid(nobody->pw_uid) != 0) {
        std::exit(kNoOrdinaryUser);
      }
    }
    ScopedDelay delay;
    const std::string message = FatalMessageOf(transfer);
    const auto& sleeps = delay.sleeps();
    std::printf("%s after %zu sleeps", message.c_str(), sleeps.size());
    std::fflush(stdout);
    _exit(std::count(sleeps.begin(), sleeps.end(), 1000u) == std::ssize(sleeps) ? 0 : 3);
  });
}

TEST_F(FaultTest, BoardThatTheUserMayNotWriteEndsAtOnceWithTheMessage) {
  WriteFile(node, Bytes(256, 'o'));
  chmod(node.c_str(), 0444);
  chmod(dir.path().string().c_str(), 0555);
  const auto read = AsOrdinaryUser(KivReadNODEDAT), write = AsOrdinaryUser(KivWriteNODEDAT);
  chmod(dir.path().string().c_str(), 0755);  // so that the board can be removed
  if (read.exitStatus == kNoOrdinaryUser) GTEST_SKIP() << "no user nobody to run as";
  for (const auto& result : {read, write}) {
    EXPECT_EQ(result.output, "Unable to open: NODE.DAT after 0 sleeps");
    EXPECT_EQ(result.exitStatus, 0);
  }
  EXPECT_EQ(ReadFile(node), Bytes(256, 'o'));
}

#endif  // _WIN32

}  // namespace
