// The host layer: DOS paths, sharing modes between processes, per-handle locks, stamps, and the
// descriptors and files that it opens (never a standard one, never anything but a regular file,
// never one shared with a forked child).
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include <kiv/sfiles.h>

#include "dos.h"
#include "host.h"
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

TEST_F(HostPathTest, DotDotAtTheRootOfADriveStaysThere) {
#ifdef _WIN32
  GTEST_SKIP() << "DOS paths are native on Windows, whose roots keep .. as DOS did";
#endif
  const std::string root = dir.path().string();
  const kivtest::ScopedCurrentDirectory inBoard(dir.path() / "Board");
  struct Case {
    std::string dosPath, hostPath;
  } cases[] = {
      {"Q:\\..\\OUTSIDE", root + "/OUTSIDE"},
      {"Q:..\\OUTSIDE", root + "/OUTSIDE"},
      {"Q:\\BOARD\\..\\..\\..\\BOARD\\NODE.DAT", root + "/Board/NODE.DAT"},
      {"Q:\\BOARD\\.\\MWORK\\..\\NODE.DAT", root + "/Board/NODE.DAT"},
      {"\\..\\DOORS.TMP", "/DOORS.TMP"},
      {"..\\BOARD\\NODE.DAT", "../Board/NODE.DAT"},  // relative paths still climb
      {"MWORK\\..\\..\\BOARD\\MWORK\\USERS.DAT", "../Board/mwork/users.dat"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos::HostPath(c.dosPath.c_str()).value_or("(none)"), c.hostPath) << c.dosPath;
  }
}

// Names that are no regular file are refused at once, in every mode, and stay as they were.
TEST(SpecialFiles, AreRefusedAtOnceAndLeftAsTheyAre) {
  kivtest::EndIfHung(20);  // an open that waits for a FIFO's other end ends the test
  TempDir dir;
  struct Kind {
    std::string name;
    int error;
  };
  std::vector<Kind> kinds = {{dir / "DIRECTORY.DAT", EISDIR}};
  std::filesystem::create_directory(kinds[0].name);
#ifdef _WIN32
  kinds.push_back({"NUL", ENXIO});
#else
  kinds.push_back({dir / "FIFO.DAT", ENXIO});
  ASSERT_EQ(mkfifo(kinds.back().name.c_str(), 0666), 0);
  kinds.push_back({dir / "DEVICE.DAT", ENXIO});
  std::filesystem::create_symlink("/dev/null", kinds.back().name);
  kinds.push_back({dir / "SOCKET.DAT", ENXIO});
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kinds.back().name.c_str(), sizeof address.sun_path - 1);
  const int socketHandle = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(socketHandle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  kinds.push_back({dir / "LOOP.DAT", ELOOP});
  std::filesystem::create_symlink(kinds.back().name, kinds.back().name);
#endif
  const kivtest::ScopedDelay noSleep;
  for (const Kind& kind : kinds) {
    const auto typeBefore = std::filesystem::symlink_status(kind.name).type();
    for (const char* mode : {"rb", "r+b", "wb", "w+b", "w+bx", "ab"}) {
      errno = 0;
      EXPECT_EQ(dos::_fsopen(kind.name.c_str(), mode, dos::SH_DENYNO), nullptr) << kind.name << " " << mode;
      EXPECT_EQ(errno, kind.error) << kind.name << " " << mode;
      EXPECT_EQ(fsopen(kind.name.c_str(), mode, KIV_SH_DENYNO), nullptr) << kind.name << " " << mode;
    }
    EXPECT_EQ(bopen(kind.name.c_str()), nullptr) << kind.name;
    EXPECT_EQ(std::filesystem::symlink_status(kind.name).type(), typeBefore) << kind.name;
  }
  EXPECT_TRUE(noSleep.sleeps().empty());
#ifndef _WIN32
  close(socketHandle);
  // A link to a regular file is that file.
  kivtest::WriteFile(dir / "TARGET.DAT", "record");
  std::filesystem::create_symlink(dir / "TARGET.DAT", dir / "LINK.DAT");
  std::FILE* linked = dos::_fsopen((dir / "LINK.DAT").c_str(), "r+b", dos::SH_DENYNO);
  ASSERT_NE(linked, nullptr);
  std::fclose(linked);
#endif
  kivtest::EndIfHung(0);
}

