// The test support's processes, environment, timer and stamps on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "support.h"

namespace kivtest {
namespace {

// A program path built into the tests, relative ones taken from the directory of this test
// program: the build's paths are those of the machine that built it, not of this one.
std::string ProgramPath(const std::string& program) {
  if (fs::path(program).is_absolute()) return program;
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  return (fs::path(std::string(self, length)).parent_path() / program).string();
}

// One argument of a command line, quoted as the run-time's parser reads it back.
std::string Quoted(const std::string& argument) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + '"';
}

// A pipe of which the child inherits one end.
struct Pipe {
  HANDLE read = nullptr, write = nullptr;
  explicit Pipe(bool childReads) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &inheritable, 0)) throw std::runtime_error("pipe failed");
    SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
  }
};

// Starts the program with the given standard input and output; its process handle.
HANDLE Start(const std::string& program, const std::vector<std::string>& arguments, HANDLE input, HANDLE output,
             const char* directory = nullptr) {
  const std::string path = ProgramPath(program);
  std::string commandLine = Quoted(path);
  for (const std::string& argument : arguments) commandLine += ' ' + Quoted(argument);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  // Wine now and then refuses one start among many quick ones; a start is what the tests need,
  // not what they check, so a refused one is tried again a few times before the test fails.
  constexpr int kStarts = 5;
  for (int start = 1; !CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, directory,
                                      &startup, &started);
       ++start) {
    if (start == kStarts) {
      throw std::runtime_error("cannot start " + path + " (error " + std::to_string(GetLastError()) + ")");
    }
    Sleep(100);
  }
  CloseHandle(started.hThread);
  return started.hProcess;
}

int ExitCodeOf(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return int(code);
}

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  for (;;) {
    path_ = fs::temp_directory_path() / ("kiv-test-" + std::to_string(random()));
    if (fs::create_directory(path_)) return;
  }
}

struct Peer::Process {
  HANDLE process = nullptr;
  HANDLE toPeer = nullptr;
};

Peer::Peer(const std::vector<std::string>& commands) : process_(new Process) {
  Pipe in(true), out(false);
  process_->process = Start(KIV_PEER_PATH, commands, in.read, out.write);
  CloseHandle(in.read);
  CloseHandle(out.write);
  process_->toPeer = in.write;
  fromPeer_ = _fdopen(_open_osfhandle(intptr_t(out.read), _O_RDONLY | _O_BINARY), "rb");
}

Peer::~Peer() {
  if (process_->process != nullptr) {
    CloseHandle(process_->toPeer);
    Wait();
  }
  if (fromPeer_ != nullptr) std::fclose(fromPeer_);
  delete process_;
}

bool Peer::HasReported() {
  DWORD waiting = 0;
  return PeekNamedPipe(HANDLE(_get_osfhandle(_fileno(fromPeer_))), nullptr, 0, nullptr, &waiting, nullptr) &&
         waiting > 0;
}

void Peer::Continue() {
  DWORD written = 0;
  if (!::WriteFile(process_->toPeer, "\n", 1, &written, nullptr) || written != 1) throw std::runtime_error("peer gone");
}

int Peer::Wait() {
  if (process_->process == nullptr) return -1;
  const int code = ExitCodeOf(process_->process);
  process_->process = nullptr;
  return code;
}

void Peer::Kill() {
  if (process_->process != nullptr) TerminateProcess(process_->process, 137);
  Wait();
}

void ScopedDelay::RealSleep(unsigned milliseconds) { Sleep(milliseconds); }

namespace {
int childExitStatus = -1;
constexpr char kChildOutput[] = "KIV_TEST_CHILD_OUTPUT";
}  // namespace

ChildResult RunInChild(const std::function<void()>& body) {
  // The child that runs the test again finds the parent's output file named in its environment.
  static int calls = 0;
  const char* inherited = std::getenv(kChildOutput);
  const std::string outputPath =
      inherited != nullptr ? inherited
                           : (fs::temp_directory_path() / ("kiv-child-" + std::to_string(GetCurrentProcessId()) +
                                                           "-" + std::to_string(++calls)))
                                 .string();
  if (inherited == nullptr) SetEnvironment(kChildOutput, outputPath);
  childExitStatus = -1;
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        std::FILE* output = std::fopen(outputPath.c_str(), "wb");
        if (output == nullptr || _dup2(_fileno(output), _fileno(stdout)) != 0) std::exit(126);
        body();
        std::exit(0);
      },
      [](int status) {
        childExitStatus = status;
        return true;
      },
      "");
  if (inherited != nullptr) return {-1, ""};  // in a child, a call before the one that it runs
  SetEnvironment(kChildOutput, "");
  std::string output = ReadFile(outputPath);
  std::error_code ignored;
  fs::remove(outputPath, ignored);
  return {childExitStatus, output};
}

ChildResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const fs::path& directory, const Environment& environment) {
  for (const auto& [name, value] : environment) SetEnvironment(name, value);
  Pipe out(false);
  const HANDLE process = Start(program, arguments, GetStdHandle(STD_INPUT_HANDLE), out.write, directory.string().c_str());
  CloseHandle(out.write);
  for (const auto& entry : environment) SetEnvironment(entry.first, "");
  std::string output;
  char chunk[4096];
  DWORD got = 0;
  while (::ReadFile(out.read, chunk, sizeof chunk, &got, nullptr) && got > 0) output.append(chunk, got);
  CloseHandle(out.read);
  return {ExitCodeOf(process), output};
}

void SetEnvironment(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());  // an empty value removes the variable
}

namespace {
HANDLE hangTimer = nullptr;
void CALLBACK EndHungProcess(void*, BOOLEAN) {
  std::fputs("hung: ended by the test's timer\n", stderr);
  TerminateProcess(GetCurrentProcess(), 14);
}
}  // namespace

void EndIfHung(unsigned seconds) {
  if (hangTimer != nullptr) DeleteTimerQueueTimer(nullptr, hangTimer, nullptr);
  hangTimer = nullptr;
  if (seconds != 0) {
    CreateTimerQueueTimer(&hangTimer, nullptr, EndHungProcess, nullptr, seconds * 1000, 0, WT_EXECUTEONLYONCE);
  }
}

namespace {
constexpr std::int64_t kStepsPerSecond = 10'000'000;             // FILETIME counts 100 ns steps
constexpr std::int64_t kStepsFrom1601To1970 = 116'444'736'000'000'000;

HANDLE OpenForStamp(const fs::path& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
}  // namespace

Stamp ModifiedOf(const fs::path& path) {
  const HANDLE file = OpenForStamp(path, FILE_READ_ATTRIBUTES);
  FILETIME time;
  const bool read = file != INVALID_HANDLE_VALUE && GetFileTime(file, nullptr, nullptr, &time);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!read) return {-1, -1};
  const std::int64_t steps =
      std::int64_t((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime) - kStepsFrom1601To1970;
  return {steps / kStepsPerSecond, std::int32_t(steps % kStepsPerSecond * 100)};
}

bool SetModified(const fs::path& path, Stamp stamp) {
  const HANDLE file = OpenForStamp(path, FILE_WRITE_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::uint64_t steps =
      std::uint64_t(stamp.seconds * kStepsPerSecond + stamp.nanoseconds / 100 + kStepsFrom1601To1970);
  const FILETIME time{DWORD(steps), DWORD(steps >> 32)};
  const bool set = SetFileTime(file, nullptr, nullptr, &time);
  CloseHandle(file);
  return set;
}

}  // namespace kivtest
