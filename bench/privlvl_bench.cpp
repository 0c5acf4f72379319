// privlvl as a whole process on a sample board against a minimal C program that makes the same
// change to NODE.DAT, run alternately in the same run: wall time and peak memory.
//
//   privlvl_bench [--runs N] [--users N] [--conferences N] [--file-areas N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void ExpectSuccess(const char* program, int status) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", program);
    std::exit(1);
  }
}

// Runs the program once from the current directory, its output to /dev/null; its wall time
// in milliseconds.
double TimeOnce(const char* program, const char* level) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(level), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", program);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  ExpectSuccess(program, status);
  return elapsed.count();
}

// The program's peak resident memory in KiB. The exit rusage of a child would count the
// memory of this process, which the child shares until its exec, so the child is stopped as it
// exits and its own high-water mark read while it still has it.
long PeakKiB(const char* program, const char* level) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(level), nullptr};
    execv(program, argv);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // stopped at its exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  waitpid(pid, &status, 0);  // stopped as it exits
  long peak = -1;
  std::ifstream statusFile("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(statusFile, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  }
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  waitpid(pid, &status, 0);
  ExpectSuccess(program, status);
  return peak;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  kivboard::BoardSize size{.users = 10000, .conferences = 1000, .fileAreas = 500, .aliases = true};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--runs") runs = std::max(value, 1);
    else if (option == "--users") size.users = value;
    else if (option == "--conferences") size.conferences = value;
    else if (option == "--file-areas") size.fileAreas = value;
  }

  std::string root = (fs::temp_directory_path() / "kiv-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  const kivboard::Board board = kivboard::MakeBoard(root, size);
  fs::current_path(board.node);

  TimeOnce(KIV_PRIVLVL_PATH, "1");  // warm the page cache for both
  TimeOnce(KIV_MINIMAL_PATH, "1");
  std::vector<double> privlvl, minimal;
  for (int run = 0; run < runs; ++run) {  // alternately, so both meet the same load
    const std::string level = std::to_string(run % 1000);
    privlvl.push_back(TimeOnce(KIV_PRIVLVL_PATH, level.c_str()));
    minimal.push_back(TimeOnce(KIV_MINIMAL_PATH, level.c_str()));
  }
  long privlvlPeak = 0, minimalPeak = 0;
  for (int run = 0; run < 5; ++run) {
    privlvlPeak = std::max(privlvlPeak, PeakKiB(KIV_PRIVLVL_PATH, "2"));
    minimalPeak = std::max(minimalPeak, PeakKiB(KIV_MINIMAL_PATH, "2"));
  }
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(root);

  const double privlvlTime = Median(privlvl), minimalTime = Median(minimal);
  std::printf("board: %d users (both indexes), %d conferences, %d file areas; %d runs of each\n", size.users,
              size.conferences, size.fileAreas, runs);
  std::printf("privlvl:            median %.3f ms, peak memory %ld KiB\n", privlvlTime, privlvlPeak);
  std::printf("minimal C program:  median %.3f ms, peak memory %ld KiB\n", minimalTime, minimalPeak);
  std::printf("wall time privlvl / minimal: %.2f (target at most 1.50)\n", privlvlTime / minimalTime);
  std::printf("peak memory privlvl - minimal: %+ld KiB (target at most 1024 KiB)\n", privlvlPeak - minimalPeak);
  return 0;
}
