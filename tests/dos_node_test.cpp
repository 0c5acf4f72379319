// A DOS node on the board beside the toolkit's nodes: the DOS program dosnode.asm under the DOS
// emulator, on the same files at the same time. Its region locks and the toolkit's record locks
// exclude each other both ways, what one writes under its lock the other reads next, and posts
// from both lose no update; sharing modes do not cross, and these tests say so.
// dos_node_test.sh runs them with the emulator's install in KIV_DOSEMU_PREFIX, its configuration
// (tests/dosemurc) in KIV_DOSEMU_CONFIG and the DOS program in KIV_DOS_PROGRAM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board.h"
#include "seams.h"
#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivtest::Peer;
using kivtest::ReadFile;
using kivtest::TempDir;

constexpr int kUsers = 5, kConferences = 4, kFileAreas = 3;
constexpr long kSupplementalLength = 10 * kConferences + 2 * kFileAreas;
const std::string kDenyNone = std::to_string(KIV_SH_DENYNO), kDenyWrite = std::to_string(KIV_SH_DENYWR);

// The bytes as the DOS program reports them: two upper-case hexadecimal digits each.
std::string Hex(const std::string& bytes) {
  std::string hex;
  for (const char byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", unsigned(static_cast<unsigned char>(byte)));
    hex += digits;
  }
  return hex;
}

uint32_t ValueAt(const std::string& bytes, std::size_t offset, std::size_t width) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= uint32_t(uint8_t(bytes[offset + i])) << (8 * i);
  return value;
}

void WriteValueAt(const fs::path& path, long offset, uint32_t value, std::size_t width) {
  std::string bytes = ReadFile(path);
  for (std::size_t i = 0; i < width; ++i) bytes[std::size_t(offset) + i] = char(value >> (8 * i));
  kivtest::WriteFile(path, bytes);
}

// The DOS program under the emulator, started as its shell, carrying out `script` (see
// dosnode.asm) on the drive that the emulator makes of `share`. Each report it gives is printed
// with the test's output.
class DosNode {
 public:
  DosNode(const fs::path& share, const std::vector<std::string>& script) {
    std::string text;
    for (const std::string& line : script) text += line + "\r\n";
    kivtest::WriteFile(share / "DOSNODE.TXT", text);
    for (const char* directory : {"home", "home/.dosemu", "run", "shell"}) {
      fs::create_directory(work_.path() / directory);
    }
    fs::copy_file(std::getenv("KIV_DOSEMU_CONFIG"), Configuration());
    fs::copy_file(std::getenv("KIV_DOS_PROGRAM"), work_.path() / "shell" / "command.com");
    Start(share);
  }
  ~DosNode() {
    if (pid_ > 0) kill(-pid_, SIGKILL);
    Wait();
    close(out_);
  }
  DosNode(const DosNode&) = delete;
  DosNode& operator=(const DosNode&) = delete;

  // The next report without its "DOSNODE " in front; a text in parentheses when the emulator
  // ended or went a minute without a report.
  std::string Next() {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(kPrefix, 0) != 0) continue;  // what the emulator itself says
        std::cout << "[dos] " << line << std::endl;
        return line.substr(kPrefix.size());
      }
      pollfd pending{out_, POLLIN, 0};
      if (poll(&pending, 1, 60000) != 1) return "(no report for a minute)";
      char chunk[4096];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return "(the emulator ended: " + ReadFile(work_.path() / "emulator.log") + ")";
      buffer_.append(chunk, std::size_t(got));
    }
  }

  // The emulator's configuration in its home, and what it wrote of its start-up and run.
  fs::path Configuration() const { return work_.path() / "home" / ".dosemu" / "dosemurc"; }
  std::string BootLog() const { return ReadFile(work_.path() / "home" / ".dosemu" / "boot.log"); }

  // The reports that follow must be these, in this order.
  void Expect(const std::vector<std::string>& reports) {
    for (const std::string& report : reports) ASSERT_EQ(Next(), report);
  }

  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // The emulator exactly as the guide's section on mixed boards runs it.
  void Start(const fs::path& share) {
    const std::string prefix = std::getenv("KIV_DOSEMU_PREFIX");
    std::vector<std::string> environment = {
        "PATH=" + prefix + "/bin:" + std::getenv("PATH"), "HOME=" + (work_.path() / "home").string(),
        "XDG_RUNTIME_DIR=" + (work_.path() / "run").string(),
        "DOSEMU2_COMCOM_DIR=" + (work_.path() / "shell").string()};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string name = std::string(*variable).substr(0, std::string(*variable).find('=') + 1);
      if (name != "PATH=" && name != "HOME=" && name != "XDG_RUNTIME_DIR=" && name != "DOSEMU2_COMCOM_DIR=") {
        environment.push_back(*variable);
      }
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = prefix + "/bin/dosemu", dumb = "-dumb", drive = "-d", directory = share.string();
    char* argv[] = {program.data(), dumb.data(), drive.data(), directory.data(), nullptr};
    const std::string log = (work_.path() / "emulator.log").string();

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // the emulator and whatever it starts end together
      const int input = open("/dev/null", O_RDONLY), errors = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (input < 0 || errors < 0 || dup2(input, 0) < 0 || dup2(out[1], 1) < 0 || dup2(errors, 2) < 0) _exit(127);
      close_range(3, ~0U, 0);  // no peer's pipe or board file stays open in the emulator
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }

  static inline const std::string kPrefix = "DOSNODE ";
  TempDir work_;  // the emulator's home, run directory and shell
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

