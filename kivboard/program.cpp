// What kivboard and makeboard do alike as programs: the status of a run whose output was lost,
// and a write beyond the limit on a file's size.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "verbs.h"

namespace kivboard {
namespace {

// Whether this run has changed a file of the board.
bool changed = false;

}  // namespace

void NoteChange() { changed = true; }

bool ChangedTheBoard() { return changed; }

// A lost output must not read as a run that did all it said: a script that takes the status
// alone learns that the report is missing, and, from kChangedButNotReported, that the board
// changed all the same.
int Reported(const std::string& program, int status, int lost) {
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::ferror(stdout)) return status;
  const std::string cause = flushed ? "" : std::string(": ") + std::strerror(error);
  if (lost == kChangedButNotReported) {
    std::fprintf(stderr, "%s: done, but the report could not be written to standard output%s\n",
                 program.c_str(), cause.c_str());
  } else {
    std::fprintf(stderr, "%s: could not write to standard output%s\n", program.c_str(), cause.c_str());
  }
  return lost;
}

// The library leaves the program's signals alone; the program decides. With SIGXFSZ ignored, a
// write beyond the limit fails with EFBIG and is reported with that cause, as a full disk is,
// where the signal would end the program without a word.
void FailWritesBeyondTheFileSizeLimit() {
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace kivboard
