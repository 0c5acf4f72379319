#include "tests/support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/dos.h"
#include "toolkit/general.h"

namespace kivtest {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kiv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const fs::path& directory) : previous_(fs::current_path()) {
  fs::current_path(directory);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() { fs::current_path(previous_); }

std::string Bytes(std::size_t count, char value) { return std::string(count, value); }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

Peer::Peer(const std::vector<std::string>& commands) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  std::string program = KIV_PEER_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = commands;
  for (auto& c : copies) argv.push_back(c.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  toPeer_ = in[1];
  fromPeer_ = fdopen(out[0], "r");
}

Peer::~Peer() {
  if (pid_ > 0) {
    close(toPeer_);
    Wait();
  }
  if (fromPeer_ != nullptr) std::fclose(fromPeer_);
}

std::string Peer::ReadLine() {
  char line[4096];
  if (std::fgets(line, sizeof line, fromPeer_) == nullptr) return "(peer ended)";
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool Peer::HasReported() {
  pollfd pending{fileno(fromPeer_), POLLIN, 0};
  return poll(&pending, 1, 0) == 1;
}

void Peer::Continue() {
  const char go = '\n';
  if (write(toPeer_, &go, 1) != 1) throw std::runtime_error("peer gone");
}

int Peer::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Peer::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  Wait();
}

namespace {
std::vector<unsigned> recordedSleeps;
std::function<void(int)> sleepHook;

void RecordingDelay(unsigned milliseconds) {
  recordedSleeps.push_back(milliseconds);
  if (sleepHook) sleepHook(int(recordedSleeps.size()));
}

[[noreturn]] void ThrowingErrorRoutine(const char* format, ...) { throw FatalError(format); }
}  // namespace

ScopedDelay::ScopedDelay(std::function<void(int)> onSleep) {
  recordedSleeps.clear();
  sleepHook = std::move(onSleep);
  dos::seam::ReplaceDelay(RecordingDelay);
}

ScopedDelay::~ScopedDelay() {
  dos::seam::ReplaceDelay(nullptr);
  sleepHook = nullptr;
}

const std::vector<unsigned>& ScopedDelay::sleeps() const { return recordedSleeps; }

void ScopedDelay::RealSleep(unsigned milliseconds) { usleep(milliseconds * 1000u); }

namespace {
std::vector<std::string> recordedLocks;
ScopedLockRecorder::Describe describeLock;
std::function<void(int)> lockHook;
dos::seam::LockFunction hostLock;

int RecordingLock(int handle, long offset, long length) {
  recordedLocks.push_back(describeLock(handle, offset, length));
  if (lockHook) lockHook(int(recordedLocks.size()));
  return hostLock(handle, offset, length);
}
}  // namespace

ScopedLockRecorder::ScopedLockRecorder(Describe describe, std::function<void(int)> onLock) {
  recordedLocks.clear();
  describeLock = std::move(describe);
  lockHook = std::move(onLock);
  hostLock = dos::seam::ReplaceLock(RecordingLock);
}

ScopedLockRecorder::~ScopedLockRecorder() {
  dos::seam::ReplaceLock(nullptr);
  lockHook = nullptr;
  describeLock = nullptr;
}

const std::vector<std::string>& ScopedLockRecorder::locks() const { return recordedLocks; }

ScopedThrowingErrorRoutine::ScopedThrowingErrorRoutine() : previous_(KivErrorRoutine) {
  KivErrorRoutine = ThrowingErrorRoutine;
}

ScopedThrowingErrorRoutine::~ScopedThrowingErrorRoutine() { KivErrorRoutine = previous_; }

std::string FatalMessageOf(const std::function<void()>& call) {
  ScopedThrowingErrorRoutine throwing;
  try {
    call();
  } catch (const FatalError& error) {
    return error.what();
  }
  return "";
}

ChildResult RunInChild(const std::function<void()>& body) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    body();
    std::exit(0);
  }
  close(out[1]);
  std::string output;
  char chunk[4096];
  ssize_t got;
  while ((got = read(out[0], chunk, sizeof chunk)) > 0) output.append(chunk, std::size_t(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace kivtest
