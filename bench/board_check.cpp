// kivboard check, a whole process, on a board of many users and large conferences, against
// reading the same files whole with plain reads and no locks (and taking the lengths of those it
// only measures), alternately in the same run. Prints the fastest round of each (other work on a
// shared machine only ever slows a run down), the slowest beside it, and their ratio.
//
//   board_check [--users N] [--conferences N] [--messages N] [--rounds R] [--dir DIRECTORY]
//
// Defaults: 10,000 users, 100 conferences of 30,000 messages, 5 rounds, in $TMPDIR or /tmp; the
// board (about 800 MB, most of it the pointer files, whose lengths alone are checked) goes in a
// fresh directory there and is removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int users = 10000;
  int conferences = 100;
  int messages = 30000;
  int rounds = 5;
  std::string directory = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
};

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--users") options->users = std::atoi(argv[i + 1]);
    else if (flag == "--conferences") options->conferences = std::atoi(argv[i + 1]);
    else if (flag == "--messages") options->messages = std::atoi(argv[i + 1]);
    else if (flag == "--rounds") options->rounds = std::atoi(argv[i + 1]);
    else if (flag == "--dir") options->directory = argv[i + 1];
    else return false;
  }
  return argc % 2 == 1 && options->rounds > 0 && options->users >= 0 && options->conferences >= 0 && options->messages >= 0;
}

double Since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// kivboard check in node 1's directory, its output to /dev/null; its wall time in milliseconds.
double TimeCheck(const fs::path& node) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, node.c_str());
  char program[] = KIV_KIVBOARD_PATH, verb[] = "check";
  char* argv[] = {program, verb, nullptr};
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  int status = 1;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
  const double elapsed = Since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "kivboard check found something or failed (status %d)\n", status);
    std::exit(1);
  }
  return elapsed;
}

// The baseline: the files that check reads, read whole in blocks of 64 KiB without a lock, and
// the lengths of those whose lengths it takes.
double TimeReading(const std::vector<fs::path>& read, const std::vector<fs::path>& measured) {
  static std::vector<char> block(65536);
  const Clock::time_point start = Clock::now();
  for (const fs::path& path : read) {
    const int handle = open(path.c_str(), O_RDONLY);
    while (handle >= 0 && ::read(handle, block.data(), block.size()) > 0) {
    }
    if (handle >= 0) close(handle);
  }
  struct stat st;
  for (const fs::path& path : measured) stat(path.c_str(), &st);
  return Since(start);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr, "usage: board_check [--users N] [--conferences N] [--messages N] [--rounds R] [--dir DIRECTORY]\n");
    return 2;
  }
  const fs::path root = fs::path(options.directory) / ("board_check." + std::to_string(getpid()));
  const kivboard::Board board = kivboard::MakeBoard(
      root, {.users = options.users, .conferences = options.conferences, .fileAreas = 10, .messages = options.messages});
  const fs::path mwork = board.main / "MWORK";
  std::vector<fs::path> read = {board.node / "SYSDAT2.DAT", board.main / "SYSDAT1.DAT", mwork / "USERS.SUP",
                                mwork / "USERS.IDX", mwork / "ALIAS.IDX"};
  std::vector<fs::path> measured = {board.node / "NODE.DAT", mwork / "MCONF.DAT", mwork / "FAREA.DAT", mwork / "USERS.DAT"};
  for (int c = 1; c <= options.conferences; ++c) {
    read.push_back(mwork / kivboard::ConferenceFile(c, "IDX"));
    measured.push_back(mwork / kivboard::ConferenceFile(c, "PTR"));
    measured.push_back(mwork / kivboard::ConferenceFile(c, "TXT"));
  }
  TimeReading(read, measured);  // both start from the page cache
  double check = 1e300, reading = 1e300, worstCheck = 0, worstReading = 0;
  for (int round = 0; round < options.rounds; ++round) {
    const double c = TimeCheck(board.node), r = TimeReading(read, measured);
    check = std::min(check, c);
    reading = std::min(reading, r);
    worstCheck = std::max(worstCheck, c);
    worstReading = std::max(worstReading, r);
  }
  fs::remove_all(root);
  std::printf("board: %d users, %d conferences of %d messages, %d rounds\n", options.users, options.conferences,
              options.messages, options.rounds);
  std::printf("kivboard check: %.1f ms (slowest %.1f ms)\n", check, worstCheck);
  std::printf("reading the files whole without locks: %.1f ms (slowest %.1f ms)\n", reading, worstReading);
  std::printf("ratio kivboard check/reading whole: %.2f (target <= 3)\n", check / reading);
  return 0;
}