[[noreturn]] void EndNode(const char*, ...) { _exit(2); }  // a toolkit node's fatal error

std::uint32_t KeyOfRecord(int16_t record) {
  for (int16_t i = 0; i < NumberOfUsers; ++i) {
    if (UsersIndex[i].UserRecordNumber == record) return UsersIndex[i].UserKey;
  }
  return 0;
}

// A sample board in a directory that the DOS node sees as the root of its drive: BOARD\MWORK
// and NODE1 there. Files in that directory that the test creates are the signals that the DOS
// node's `waitfor` waits for.
class DosNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KIV_DOSEMU_PREFIX") == nullptr || std::getenv("KIV_DOSEMU_CONFIG") == nullptr ||
        std::getenv("KIV_DOS_PROGRAM") == nullptr) {
      GTEST_SKIP() << "run by dos_node_test.sh, which finds the DOS emulator and the DOS program";
    }
    board = kivboard::MakeBoard(dir.path(), {.users = kUsers, .conferences = kConferences, .fileAreas = kFileAreas});
  }
  // The toolkit started in this process, as a node of the board.
  void StartToolkit() {
    std::strcpy(Node1sMainDirectory, board.main.string().c_str());
    KivInitialize();
  }
  void TearDown() override {
    for (std::FILE** handle : {&UsersFile, &UsersSupFile}) {
      if (*handle != nullptr) std::fclose(*handle);
      *handle = nullptr;
    }
    for (void** block : {reinterpret_cast<void**>(&UsersSupMessages), reinterpret_cast<void**>(&UsersSupFiles),
                         reinterpret_cast<void**>(&UsersIndex), reinterpret_cast<void**>(&AliasIndex)}) {
      std::free(*block);
      *block = nullptr;
    }
    NumberOfMessageAreas = NumberOfFileAreas = NumberOfUsers = SupplementalLength = 0;
    IsShare = 0;
  }

  void Signal(const std::string& name) const { kivtest::WriteFile(dir.path() / name, ""); }
  fs::path NodeDat() const { return board.node / "NODE.DAT"; }
  fs::path Users() const { return board.main / "MWORK" / "USERS.DAT"; }
  fs::path Sup() const { return board.main / "MWORK" / "USERS.SUP"; }

  TempDir dir;
  kivboard::Board board;
};

TEST_F(DosNodeTest, NodeRecordHeldByTheDosNodeIsWaitedOutInSilenceAndTheDosNodeThenReadsPrivlvlsRecord) {
  const std::string unhindered = kivtest::RunProgram(KIV_PRIVLVL_PATH, {}, dir.path()).output;
  const std::string banner = unhindered.substr(0, unhindered.find("Proper usage is:"));
  DosNode dos(dir.path(), {"open NODE1\\NODE.DAT 42", "lock 0 256", "waitfor WAITED", "read 119 2", "unlock 0 256",
                           "waitfor STORED", "read 0 256", "close"});
  dos.Expect({"open NODE1\\NODE.DAT 42: ok", "lock 0 256: ok"});
  auto privlvl = std::async(std::launch::async, [&] { return kivtest::RunProgram(KIV_PRIVLVL_PATH, {"99"}, board.node); });
  EXPECT_EQ(privlvl.wait_for(2500ms), std::future_status::timeout);
  Signal("WAITED");
  dos.Expect({"waitfor WAITED: ok", "read 119 2: ok 0A00", "unlock 0 256: ok"});  // not written under the DOS lock
  const kivtest::ChildResult result = privlvl.get();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, banner + "Node 1's security level was 10.\n\nNode 1's new security level is 99.\n\n");
  const std::string record = ReadFile(NodeDat());
  EXPECT_EQ(ValueAt(record, 119, 2), 99u);
  Signal("STORED");
  dos.Expect({"waitfor STORED: ok", "read 0 256: ok " + Hex(record), "close: ok", "end"});
  EXPECT_EQ(dos.Wait(), 0);
  // The emulator read tests/dosemurc and emulated the processor, KVM unused (where KVM works,
  // the emulator would use it without that file): so these tests pass on a machine whose KVM
  // stops the emulator.
  const std::string log = dos.BootLog();
  for (const std::string& line :
       {"CONF: Parsing " + dos.Configuration().string() + " file.", std::string("using CPU emulation for vm86()"),
        std::string("using CPU emulation for DPMI")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " is not in the emulator's log:\n" << log;
  }
}

