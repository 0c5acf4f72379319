// System calls of a program, counted by running it under strace.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivbench {

// Runs `command` (a program and its arguments) under `strace -f -c`, tracing only the calls named
// in `only` (a comma-separated list) unless it is empty, and gives how many calls it made.
// Nothing, with the reason in `failure`, when strace is missing or cannot run, or the program fails.
// `summaryPath` is a file that strace may write and that is removed afterwards.
std::optional<long> CountSystemCalls(const std::vector<std::string>& command, const std::string& only,
                                     const std::string& summaryPath, std::string* failure);

// The path of this program, for running it again.
std::string ThisProgram();

}  // namespace kivbench