#ifdef _WIN32
int CloseDescriptor(int handle) { return _close(handle); }
bool IsOpen(int handle) { return _get_osfhandle(handle) != -1; }
#else
int CloseDescriptor(int handle) { return close(handle); }
bool IsOpen(int handle) { return fcntl(handle, F_GETFD) != -1; }
#endif

// A program with its standard descriptors closed: no open of the host layer takes one of them,
// and none is left taken. The child exits with the lowest descriptor that it got (3 is right),
// or 9 when a standard descriptor was left open, or 10 when an open failed.
TEST(Descriptors, NoOpenTakesAStandardOne) {
  TempDir dir;
  kivtest::WriteFile(dir / "FILE.DAT", "record");
  std::filesystem::create_directory(dir.path() / "sub");
  kivtest::WriteFile(dir / "sub/lower.dat", "record");
  const kivtest::ChildResult child = kivtest::RunInChild([&] {
    for (int standard = 0; standard <= 2; ++standard) CloseDescriptor(standard);
    int lowest = INT_MAX;
    auto open = [&](const std::string& path, const char* mode) {
      std::FILE* stream = dos::_fsopen(path.c_str(), mode, dos::SH_DENYNO);
      if (stream == nullptr) std::exit(10);
      lowest = std::min(lowest, fileno(stream));
    };
    open(dir / "FILE.DAT", "rb");
    open(dir / "FILE.DAT", "r+b");
    open(dir / "NEW.DAT", "w+bx");
    open(dir / "FILE.DAT", "ab");
    open(dir.path().string() + "\\SUB\\LOWER.DAT", "rb");  // looked up without regard to case
    BFILE* reader = bopen((dir / "FILE.DAT").c_str());
    if (reader == nullptr) std::exit(10);
    lowest = std::min(lowest, fileno(reader->Stream));
    for (int standard = 0; standard <= 2; ++standard) {
      if (IsOpen(standard)) std::exit(9);
    }
    std::exit(std::min(lowest, 3));
  });
  EXPECT_EQ(child.exitStatus, 3);
}
#ifndef _WIN32

// A child forked after the opens transfers through open files of its own from their first use
// through the host: its position and its locks are its own, while the parent's handle, position,
// locks and sharing marks stay as they were. A file whose sharing mode refuses the child a second
// open gives it nothing to transfer through. The child's exit status has one bit for each thing that it found wrong.
TEST(ForkedChild, HasOpenFilesOfItsOwn) {
  TempDir dir;
  const std::string shared = dir / "SHARED.DAT", denying = dir / "DENYING.DAT";
  kivtest::WriteFile(shared, kivtest::Bytes(100, 'a'));
  kivtest::WriteFile(denying, kivtest::Bytes(100, 'd'));
  std::FILE* stream = dos::_fsopen(shared.c_str(), "r+b", dos::SH_DENYNO);
  std::FILE* denied = dos::_fsopen(denying.c_str(), "r+b", dos::SH_DENYWR);
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(denied, nullptr);
  const int handle = fileno(stream);
  ASSERT_EQ(lseek(handle, 10, SEEK_SET), 10);
  ASSERT_EQ(dos::lock(handle, 50, 10), 0);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    int wrong = 0;
    char byte;
    if (lseek(handle, 0, SEEK_CUR) != 10) wrong |= 1;     // the position that the file had
    if (dos::lock(handle, 50, 10) == 0) wrong |= 2;       // the parent's lock holds it off
    if (dos::lock(handle, 0, 10) != 0) wrong |= 4;        // a lock of its own
    if (lseek(handle, 90, SEEK_SET) != 90) wrong |= 8;
    // no handle shared with the parent
    if (dos::OwnsHandle(fileno(denied)) || read(fileno(denied), &byte, 1) == 1) wrong |= 16;
    if (write(toParent[1], "x", 1) != 1 || read(toChild[0], &byte, 1) != 1) wrong |= 32;
    _exit(wrong);
  }
  char byte;
  ASSERT_EQ(read(toParent[0], &byte, 1), 1);
  EXPECT_EQ(lseek(handle, 0, SEEK_CUR), 10);
  errno = 0;
  EXPECT_NE(dos::lock(handle, 0, 10), 0);  // the child's lock holds the parent off
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int end : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(end);

  Peer peer({"open", shared, "r+b", std::to_string(dos::SH_DENYNO), "lock", "50", "10", "close", "open", denying,
             "r+b", std::to_string(dos::SH_DENYNO)});
  EXPECT_EQ(peer.ReadLine(), "open ok");
  EXPECT_EQ(peer.ReadLine(), "lock busy");  // the parent's lock outlived the child
  EXPECT_EQ(peer.ReadLine(), "closed");
  EXPECT_EQ(peer.ReadLine(), "open refused " + std::to_string(EACCES));  // and its deny-write
  std::fclose(stream);
  std::fclose(denied);
}

