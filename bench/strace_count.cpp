/*
 * Runs a command under strace and turns the summary table that strace leaves in a file into a map
 * from call name to count. CountEachSystemCall builds the argument list, spawns strace, waits for
 * it, and only after a clean exit has CallsOfSummary parse the file. CountSystemCalls keeps just
 * the total of that map.
 */
#include "strace_count.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kivbench {
namespace {

// The rows of an strace -c summary: % time, seconds, usecs/call, calls, [errors], the call's name
// (or "total" for the last row).
std::optional<CallCounts> CallsOfSummary(const std::string& summaryPath) {
  std::ifstream summary(summaryPath);
  CallCounts calls;
  for (std::string line; std::getline(summary, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // The fourth word must start with a digit, which drops the heading and the dashed rules; the
    // errors column may be blank, hence five or six words. "12.50 0.000010 5 2 1 openat" stores 2
    // under "openat".
    const bool row = words.size() >= 5 && words.size() <= 6 && std::isdigit(static_cast<unsigned char>(words[3][0]));
    if (row) calls[words.back()] = std::atol(words[3].c_str());
  }
  if (!calls.contains("total")) return std::nullopt;
  return calls;
}

}  // namespace

std::string ThisProgram() {
  std::array<char, 4096> self{};
  // readlink adds no terminator, so the last byte of the zeroed buffer is kept out of its reach.
  return readlink("/proc/self/exe", self.data(), self.size() - 1) > 0 ? self.data() : "";
}

std::optional<CallCounts> CountEachSystemCall(const std::vector<std::string>& command, const std::string& only,
                                              const std::string& summaryPath, std::string* failure) {
  std::vector<std::string> words = {"strace", "-f", "-c", "-o", summaryPath};
  if (!only.empty()) words.insert(words.end(), {"-e", "trace=" + only});
  words.push_back("--");
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // These pointers reach into the strings of words, which must stay unchanged until the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child;
  const int error = posix_spawnp(&child, "strace", nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    *failure = error == ENOENT ? "strace not found" : std::string("strace: ") + std::strerror(error);
    return std::nullopt;
  }
  int status = 0;
  // strace exits with the status of the program it traced, so a failing command also yields no
  // counts.
  const bool ran = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::optional<CallCounts> calls = ran ? CallsOfSummary(summaryPath) : std::nullopt;
  std::remove(summaryPath.c_str());
  if (!calls) *failure = "strace could not count the calls";
  return calls;
}

std::optional<long> CountSystemCalls(const std::vector<std::string>& command, const std::string& only,
                                     const std::string& summaryPath, std::string* failure) {
  const auto calls = CountEachSystemCall(command, only, summaryPath, failure);
  if (!calls) return std::nullopt;
  return calls->at("total");
}

}  // namespace kivbench
