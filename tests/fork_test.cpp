// Programs that fork, across real processes: a child never transfers through a file that it shares
// with its parent (at its descriptor limit too), keeps the access that it can still have, and
// leaves a descriptor that the program opened itself as fork leaves it; and locking is never
// switched off in silence, whatever a sandbox refuses. Each helper runs in a child of the test, so
// that its descriptor limit, user and filters end with it; its exit status has one bit for each
// thing that it found wrong.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board.h"
#include "dos.h"
#include "seams.h"
#include "support.h"

namespace {

using kivtest::Peer;
using kivtest::RunInChild;
using kivtest::TempDir;

// The sanitized build's UndefinedBehaviorSanitizer tests an object's type through a pipe, which
// a process at its descriptor limit cannot open: every virtual call there would be reported.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kTypesTestedThroughAPipe = true;
#else
constexpr bool kTypesTestedThroughAPipe = false;
#endif

// Takes every descriptor that is left, under a limit just above those open now.
void UseUpDescriptors() {
  int highest = open("/dev/null", O_RDONLY);
  close(highest);
  const rlimit limit{rlim_t(highest + 4), rlim_t(highest + 4)};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::exit(100);
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  if (errno != EMFILE) std::exit(101);
}

// Forks, runs `child` there and gives its exit status, or -1 when it did not exit.
template <typename Child>
int InForkedChild(Child child) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The parent holds bytes 0 to 15 locked, as fault 1 found it: a child at its descriptor limit can
// have no file of its own, and every transfer of its fails, never through the parent's file.
TEST(ForkAtTheDescriptorLimit, ChildTransfersFailAndTheParentsFileIsUntouched) {
  if (kTypesTestedThroughAPipe) GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a descriptor to test a type";
  TempDir dir;
  const std::string path = dir / "SHARED.DAT";
  const std::string before = kivtest::Bytes(64, 'p');
  kivtest::WriteFile(path, before);
  const kivtest::ChildResult helper = RunInChild([&] {
    IsShare = 1;
    std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
    if (stream == nullptr || fslock(stream, 0, 16) != 0) std::exit(102);
    UseUpDescriptors();
    const int child = InForkedChild([&] {
      char record[12] = "child bytes";
      int wrong = 0;
      if (fswrite(record, sizeof record, 1, stream) != 0) wrong |= 1;
      if (fsread(record, sizeof record, 1, stream) != 0) wrong |= 2;
      if (fsseek(stream, 20, SEEK_SET) != -1 || errno != EBADF) wrong |= 4;
      if (fsgetc(stream) != EOF || fsputs("x", stream) != EOF) wrong |= 8;
      return wrong;
    });
    const int moved = lseek(fileno(stream), 0, SEEK_CUR) != 0 ? 16 : 0;  // the parent's position
    std::exit(child < 0 ? 64 : child | moved);
  });
  EXPECT_EQ(helper.exitStatus, 0);
  EXPECT_EQ(kivtest::ReadFile(path), before);
}

// A child's stream takes up where it stood at the fork, however far the parent has moved it on
// before the child's first transfer, and so does a grandchild forked before the child used it.
TEST(ForkedChild, StartsAtThePositionOfTheFork) {
  TempDir dir;
  const std::string path = dir / "SHARED.DAT";
  kivtest::WriteFile(path, "0123456789abcdefghijklmnopqrstuvwxyz");
  std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
  ASSERT_NE(stream, nullptr);
  char bytes[4] = {};
  ASSERT_EQ(fsread(bytes, sizeof bytes, 1, stream), 1);
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    char go;
    if (read(toChild[0], &go, 1) != 1) _exit(8);
    const auto nextFour = [&](const char* expected) {
      return fsread(bytes, sizeof bytes, 1, stream) == 1 && std::memcmp(bytes, expected, 4) == 0;
    };
    const int grandchild = InForkedChild([&] { return nextFour("4567") ? 0 : 1; });
    _exit((grandchild == 0 ? 0 : 1) | (nextFour("4567") ? 0 : 2) | (nextFour("89ab") ? 0 : 4));
  }
  ASSERT_EQ(fsseek(stream, 30, SEEK_SET), 0);  // the parent moves on before the child's first use
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::ftell(stream), 30);
  std::fclose(stream);
  for (int end : toChild) close(end);
}

