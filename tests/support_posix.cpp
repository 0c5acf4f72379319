// The test support's processes, environment, timer and stamps on a POSIX host.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "support.h"

namespace kivtest {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kiv-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so path_ is taken from pattern only
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

struct Peer::Process {
  pid_t pid = -1;
  int toPeer = -1;
};

Peer::Peer(const std::vector<std::string>& commands) : process_(new Process) {
  int in[2], out[2];
  // Close-on-exec keeps the peer from inheriting the pipe ends meant for this process: holding the
  // write end of its own input, it would never see that input end. The dup2 copies below do not
  // carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  std::string program = KIV_PEER_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = commands;
  for (auto& c : copies) argv.push_back(c.data());
  argv.push_back(nullptr);
  process_->pid = fork();
  if (process_->pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the peer's ends closed here, ReadLine meets end of file once the peer has gone.
  close(in[0]);
  close(out[1]);
  process_->toPeer = in[1];
  fromPeer_ = fdopen(out[0], "r");
}

Peer::~Peer() {
  if (process_->pid > 0) {
    // Closing its input first gives a peer blocked on reading it an end of file, so that it can go
    // on and Wait can return.
    close(process_->toPeer);
    Wait();
  }
  if (fromPeer_ != nullptr) std::fclose(fromPeer_);
  delete process_;
}

bool Peer::HasReported() {
  pollfd pending{fileno(fromPeer_), POLLIN, 0};
  return poll(&pending, 1, 0) == 1;
}

void Peer::Continue() {
  const char go = '\n';
  if (write(process_->toPeer, &go, 1) != 1) throw std::runtime_error("peer gone");
}

int Peer::Wait() {
  if (process_->pid <= 0) return -1;
  int status = 0;
  while (waitpid(process_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Marks the child as reaped: a later Wait gives -1, and Kill cannot signal a process that has
  // since taken the same id.
  process_->pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Peer::Kill() {
  if (process_->pid > 0) kill(process_->pid, SIGKILL);
  Wait();
}

void ScopedDelay::RealSleep(unsigned milliseconds) { usleep(milliseconds * 1000u); }

ChildResult RunInChild(const std::function<void()>& body) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  // Output still buffered would be copied by fork and written by both processes.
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
  // Waited for only after reading to the end, since a child that fills the pipe blocks until
  // somebody empties it.
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

ChildResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const fs::path& directory, const Environment& environment) {
  return RunInChild([&] {
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> copies = arguments;
    std::string path = program;
    std::vector<char*> argv{path.data()};
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (chdir(directory.c_str()) == 0) execv(argv[0], argv.data());
    // Reached when either chdir or execv fails; the environment was changed in the child only.
    _exit(127);
  });
}

void SetEnvironment(const std::string& name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
}

void EndIfHung(unsigned seconds) { alarm(seconds); }

Stamp ModifiedOf(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {-1, -1};
  return {std::int64_t(st.st_mtim.tv_sec), std::int32_t(st.st_mtim.tv_nsec)};
}

bool SetModified(const fs::path& path, Stamp stamp) {
  // The first entry is the access time, which UTIME_OMIT leaves as it was.
  const timespec times[2] = {{0, UTIME_OMIT}, {time_t(stamp.seconds), long(stamp.nanoseconds)}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace kivtest
