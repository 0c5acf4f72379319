// makeboard [OPTION...] DIRECTORY: makes a sample board in DIRECTORY and prints node 1's
// directory, from which privlvl runs; the same as `kivboard make`. `makeboard --help` lists the
// options.
#include "verbs.h"

int main(int argc, char** argv) {
  kivboard::FailWritesBeyondTheFileSizeLimit();
  return kivboard::Make(argc, argv, "makeboard");
}