// A helper process that runs until it is killed: killed and reaped however the test ends.
class KilledAtEnd {
 public:
  explicit KilledAtEnd(pid_t pid) : pid_(pid) {}
  ~KilledAtEnd() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  KilledAtEnd(const KilledAtEnd&) = delete;
  KilledAtEnd& operator=(const KilledAtEnd&) = delete;

 private:
  pid_t pid_;
};

// Another node's open that fails holds its sharing marks for a moment before it closes, and with
// the fast hand-off it tries again every few milliseconds. A child forked in such a moment still
// gets an open file of its own: the refusal passes, where the parent's own denial would not.
TEST(ForkedChild, GetsItsOwnFileThoughAnotherNodeIsTryingADenyingOpen) {
  TempDir dir;
  const std::string path = dir / "SHARED.DAT";
  kivtest::WriteFile(path, kivtest::Bytes(100, 'a'));
  std::FILE* stream = dos::_fsopen(path.c_str(), "r+b", dos::SH_DENYNO);
  ASSERT_NE(stream, nullptr);
  // The other node: a deny-write mark, placed and given back again and again, as failing opens do.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int handle = open(path.c_str(), O_RDONLY);
    struct flock mark {};
    mark.l_whence = SEEK_SET;
    mark.l_start = dos::host::kMarkBases[0] + dos::host::kDenyWriteMark;
    mark.l_len = 1;
    for (;;) {
      mark.l_type = F_RDLCK;
      fcntl(handle, F_OFD_SETLK, &mark);
      usleep(20);
      mark.l_type = F_UNLCK;
      fcntl(handle, F_OFD_SETLK, &mark);
      usleep(20);
    }
  }
  const KilledAtEnd other(pid);
  int inert = 0;
  for (int child = 0; child < 50; ++child) {
    const pid_t pid = fork();
    if (pid == 0) {
      char byte;
      _exit(dos::OwnsHandle(fileno(stream)) && pread(fileno(stream), &byte, 1, 0) == 1 && byte == 'a' ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++inert;
  }
  EXPECT_EQ(inert, 0) << "children without a file of their own";
  std::fclose(stream);
}
#endif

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

#ifndef _WIN32
// A node that may write a file but not read it (mode 0200) opens it "ab" or "wb" on a descriptor
// that can take no shared lock. Two nodes, each another process, open one such file: the first
// holds it while the second tries, without retries. A write-only side is a peer as an ordinary
// user (nobody where the tests run as root, who could read the file); the other side runs as the
// tests do, and reads only where that is root. Whatever the access, deny-none stands beside
// deny-none, and a denial refuses what it denies.
struct WriteOnlyCase {
  bool firstWriteOnly;
  const char* firstMode;
  int firstShare;
  bool secondWriteOnly;
  const char* secondMode;
  int secondShare;
  bool admitted;
};
void PrintTo(const WriteOnlyCase& c, std::ostream* out) {
  *out << (c.firstWriteOnly ? "write-only " : "") << c.firstMode << "/" << std::hex << c.firstShare << " held, "
       << (c.secondWriteOnly ? "write-only " : "") << c.secondMode << "/" << c.secondShare << " opened";
}

class WriteOnlyNodeTest : public ::testing::TestWithParam<WriteOnlyCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // an ordinary user reaches the file
    kivtest::WriteFile(file, "content");
    const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (nobody != nullptr) {
      ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ASSERT_EQ(chmod(file.c_str(), 0200), 0);
  }
  // The commands of a node that opens the file and then runs `then`.
  std::vector<std::string> Node(bool writeOnly, const char* mode, int share, const std::string& then = "") const {
    std::vector<std::string> commands = {"open", file, mode, std::to_string(share)};
    if (writeOnly) commands.insert(commands.begin(), "ordinary");
    if (!then.empty()) commands.push_back(then);
    return commands;
  }
  TempDir dir;
  std::string file = dir / "WONLY.DAT";
};

