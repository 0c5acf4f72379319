// The command PRIVLVL as a routine, so that a harness can run it in a process of its own as the
// program's entry does (not installed: the command's own).
#pragma once

namespace privlvl {

// Runs PRIVLVL with the program's arguments and returns its exit status. Toolkit failures end
// the process through KivErrorRoutine, as they end the program.
int RunPrivlvl(int argc, char** argv);

}  // namespace privlvl
