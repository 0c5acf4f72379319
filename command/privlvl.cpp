// PRIVLVL NewSecurityLevel: changes node 1's security level in NODE.DAT of the current
// directory and reports the level before and after; PRIVLVL --help and --version tell of it.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <kiv/general.h>

#include "level.h"
#include "privlvl.h"

namespace {

// The report goes out with LF line ends on every host, the same bytes on every node: on Windows
// the standard streams are made binary before the first text.
void UseBinaryStandardStreams() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

// A write beyond the limit on the size of a file (ulimit -f) fails with EFBIG instead of ending
// the process without a word by SIGXFSZ: the toolkit then reports "Disk write error: NODE.DAT"
// with its cause, as any write that cannot pass. The library leaves the program's signals alone;
// the program decides.
void FailWritesBeyondTheFileSizeLimit() {
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// The status of a run that changed the level but could not report it: the change is made, and
// the caller must not take the run for one that left NODE.DAT as it was (status 1).
constexpr int kChangedButNotReported = 2;

// Whether every text printed so far has reached standard output.
bool Delivered() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

void PrintUsage() {
  std::printf("Proper usage is:\n\n");
  std::printf("PRIVLVL NewSecurityLevel\n\n");
  std::printf("Where NewSecurityLevel is the\n");
  std::printf("security level Node 1 is to be\n");
  std::printf("changed to.  The new security level\n");
  std::printf("must be between 0 and 999\n\n");
}

void PrintRejection() {
  std::printf("The new security level MUST be a valid number\n");
  std::printf("between 0 and 999\n\n");
}

// The options --help and --version are taken as the first argument alone, as written: any other
// argument is a level.
bool FirstArgumentIs(int argc, char** argv, const char* option) {
  return argc >= 2 && std::strcmp(argv[1], option) == 0;
}

}  // namespace

namespace privlvl {

int RunPrivlvl(int argc, char** argv) {
  UseBinaryStandardStreams();
  FailWritesBeyondTheFileSizeLimit();
  // The version alone, with no banner: one line for a script to read.
  if (FirstArgumentIs(argc, argv, "--version")) {
    std::printf("privlvl (kiv) %s\n", KivGetVersion());
    return Delivered() ? 0 : 1;
  }
  std::printf("PRIVLVL - sets the security level of Node 1, by the PRIVLVL authors\n\n");
  std::printf("    Free to use and to pass on; use it at your own risk.\n\n");
  // A standard output that takes nothing would hide what the run does: it ends here, before
  // any file is opened.
  if (!Delivered()) return 1;
  const bool helpAsked = FirstArgumentIs(argc, argv, "--help");
  if (argc < 2 || helpAsked) {
    PrintUsage();
    return helpAsked && Delivered() ? 0 : 1;
  }
  const std::optional<int16_t> level = ConvertLevel(argv[1]);
  if (!level) {
    PrintRejection();
    return 1;
  }
  const int16_t NewSec = *level;

  // The main directory comes from the node's SYSDAT2.DAT, and every path of the toolkit's
  // start-up is built from it.
  KivReadSYSDAT2DAT();
  if (std::memchr(SysDat2Data.Node1sMainDirectory, '\0', sizeof SysDat2Data.Node1sMainDirectory) == nullptr) {
    KivErrorRoutine("Main directory in SYSDAT2.DAT is longer than 80 characters");
    return 1;  // a routine of the program's own that returns still ends the run here
  }
  std::strcpy(Node1sMainDirectory, SysDat2Data.Node1sMainDirectory);
  KivInitialize();

  // Read, change and write under one lock of the record: another node's change to its own
  // fields of NODE.DAT meanwhile is kept.
  int16_t OldSec = 0;
  KivChangeNODEDAT(offsetof(NODEDATA, NodeSecurityLevel), sizeof NewSec, &NewSec, &OldSec);

  std::printf("Node 1's security level was %d.\n\n", OldSec);
  std::printf("Node 1's new security level is %d.\n\n", NewSec);
  return Delivered() ? 0 : kChangedButNotReported;
}

}  // namespace privlvl