// While a toolkit node holds record 2 of USERS.DAT (bytes 256 to 511), the DOS node can neither
// lock any of its bytes nor read them; the record beside it is free. After the release the lock
// is the DOS node's.
TEST_F(DosNodeTest, UserRecordHeldByAToolkitNodeRefusesTheDosLockUntilItsRelease) {
  StartToolkit();
  enum Holder { kPeer, kThisProcess };
  for (const Holder holder : {kPeer, kThisProcess}) {
    SCOPED_TRACE(holder == kPeer ? "held by another process" : "held by this process through fslock");
    std::unique_ptr<Peer> peer;
    if (holder == kPeer) {
      peer = std::make_unique<Peer>(std::vector<std::string>{"open", Users().string(), "r+b", kDenyNone, "lock",
                                                             "256", "256", "wait", "unlock", "256", "256"});
      ASSERT_EQ(peer->ReadLine(), "open ok");
      ASSERT_EQ(peer->ReadLine(), "lock ok");
    } else {
      ASSERT_EQ(fslock(UsersFile, 256, 256), 0);
    }
    fs::remove(dir.path() / "FREE");
    DosNode dos(dir.path(), {"open BOARD\\MWORK\\USERS.DAT 42", "lock 256 256", "lock 511 2", "read 256 4",
                             "lock 0 256", "unlock 0 256", "waitfor FREE", "lock 256 256", "unlock 256 256", "close"});
    dos.Expect({"open BOARD\\MWORK\\USERS.DAT 42: ok", "lock 256 256: error 0021", "lock 511 2: error 0021",
                "read 256 4: error 0005", "lock 0 256: ok", "unlock 0 256: ok"});
    if (holder == kPeer) {
      peer->Continue();
      ASSERT_EQ(peer->ReadLine(), "unlocked");
    } else {
      fsunlock(UsersFile, 256, 256);
    }
    Signal("FREE");
    dos.Expect({"waitfor FREE: ok", "lock 256 256: ok", "unlock 256 256: ok", "close: ok", "end"});
  }
}

// The DOS node writes record 3 of USERS.DAT (bytes 512 to 767) under its lock, its posted count
// at 693 to 696 among them. The toolkit's read waits for its release and then has those bytes,
// the counters count on from them, and what the toolkit writes is what the DOS node reads next.
TEST_F(DosNodeTest, RecordWrittenUnderTheDosLockIsWhatTheToolkitReadsAndTheToolkitsWriteWhatTheDosNodeReads) {
  StartToolkit();
  DosNode dos(dir.path(), {"open BOARD\\MWORK\\USERS.DAT 42", "lock 512 256", "write 512 256 90", "write 693 4 1",
                           "waitfor WAITING", "unlock 512 256", "waitfor WRITTEN", "read 512 256", "close"});
  dos.Expect({"open BOARD\\MWORK\\USERS.DAT 42: ok", "lock 512 256: ok", "write 512 256 90: ok", "write 693 4 1: ok"});
  std::string theirs(256, char(90));
  theirs.replace(181, 4, 4, char(1));
  {
    kivtest::ScopedDelay delay([&](int sleeps) {
      if (sleeps == 1) Signal("WAITING");
      kivtest::ScopedDelay::RealSleep(10);
    });
    KivReadUSERSDAT(3);
    EXPECT_GE(delay.sleeps().size(), 1u);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&UsersData), sizeof UsersData), theirs);
  dos.Expect({"waitfor WAITING: ok", "unlock 512 256: ok"});

  KivUpdateFromAndTo(KeyOfRecord(3), KeyOfRecord(3), 1);
  EXPECT_EQ(ValueAt(ReadFile(Users()), 693, 4), 0x01010102u);

  std::string ours(256, '\0');
  for (std::size_t i = 0; i < ours.size(); ++i) ours[i] = char(i * 7 + 3);
  std::memcpy(&UsersData, ours.data(), sizeof UsersData);
  KivWriteUSERSDAT(3);
  Signal("WRITTEN");
  dos.Expect({"waitfor WRITTEN: ok", "read 512 256: ok " + Hex(ours), "close: ok", "end"});
}

