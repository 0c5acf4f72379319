// System calls of a program, counted by running it under strace.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivbench {

// The calls that `command` (a program and its arguments) made under `strace -f -c`, tracing only
// the calls named in `only` (a comma-separated list) unless it is empty: by the call's name
// ("fcntl", "pread64"...), and all of them under "total". Nothing, with the reason in `failure`,
// when strace is missing or cannot run, or the program fails. `summaryPath` is a file that
// strace may write and that is removed afterwards.
using CallCounts = std::map<std::string, long>;
std::optional<CallCounts> CountEachSystemCall(const std::vector<std::string>& command, const std::string& only,
                                              const std::string& summaryPath, std::string* failure);

// The total of CountEachSystemCall.
std::optional<long> CountSystemCalls(const std::vector<std::string>& command, const std::string& only,
                                     const std::string& summaryPath, std::string* failure);

// The path of this program, for running it again.
std::string ThisProgram();

}  // namespace kivbench