// The toolkit's functions in a child at its descriptor limit end with their fatal message.
TEST(ForkAtTheDescriptorLimit, ToolkitCallsEndWithTheirFatalMessage) {
  if (kTypesTestedThroughAPipe) GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a descriptor to test a type";
  TempDir dir;
  const kivboard::Board board = kivboard::MakeBoard(dir.path(), {});
  const kivtest::ChildResult helper = RunInChild([&] {
    if (chdir(board.node.c_str()) != 0) std::exit(102);
    KivReadSYSDAT2DAT();
    std::strcpy(Node1sMainDirectory, SysDat2Data.Node1sMainDirectory);
    KivInitialize();
    UseUpDescriptors();
    const int child = InForkedChild([] {
      KivReadUSERSDAT(1);
      return 0;  // read through the parent's file
    });
    std::exit(child);
  });
  EXPECT_EQ(helper.exitStatus, 1);
  EXPECT_EQ(helper.output, "Disk read error: USERS.DAT");
}

// Fault 2: a deny-write stream closed with fclose, then a plain open that gets the same number,
// close-on-exec or not. The child's descriptor stays the parent's open file, as the program opened
// it: close-on-exec only if it was opened so, one position with the parent, and no deny-write mark
// of the closed stream, also when the program hands a stream over it to the layer.
TEST(ForkAfterAStreamWasClosed, PlainOpenOfTheSameNumberIsLeftAsForkLeavesIt) {
  TempDir dir;
  const std::string path = dir / "SHARED.DAT";
  kivtest::WriteFile(path, "0123456789");
  for (const int closeOnExec : {0, O_CLOEXEC}) {
    SCOPED_TRACE(closeOnExec != 0 ? "close-on-exec" : "inherited by exec");
    std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYWR);
    ASSERT_NE(stream, nullptr);
    const int number = fileno(stream);
    std::fclose(stream);
    const int plain = open(path.c_str(), O_RDWR | closeOnExec);
    ASSERT_EQ(plain, number);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      int wrong = ((fcntl(plain, F_GETFD) & FD_CLOEXEC) != 0) != (closeOnExec != 0) ? 1 : 0;
      std::FILE* own = fdopen(plain, "r+b");
      std::setvbuf(own, nullptr, _IONBF, 0);
      char byte = 0;
      if (fsseek(own, 5, SEEK_SET) != 0 || fsread(&byte, 1, 1, own) != 1 || byte != '5') wrong |= 2;
      if (((fcntl(plain, F_GETFD) & FD_CLOEXEC) != 0) != (closeOnExec != 0)) wrong |= 4;
      char go;
      if (write(toParent[1], "x", 1) != 1 || read(toChild[0], &go, 1) != 1) wrong |= 8;
      _exit(wrong);
    }
    char ready;
    ASSERT_EQ(read(toParent[0], &ready, 1), 1);
    Peer writer({"open", path, "r+b", std::to_string(dos::SH_DENYNO)});
    EXPECT_EQ(writer.ReadLine(), "open ok");  // no deny-write mark while the child lives
    ASSERT_EQ(write(toChild[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lseek(plain, 0, SEEK_CUR), 6);  // the child's read moved the one shared position
    close(plain);
    for (int end : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(end);
  }
}

// Fault 4: a file that may no longer be written once the parent has opened it. The child reads it
// through a file of its own, and its writes fail; the parent still reads and writes.
TEST(ForkAfterAPermissionChange, ChildKeepsTheAccessThatItCanStillHave) {
  TempDir dir;
  const std::string path = dir / "SHARED.DAT";
  kivtest::WriteFile(path, kivtest::Bytes(64, 'p'));
  constexpr uid_t kNobody = 65534;
  const bool root = geteuid() == 0;
  if (root) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  }
  const kivtest::ChildResult helper = RunInChild([&] {
    if (root && (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)) {
      std::exit(102);
    }
    IsShare = 1;
    std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
    if (stream == nullptr || chmod(path.c_str(), 0444) != 0) std::exit(103);
    const int child = InForkedChild([&] {
      char record[8] = {};
      int wrong = 0;
      if (fsseek(stream, 8, SEEK_SET) != 0 || fsread(record, sizeof record, 1, stream) != 1) wrong |= 1;
      if (std::memcmp(record, "pppppppp", sizeof record) != 0) wrong |= 2;
      if (fsseek(stream, 0, SEEK_SET) != 0 || fswrite("cccccccc", 8, 1, stream) != 0) wrong |= 4;
      if ((fcntl(fileno(stream), F_GETFL) & O_ACCMODE) != O_RDONLY) wrong |= 8;
      return wrong;
    });
    char record[8] = {};
    const bool parentWrites = fsseek(stream, 16, SEEK_SET) == 0 && fswrite("PPPPPPPP", 8, 1, stream) == 1 &&
                              fsseek(stream, 16, SEEK_SET) == 0 && fsread(record, 8, 1, stream) == 1;
    std::exit(child < 0 ? 64 : child | (parentWrites ? 0 : 16));
  });
  EXPECT_EQ(helper.exitStatus, 0);
  EXPECT_EQ(kivtest::ReadFile(path), kivtest::Bytes(16, 'p') + "PPPPPPPP" + kivtest::Bytes(40, 'p'));
}

