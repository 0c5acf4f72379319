// A board on a file server: smbd serves a sample board on loopback, and smbclient plays a node
// on another machine through it, beside the local nodes (privlvl, and the peer program's
// library transfers). Locks must exclude each other both ways, and bytes must cross both ways
// with no cache in between, when the share is set up as the guide says.
//
// The server runs as root with its whole state in the test's directory, on a port of its own,
// and is stopped at the end. Exits 77 (skipped) where the test does not run as root.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <kiv/sfiles.h>

#include "board.h"
#include "host.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivtest::Peer;
using kivtest::ReadFile;
using kivtest::TempDir;
using kivtest::WriteFile;
using Clock = std::chrono::steady_clock;

// The share as the guide sets it up: byte-range locks of clients become kernel locks on the
// file (posix locking), and no client may cache the board's bytes (oplocks and leases off).
// The rest keeps the server on loopback with its state under `dir`; NT1 with the UNIX extensions is
// what smbclient's lock commands need.
std::string Configuration(const std::string& dir, const std::string& share, const std::string& port) {
  return "[global]\n"
         "  server role = standalone server\n"
         "  smb ports = " + port + "\n"
         "  interfaces = lo\n"
         "  bind interfaces only = yes\n"
         "  pid directory = " + dir + "/run\n"
         "  lock directory = " + dir + "/lock\n"
         "  state directory = " + dir + "/lock\n"
         "  cache directory = " + dir + "/cache\n"
         "  private dir = " + dir + "/private\n"
         "  ncalrpc dir = " + dir + "/run/ncalrpc\n"
         "  log file = " + dir + "/log/%m.log\n"
         "  map to guest = Bad User\n"
         "  server min protocol = NT1\n"
         "  unix extensions = yes\n"
         "  load printers = no\n"
         "  disable spoolss = yes\n"
         "[board]\n"
         "  path = " + share + "\n"
         "  read only = no\n"
         "  guest ok = yes\n"
         "  force user = root\n"
         "  posix locking = yes\n"
         "  oplocks = no\n"
         "  level2 oplocks = no\n"
         "  smb2 leases = no\n";
}

// A port on loopback that nothing listens on now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(s);
  return bound ? ntohs(address.sin_port) : -1;
}

bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return accepted;
}

// In a child: SIGTERM when the test ends, however it ends (a timeout, a crash), so that no server
// or client outlives it.
void EndWithTheTest() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) _exit(1);  // the test has ended already
}