// The DOS node locks each record from its read to its write, as the toolkit's counters do; toolkit
// nodes, each a process of its own, post from user 2 to user 4 meanwhile, until the DOS node is
// done. Every increment of both is in the files.
TEST_F(DosNodeTest, DosNodeAndToolkitNodesPostingAtOnceLoseNoUpdate) {
  constexpr int kNodes = 3, kDosPosts = 1000, kMostPosts = 8000;  // waiting counts stay below 32,768
  constexpr int16_t kConference = 2;
  constexpr uint32_t kPosted = 70000, kWaiting = 1000;
  const long postedAt = 256 + 181, waitingAt = 3 * kSupplementalLength + 10 * (kConference - 1) + 8;
  WriteValueAt(Users(), postedAt, kPosted, 4);
  WriteValueAt(Sup(), waitingAt, kWaiting, 2);
  struct Shared {
    std::atomic<int> stop;
    std::atomic<int> posts[kNodes];
    std::atomic<int> lockWaits;  // toolkit lock attempts that found a record held
  };
  auto* shared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (shared) Shared{};
  static Shared* nodeShared;
  nodeShared = shared;

  const std::string dosPosts = "incr " + std::to_string(kDosPosts) + " 256 256 181 4";
  const std::string dosWaits = "incr " + std::to_string(kDosPosts) + " " + std::to_string(3 * kSupplementalLength) +
                               " " + std::to_string(kSupplementalLength) + " 18 2";
  const std::vector<std::string> script = {"open BOARD\\MWORK\\USERS.DAT 42", "waitfor GO", dosPosts, "close",
                                           "open BOARD\\MWORK\\USERS.SUP 42", dosWaits, "close"};
  DosNode dos(dir.path(), script);
  std::vector<pid_t> nodes;
  for (int node = 0; node < kNodes; ++node) {
    const pid_t pid = fork();
    if (pid == 0) {
      KivErrorRoutine = EndNode;
      dos::seam::ReplaceDelay([](unsigned) {
        ++nodeShared->lockWaits;
        usleep(100);  // a held record is tried again soon
      });
      StartToolkit();
      const uint32_t sender = KeyOfRecord(2), recipient = KeyOfRecord(4);
      while (nodeShared->stop == 0 && nodeShared->posts[node] < kMostPosts) {
        KivUpdateFromAndTo(sender, recipient, kConference);
        ++nodeShared->posts[node];
        usleep(600);
      }
      _exit(0);
    }
    nodes.push_back(pid);
  }
  Signal("GO");
  long dosWaitedFor = 0;
  for (const std::string& command : script) {
    const std::string report = dos.Next();
    const bool counts = command.rfind("incr", 0) == 0;
    ASSERT_EQ(report.substr(0, command.size() + (counts ? 9 : 4)), command + (counts ? ": ok busy" : ": ok"));
    if (counts) dosWaitedFor += std::stol(report.substr(command.size() + 9));
  }
  dos.Expect({"end"});
  shared->stop = 1;
  for (const pid_t pid : nodes) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  uint32_t toolkitPosts = 0;
  for (const auto& posts : shared->posts) toolkitPosts += uint32_t(posts.load());
  std::cout << "toolkit posts " << toolkitPosts << ", toolkit lock waits " << shared->lockWaits
            << ", DOS lock waits " << dosWaitedFor << std::endl;
  EXPECT_EQ(ValueAt(ReadFile(Users()), std::size_t(postedAt), 4), kPosted + kDosPosts + toolkitPosts);
  EXPECT_EQ(ValueAt(ReadFile(Sup()), std::size_t(waitingAt), 2), kWaiting + kDosPosts + toolkitPosts);
  EXPECT_GT(dosWaitedFor + shared->lockWaits, 0) << "the two kinds of node never met on a record";
  munmap(shared, sizeof(Shared));
}

