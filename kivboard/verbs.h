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
  unsigned waitSeconds = 0;  // how long a change waits for another node's lock; 0: the nodes' minute
  std::vector<std::string> words;  // after the verb, options taken out
};

// A call that the tool does not take: status 2, the message and a pointer to the help.
struct Misuse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The status of a run that changed the board (set's field, repair's file, make's board) but could
// not write its report to standard output: apart from the status of a run that wrote nothing.
constexpr int kChangedButNotReported = 3;

// Marks that this run has changed a file of the board; ChangedTheBoard tells whether it has.
void NoteChange();
bool ChangedTheBoard();

// `status` once all that was printed has reached standard output; else `lost`, with a line on
// standard error that says what was lost (the report of a change, for kChangedButNotReported).
int Reported(const std::string& program, int status, int lost);

// Makes a write beyond the limit on a file's size (ulimit -f) fail with its cause instead of
// ending the program by SIGXFSZ. Called first by each program.
void FailWritesBeyondTheFileSizeLimit();

int Show(const Invocation& call);
int Set(const Invocation& call);
int Check(const Invocation& call);
int Repair(const Invocation& call);
// makeboard's options and DIRECTORY, with `program` naming the tool in messages.
int Make(int argc, char** argv, const std::string& program);

}  // namespace kivboard