// A seccomp filter in this process that makes one system call fail with `error`: fcntl only for the
// command `command` when one is given.
bool Refuse(long call, int error, long command = -1) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(call), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(command), 0, std::uint8_t(command < 0 ? 0 : 1)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (std::uint32_t(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{sizeof program / sizeof program[0], program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Fault 6: a sandbox that refuses memfd_create, which the share check once probed with, leaves the
// service installed.
TEST(LocksUnderASandbox, ShareCheckAnswersInstalledWhateverTheSandboxRefuses) {
  for (const int error : {ENOSYS, EPERM}) {
    const kivtest::ChildResult child = RunInChild([&] {
      if (!Refuse(SYS_memfd_create, error)) std::exit(102);
      std::exit(KivCheckForShareExe() == 1 && IsShare == 1 ? 0 : 1);
    });
    EXPECT_EQ(child.exitStatus, 0) << std::strerror(error);
  }
}

// A lock that the sandbox or the file system refuses for a reason other than another node's lock
// fails at once with its cause; only a file system without a lock operation locks nothing.
TEST(LocksUnderASandbox, LockRefusedForAnotherReasonIsAnError) {
  TempDir dir;
  const std::string path = dir / "SHARED.DAT";
  kivtest::WriteFile(path, kivtest::Bytes(64, 'p'));
  struct Case {
    int error;
    bool locks;  // whether the lock counts as taken
  } cases[] = {{ENOSYS, false}, {ENOLCK, false}, {EOPNOTSUPP, true}};
  for (const Case& c : cases) {
    const kivtest::ChildResult child = RunInChild([&] {
      IsShare = 1;
      std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
      const kivtest::ScopedDelay noSleep;
      if (stream == nullptr || !Refuse(SYS_fcntl, c.error, F_OFD_SETLK)) std::exit(102);
      errno = 0;
      const int locked = dos::lock(fileno(stream), 0, 16);
      int wrong = (locked == 0) != c.locks ? 1 : 0;
      if (!c.locks && errno != c.error) wrong |= 2;
      char record[16];
      if ((fsread(record, sizeof record, 1, stream) == 1) != c.locks) wrong |= 4;
      if (!noSleep.sleeps().empty()) wrong |= 8;  // never waited for
      std::exit(wrong);
    });
    EXPECT_EQ(child.exitStatus, 0) << std::strerror(c.error);
  }
}

// A fast hand-off wait in a sandbox that refuses the release channel's calls (a kernel without
// futex_waitv, no opening of /proc) still sleeps until the release and ends with the lock.
TEST(LocksUnderASandbox, FastHandOffWaitEndsAtTheReleaseWhateverTheChannelIsRefused) {
  TempDir dir;
  const std::string path = dir / "SHARED.DAT";
  kivtest::WriteFile(path, kivtest::Bytes(64, 'p'));
  const std::pair<long, int> refusals[] = {{SYS_futex_waitv, ENOSYS}, {SYS_openat, EPERM}};
  for (const auto& [call, error] : refusals) {
    const kivtest::ChildResult child = RunInChild([&, call = call, error = error] {
      setenv("KIV_FAST_HANDOFF", "1", 1);
      IsShare = 1;
      std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
      Peer peer({"open", path, "r+b", std::to_string(KIV_SH_DENYNO), "lock", "0", "16", "sleep", "200", "unlock", "0",
                 "16"});
      if (stream == nullptr || peer.ReadLine() != "open ok" || peer.ReadLine() != "lock ok") std::exit(101);
      static int sleeps = 0;
      dos::seam::ReplaceDelay([](unsigned milliseconds) {
        ++sleeps;
        usleep(milliseconds * 1000);
      });
      if (!Refuse(call, error)) std::exit(102);
      const std::clock_t cpu = std::clock();
      int wrong = fslock(stream, 0, 16) == 0 ? 0 : 1;
      if (peer.ReadLine() != "unlocked") wrong |= 2;
      if (sleeps != 0) wrong |= 4;  // waited asleep, not by sleeps between attempts
      if (double(std::clock() - cpu) / CLOCKS_PER_SEC > 0.1) wrong |= 8;  // nor by spinning
      std::exit(wrong);
    });
    EXPECT_EQ(child.exitStatus, 0) << "call " << call << " refused with " << std::strerror(error);
  }
}

}  // namespace