// Sharing modes do not cross: the emulator keeps a DOS open's sharing mode to itself, and the
// toolkit's sharing marks are not seen by the DOS node. Between two toolkit nodes the same deny-write
// open does refuse the other's write open.
TEST_F(DosNodeTest, SharingModesDoNotCrossEitherWay) {
  const std::string node = NodeDat().string();
  {
    SCOPED_TRACE("a DOS node holds NODE.DAT open for reading and writing, denying others' writes");
    DosNode dos(dir.path(), {"open NODE1\\NODE.DAT 22", "waitfor CHECKED", "close"});
    dos.Expect({"open NODE1\\NODE.DAT 22: ok"});
    std::FILE* toolkit = dos::_fsopen(node.c_str(), "r+b", KIV_SH_DENYNO);
    EXPECT_NE(toolkit, nullptr) << "a toolkit node's write open is not refused";
    if (toolkit != nullptr) std::fclose(toolkit);
    Signal("CHECKED");
    dos.Expect({"waitfor CHECKED: ok", "close: ok", "end"});
  }
  {
    SCOPED_TRACE("a toolkit node holds NODE.DAT open for reading and writing, denying others' writes");
    Peer peer({"open", node, "r+b", kDenyWrite, "wait"});
    ASSERT_EQ(peer.ReadLine(), "open ok");
    std::FILE* toolkit = dos::_fsopen(node.c_str(), "r+b", KIV_SH_DENYNO);
    EXPECT_EQ(toolkit, nullptr) << "another toolkit node's write open is refused";
    if (toolkit != nullptr) std::fclose(toolkit);
    DosNode dos(dir.path(), {"open NODE1\\NODE.DAT 42", "close"});
    dos.Expect({"open NODE1\\NODE.DAT 42: ok", "close: ok", "end"});  // the DOS node's is not
    peer.Continue();
  }
}

// A DOS node's lock on a handle opened for reading only is a shared lock on the host: it keeps out
// a toolkit node's write handle, but a toolkit node's read-only handle, whose locks are shared
// too, takes the same bytes at once.
TEST_F(DosNodeTest, DosLockOnAReadOnlyHandleIsSharedWithReadOnlyToolkitHandles) {
  const std::string node = NodeDat().string();
  DosNode dos(dir.path(), {"open NODE1\\NODE.DAT 40", "lock 0 256", "waitfor CHECKED", "unlock 0 256", "close"});
  dos.Expect({"open NODE1\\NODE.DAT 40: ok", "lock 0 256: ok"});
  const struct {
    const char* mode;
    const char* lock;
  } cases[] = {{"r+b", "lock busy"}, {"rb", "lock ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer peer({"open", node, c.mode, kDenyNone, "lock", "0", "256"});
    EXPECT_EQ(peer.ReadLine(), "open ok");
    EXPECT_EQ(peer.ReadLine(), c.lock);
    EXPECT_EQ(peer.Wait(), 0);
  }
  Signal("CHECKED");
  dos.Expect({"waitfor CHECKED: ok", "unlock 0 256: ok", "close: ok", "end"});
}

}  // namespace

// The board tool beside a DOS node: while the DOS node counts the posts of user 2 under the lock
// of its record, kivboard sets another field of the same record and checks the board, again and
// again. Every check finds nothing, and every count of the DOS node is in the file beside the
// field set last.
TEST_F(DosNodeTest, BoardToolBesideADosNodeUndoesNoChangeAndFindsNothing) {
  constexpr int kDosPosts = 1000;
  const std::size_t postedAt = 256 + 181, setAt = 256 + 185;
  const std::uint32_t before = ValueAt(ReadFile(Users()), postedAt, 4);
  const std::vector<std::string> script = {"open BOARD\\MWORK\\USERS.DAT 42", "waitfor GO",
                                           "incr " + std::to_string(kDosPosts) + " 256 256 181 4", "close"};
  DosNode dos(dir.path(), script);
  Signal("GO");
  std::future<std::string> reports = std::async(std::launch::async, [&] {
    std::string all;
    for (std::size_t i = 0; i < script.size(); ++i) all += dos.Next() + "\n";
    return all;
  });
  const kivtest::Environment fast = {{"KIV_FAST_HANDOFF", "1"}};
  int rounds = 0;
  do {
    ++rounds;
    char value[16];
    std::snprintf(value, sizeof value, "Reserved2=%02x", rounds % 256);
    const auto set = kivtest::RunProgram(KIV_KIVBOARD_PATH, {"set", "USERS.DAT", "2", value}, board.node, fast);
    EXPECT_EQ(set.exitStatus, 0) << set.output;
    const auto check = kivtest::RunProgram(KIV_KIVBOARD_PATH, {"check"}, board.node, fast);
    EXPECT_EQ(check.exitStatus, 0) << check.output;
  } while (rounds < 3 || reports.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready);
  const std::string done = reports.get();
  EXPECT_NE(done.find(": ok busy"), std::string::npos) << done;
  dos.Expect({"end"});
  const std::string users = ReadFile(Users());
  EXPECT_EQ(ValueAt(users, postedAt, 4), before + kDosPosts);
  EXPECT_EQ(static_cast<unsigned char>(users[setAt]), rounds % 256) << rounds << " rounds";
}
