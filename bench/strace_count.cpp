/*
 * Runs a command as a child under strace, waits for it, and parses the call count out of the
 * summary file. The summary is read only after exit status 0, and removed after the wait either
 * way. Failure gives an empty result plus a reason.
 */
#include "strace_count.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kivbench {
namespace {

// The "total" line of an strace -c summary: % time, seconds, usecs/call, calls, [errors], total.
std::optional<long> TotalCalls(const std::string& summaryPath) {
  std::ifstream summary(summaryPath);
  for (std::string line; std::getline(summary, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // The errors column is blank when no call failed, so the line has five or six words; counting
    // from the left, calls is words[3] in both.
    if (words.size() >= 5 && words.back() == "total") return std::atol(words[3].c_str());
  }
  return std::nullopt;
}

}  // namespace

std::string ThisProgram() {
  std::array<char, 4096> self{};
  // readlink adds no terminator; the zeroed array and the spare byte supply it.
  return readlink("/proc/self/exe", self.data(), self.size() - 1) > 0 ? self.data() : "";
}

std::optional<long> CountSystemCalls(const std::vector<std::string>& command, const std::string& only,
                                     const std::string& summaryPath, std::string* failure) {
  std::vector<std::string> words = {"strace", "-f", "-c", "-o", summaryPath};
  if (!only.empty()) words.insert(words.end(), {"-e", "trace=" + only});
  // Ends strace's own options, so the command's flags stay its own.
  words.push_back("--");
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> argv;
  // These pointers go into the strings of words, which must not change or grow before the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child;
  const int error = posix_spawnp(&child, "strace", nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    *failure = error == ENOENT ? "strace not found" : std::string("strace: ") + std::strerror(error);
    return std::nullopt;
  }
  int status = 0;
  // strace exits with the traced program's status, so a failing program yields no count.
  const bool ran = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::optional<long> calls = ran ? TotalCalls(summaryPath) : std::nullopt;
  std::remove(summaryPath.c_str());
  if (!calls) *failure = "strace could not count the calls";
  return calls;
}

}  // namespace kivbench
