// The verbs of the board tool, each given the words after its name.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kivboard {

struct Invocation {
  std::string node = ".";  // node 1's directory
  bool json = false;
  bool dryRun = false;
  std::vector<std::string> words;  // after the verb, options taken out
};

// A call that the tool does not take: status 2, the message and a pointer to the help.
struct Misuse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int Show(const Invocation& call);
int Set(const Invocation& call);
int Check(const Invocation& call);
int Repair(const Invocation& call);
// makeboard's options and DIRECTORY, with `program` naming the tool in messages.
int Make(int argc, char** argv, const std::string& program);

}  // namespace kivboard