// The open's answer, after the report of the change of user where the node made one.
std::string OpenAnswer(Peer& node, bool writeOnly) {
  if (writeOnly) {
    const std::string user = node.ReadLine();
    if (user != "ordinary") return user;
  }
  return node.ReadLine();
}

TEST_P(WriteOnlyNodeTest, DenyNoneStandsBesideDenyNoneWhateverTheAccess) {
  const WriteOnlyCase& c = GetParam();
  const bool reads = std::string(c.firstMode).find_first_of("r+") != std::string::npos ||
                     std::string(c.secondMode).find_first_of("r+") != std::string::npos;
  if (reads && geteuid() != 0) GTEST_SKIP() << "only root reads a file of mode 0200 here";
  Peer first(Node(c.firstWriteOnly, c.firstMode, c.firstShare, "wait"));
  const std::string held = OpenAnswer(first, c.firstWriteOnly);
  if (held == "no ordinary user") GTEST_SKIP() << "no user nobody to run a write-only node as";
  ASSERT_EQ(held, "open ok");
  Peer second(Node(c.secondWriteOnly, c.secondMode, c.secondShare));
  EXPECT_EQ(OpenAnswer(second, c.secondWriteOnly), c.admitted ? "open ok" : "open refused 13");
  first.Continue();
}

INSTANTIATE_TEST_SUITE_P(
    AgainstEveryAccess, WriteOnlyNodeTest,
    ::testing::Values(WriteOnlyCase{true, "ab", SH_DENYNO, true, "ab", SH_DENYNO, true},
                      WriteOnlyCase{true, "ab", SH_DENYNO, false, "rb", SH_DENYNO, true},
                      WriteOnlyCase{true, "ab", SH_DENYNO, false, "r+b", SH_DENYNO, true},
                      WriteOnlyCase{false, "r+b", SH_DENYNO, true, "ab", SH_DENYNO, true},
                      WriteOnlyCase{false, "rb", SH_DENYNO, true, "wb", SH_DENYNO, true},
                      WriteOnlyCase{true, "ab", SH_DENYRD, true, "ab", SH_DENYRD, true},
                      WriteOnlyCase{true, "ab", SH_DENYNO, true, "ab", SH_DENYWR, false},
                      WriteOnlyCase{true, "ab", SH_DENYNO, false, "rb", SH_DENYWR, false},
                      WriteOnlyCase{true, "ab", SH_DENYWR, true, "ab", SH_DENYNO, false},
                      WriteOnlyCase{true, "ab", SH_DENYRD, false, "rb", SH_DENYNO, false},
                      WriteOnlyCase{false, "rb", SH_DENYWR, true, "ab", SH_DENYNO, false},
                      WriteOnlyCase{false, "r+b", SH_DENYRW, true, "ab", SH_DENYNO, false}));
#endif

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