// Sends SIGTERM, then SIGKILL when the process has not ended within `grace`, and reaps it.
void Stop(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto until = Clock::now() + grace;
  int status;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// smbd serving `share` on a loopback port of its own, its state under `state`.
class FileServer {
 public:
  FileServer(const fs::path& state, const fs::path& share) {
    for (const char* sub : {"run", "lock", "cache", "private", "log"}) fs::create_directories(state / sub);
    const std::string configuration = (state / "smb.conf").string();
    const std::string logs = (state / "log").string();
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreePort();
      WriteFile(configuration, Configuration(state.string(), share.string(), std::to_string(port_)));
      pid_ = fork();
      if (pid_ == 0) {
        // A session of its own: at SIGTERM smbd signals its whole process group.
        setsid();
        EndWithTheTest();
        const int log = open((state / "log" / "smbd.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execl(KIV_SMBD, KIV_SMBD, "--foreground", "--no-process-group", "-s", configuration.c_str(), "-l",
              logs.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      if (!AwaitListening()) {
        Stop(pid_, 2000ms);
        pid_ = -1;  // another process took the port in between, most likely: another one
      }
    }
    configuration_ = configuration;
  }
  ~FileServer() { Stop(pid_, 5000ms); }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& configuration() const { return configuration_; }

 private:
  bool AwaitListening() {
    const auto until = Clock::now() + 15s;
    int status;
    while (Clock::now() < until) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return false;
      if (Accepts(port_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  pid_t pid_ = -1;
  int port_ = -1;
  std::string configuration_;
};

// A node on another machine: smbclient connected to the board's share, with the UNIX
// extensions switched on for its lock commands. It reads its commands from a terminal, and
// buffers its output on a pipe, so it runs on a pseudo-terminal.
class RemoteNode {
 public:
  RemoteNode(const FileServer& server, const fs::path& home) {
    const std::string port = std::to_string(server.port());
    const std::string service = "//127.0.0.1/board";
    pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      EndWithTheTest();
      setenv("TERM", "dumb", 1);
      setenv("HOME", home.c_str(), 1);
      execl(KIV_SMBCLIENT, KIV_SMBCLIENT, "-N", "-s", server.configuration().c_str(), "-p", port.c_str(),
            service.c_str(), "-m", "NT1", "--option=client min protocol=NT1", static_cast<char*>(nullptr));
      _exit(127);
    }
    connected_ = AwaitPrompt(15s).has_value() && Command("posix").has_value();
  }
  ~RemoteNode() {
    if (pid_ > 0) {
      Send("quit");
      Stop(pid_, 2000ms);
    }
    if (terminal_ >= 0) close(terminal_);
  }
  RemoteNode(const RemoteNode&) = delete;
  RemoteNode& operator=(const RemoteNode&) = delete;

  bool connected() const { return connected_; }

  void Send(const std::string& command) {
    const std::string line = command + "\n";
    if (write(terminal_, line.data(), line.size()) != ssize_t(line.size())) ADD_FAILURE() << "smbclient gone";
  }
  // What the command printed, once smbclient prompts again within `limit`.
  std::optional<std::string> AwaitPrompt(std::chrono::milliseconds limit) {
    static const std::regex prompt(R"(smb: [^\n]*> $)");
    const auto until = Clock::now() + limit;
    while (!std::regex_search(pending_, prompt)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd ready{terminal_, POLLIN, 0};
      if (left <= 0ms || poll(&ready, 1, int(left.count())) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t got = read(terminal_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      pending_.append(chunk, std::size_t(got));
    }
    std::string output;
    output.swap(pending_);
    const std::size_t echoed = output.find('\n');  // the terminal's echo of the command
    return echoed == std::string::npos ? "" : output.substr(echoed + 1, output.rfind("smb: ") - echoed - 1);
  }
  std::optional<std::string> Command(const std::string& command, std::chrono::milliseconds limit = 10s) {
    Send(command);
    return AwaitPrompt(limit);
  }

  // Opens a file of the share for reading and writing; its fnum, or "" when it failed.
  std::string Open(const std::string& path) {
    std::smatch fnum;
    const std::string output = Command("open " + path).value_or("");
    return std::regex_search(output, fnum, std::regex(R"(fnum (\d+))")) ? fnum[1].str() : "";
  }

 private:
  pid_t pid_ = -1;
  int terminal_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// smbclient's lock commands take hexadecimal starts and lengths: a lock of NODE.DAT's record.
const std::string kRecord = "0 100";  // bytes 0 to 255

int16_t StoredLevel(const std::string& node) { return int16_t(uint8_t(node[119]) | uint8_t(node[120]) << 8); }

std::string WithLevel(std::string node, int16_t level) {
  node[119] = char(level & 0xFF);
  node[120] = char(level >> 8);
  return node;
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// One server for all the tests, on a share that holds a sample board for each.
class FileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new TempDir;
    fs::create_directories(state_->path() / "share");
    server_ = new FileServer(state_->path() / "server", state_->path() / "share");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete state_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->running()) << "smbd did not start; its log is in the test's directory";
    kivtest::EndIfHung(120);
    name_ = "board" + std::to_string(++boards_);  // short: the main directory's path has a limit
    board_ = kivboard::MakeBoard(state_->path() / "share" / name_, {});
    remote_ = std::make_unique<RemoteNode>(*server_, state_->path());
    ASSERT_TRUE(remote_->connected()) << "smbclient did not connect";
  }
  void TearDown() override {
    remote_.reset();
    kivtest::EndIfHung(0);
  }

  fs::path NodeDat() const { return board_.node / "NODE.DAT"; }
  std::string RemoteNodeDat() const { return name_ + "/NODE1/NODE.DAT"; }
  // A file of the remote machine's own, outside the share.
  std::string RemoteLocalFile(const std::string& name) const { return (state_->path() / name).string(); }

  std::string RemoteGetNodeDat() {
    const std::string copy = RemoteLocalFile("got");
    fs::remove(copy);
    EXPECT_TRUE(remote_->Command("get " + RemoteNodeDat() + " " + copy).has_value());
    return ReadFile(copy);
  }
  void RemotePutNodeDat(const std::string& bytes) {
    const std::string copy = RemoteLocalFile("put");
    WriteFile(copy, bytes);
    EXPECT_TRUE(remote_->Command("put " + copy + " " + RemoteNodeDat()).has_value());
  }

  static TempDir* state_;
  static FileServer* server_;
  static int boards_;
  std::string name_;
  kivboard::Board board_;
  std::unique_ptr<RemoteNode> remote_;
};

TempDir* FileServerTest::state_ = nullptr;
FileServer* FileServerTest::server_ = nullptr;
int FileServerTest::boards_ = 0;

TEST_F(FileServerTest, RemoteRecordLockMakesPrivlvlWaitThenItStoresItsLevel) {
  const std::string fnum = remote_->Open(RemoteNodeDat());
  ASSERT_NE(fnum, "");
  ASSERT_EQ(remote_->Command("lock " + fnum + " w " + kRecord), "");
  const std::string before = ReadFile(NodeDat());

  const auto start = Clock::now();
  auto privlvl = std::async(std::launch::async, [&] {
    return kivtest::RunProgram(KIV_PRIVLVL_PATH, {"55"}, board_.node);
  });
  EXPECT_EQ(privlvl.wait_for(2500ms), std::future_status::timeout) << "privlvl did not wait for the remote lock";
  EXPECT_EQ(ReadFile(NodeDat()), before);
  ASSERT_EQ(remote_->Command("unlock " + fnum + " " + kRecord), "");
  const auto result = privlvl.get();
  const auto waited = Clock::now() - start;

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.output.find("Node 1's new security level is 55."), std::string::npos) << result.output;
  EXPECT_LT(waited, 2500ms + 3s) << "privlvl did not go on soon after the release";
  EXPECT_EQ(ReadFile(NodeDat()), WithLevel(before, 55));
}

TEST_F(FileServerTest, RemoteRecordLockMakesALockedWriteWaitThenItLands) {
  const std::string fnum = remote_->Open(RemoteNodeDat());
  ASSERT_NE(fnum, "");
  ASSERT_EQ(remote_->Command("lock " + fnum + " w " + kRecord), "");
  const std::string before = ReadFile(NodeDat());
  Peer local({"pace", "200", "fsopen", NodeDat().string(), "r+b", std::to_string(KIV_SH_DENYNO), "fswrite", "0",
              "90", "256"});
  ASSERT_EQ(local.ReadLine(), "open ok");
  if (kivtest::QueuedLockWaits()) {
    ASSERT_EQ(local.ReadLine(), "queued");  // the first attempt found the remote lock
  } else {
    ASSERT_EQ(local.ReadLine(), "retry");  // the first attempt found the remote lock
    ASSERT_EQ(local.ReadLine(), "retry");
  }
  EXPECT_EQ(ReadFile(NodeDat()), before);
  ASSERT_EQ(remote_->Command("unlock " + fnum + " " + kRecord), "");
  std::string report;
  while ((report = local.ReadLine()) == "retry") {
  }
  EXPECT_EQ(report, "fswritten");
  EXPECT_EQ(ReadFile(NodeDat()), std::string(256, char(90)));
}

// A lock of a local node (the toolkit's, through the peer) keeps the remote node's lock of any
// byte of it from being granted until it is released; the server holds the remote request
// meanwhile, as smbclient asks it to. Other bytes are the remote node's at once.
TEST_F(FileServerTest, LocalRecordLockKeepsTheRemoteLockOfThoseBytesUntilReleased) {
  struct Case {
    const char* remoteRange;
    bool overlaps;
  };
  for (const Case& c : {Case{"0 100", true}, Case{"ff 2", true}, Case{"100 100", false}}) {
    SCOPED_TRACE(c.remoteRange);
    const std::string fnum = remote_->Open(RemoteNodeDat());
    ASSERT_NE(fnum, "");
    Peer local({"open", NodeDat().string(), "r+b", std::to_string(KIV_SH_DENYNO), "lock", "0", "256", "wait",
                "unlock", "0", "256", "wait", "lock", "0", "256"});
    ASSERT_EQ(local.ReadLine(), "open ok");
    ASSERT_EQ(local.ReadLine(), "lock ok");

    remote_->Send("lock " + fnum + " w " + c.remoteRange);
    const auto whileHeld = remote_->AwaitPrompt(c.overlaps ? 1500ms : 5000ms);
    EXPECT_EQ(whileHeld.has_value(), !c.overlaps) << "remote lock granted while the local node held the bytes";
    local.Continue();
    ASSERT_EQ(local.ReadLine(), "unlocked");
    if (c.overlaps) {
      EXPECT_EQ(remote_->AwaitPrompt(5000ms), "") << "remote lock not granted after the release";
    }

    local.Continue();  // now the remote node holds the bytes, or some of them
    EXPECT_EQ(local.ReadLine(), c.overlaps ? "lock busy" : "lock ok");
    EXPECT_EQ(remote_->Command("close " + fnum), "");
  }
}

// A toolkit node on another machine keeps its sharing mode as shared locks on the mark bytes, far
// above any record, and the server carries them: played here by the remote node's locks of those
// bytes. Its deny-write mark refuses a local write open and admits a local reader; a local node's
// deny-write mark keeps the remote node's exclusive lock of it (how a Windows node tests for
// it) from being granted.
TEST_F(FileServerTest, SharingMarksCrossTheServerBothWays) {
  char denyWriteMark[40];
  std::snprintf(denyWriteMark, sizeof denyWriteMark, "%llx 1",
                static_cast<unsigned long long>(dos::host::kMarkBases[0] + dos::host::kDenyWriteMark));
  const std::string fnum = remote_->Open(RemoteNodeDat());
  ASSERT_NE(fnum, "");
  ASSERT_EQ(remote_->Command("lock " + fnum + " r " + std::string(denyWriteMark)), "");
  const auto open = [&](const char* mode, int shflag) {
    return Peer({"open", NodeDat().string(), mode, std::to_string(shflag)}).ReadLine();
  };
  EXPECT_EQ(open("r+b", KIV_SH_DENYNO), "open refused " + std::to_string(EACCES));
  EXPECT_EQ(open("rb", KIV_SH_DENYNO), "open ok");
  ASSERT_EQ(remote_->Command("unlock " + fnum + " " + std::string(denyWriteMark)), "");
  EXPECT_EQ(open("r+b", KIV_SH_DENYNO), "open ok");

  Peer local({"open", NodeDat().string(), "rb", std::to_string(KIV_SH_DENYWR), "wait", "close"});
  ASSERT_EQ(local.ReadLine(), "open ok");
  remote_->Send("lock " + fnum + " w " + std::string(denyWriteMark));
  EXPECT_FALSE(remote_->AwaitPrompt(1500ms).has_value()) << "the local deny-write mark did not reach the server";
  local.Continue();
  ASSERT_EQ(local.ReadLine(), "closed");
  EXPECT_EQ(remote_->AwaitPrompt(5000ms), "");
}

TEST_F(FileServerTest, BytesCrossBothWaysWithNoCacheInBetween) {
  const std::string original = ReadFile(NodeDat());
  ASSERT_EQ(RemoteGetNodeDat(), original);  // the remote node has read the file before the change
  Peer local({"fsopen", NodeDat().string(), "r+b", std::to_string(KIV_SH_DENYNO), "fsread", "0", "256", "wait",
              "fsread", "0", "256", "fswrite", "0", "165", "256"});
  ASSERT_EQ(local.ReadLine(), "open ok");
  ASSERT_EQ(local.ReadLine(), Hex(original));

  // The remote node writes: the local node's next locked read, on the handle it had, sees it.
  std::string remote = original;
  for (std::size_t i = 0; i < remote.size(); ++i) remote[i] = char(i * 7 + 3);
  RemotePutNodeDat(remote);
  local.Continue();
  EXPECT_EQ(local.ReadLine(), Hex(remote));

  // The local node writes: the remote node's next read sees it.
  EXPECT_EQ(local.ReadLine(), "fswritten");
  EXPECT_EQ(RemoteGetNodeDat(), std::string(256, char(165)));
}

TEST_F(FileServerTest, PrivlvlReadsWhatTheRemoteNodeWroteAndTheRemoteNodeReadsItsLevel) {
  const std::string node = ReadFile(NodeDat());
  ASSERT_EQ(StoredLevel(RemoteGetNodeDat()), 10);
  RemotePutNodeDat(WithLevel(node, 321));
  const auto result = kivtest::RunProgram(KIV_PRIVLVL_PATH, {"44"}, board_.node);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.output.find("Node 1's security level was 321."), std::string::npos) << result.output;
  EXPECT_EQ(RemoteGetNodeDat(), WithLevel(node, 44));
}

// The guide gives the configuration as the test uses it, word for word.
TEST(FileServerGuide, GivesTheTestsConfiguration) {
  const std::string guide = ReadFile(KIV_GUIDE_PATH);
  std::string expected;
  std::istringstream lines(Configuration("DIR", "BOARD", "PORT"));
  for (std::string line; std::getline(lines, line);) expected += "    " + line + "\n";
  EXPECT_NE(guide.find("\n" + expected + "\n"), std::string::npos) << "the guide should show, indented:\n" << expected;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::printf("skipped: smbd serves the board only when run as root\n");
    return 77;
  }
  for (const char* program : {KIV_SMBD, KIV_SMBCLIENT}) {
    if (access(program, X_OK) != 0) {
      std::printf("%s is not installed: tools/setup installs samba and smbclient\n", program);
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
