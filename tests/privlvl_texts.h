// What PRIVLVL prints, written once for its tests and its fuzz target: the texts as the command
// must give them, kept apart from the command's own code so that a change there shows.
#pragma once

#include <string>

#include <kiv/version.h>

namespace privlvltext {

inline const std::string kBanner =
    "PRIVLVL - sets the security level of Node 1, by the PRIVLVL authors\n\n"
    "    Free to use and to pass on; use it at your own risk.\n\n";
inline const std::string kUsage =
    "Proper usage is:\n\nPRIVLVL NewSecurityLevel\n\nWhere NewSecurityLevel is the\nsecurity level Node 1 is to be\n"
    "changed to.  The new security level\nmust be between 0 and 999\n\n";
inline const std::string kRejection = "The new security level MUST be a valid number\nbetween 0 and 999\n\n";

// All that --version prints: the library's version.
inline std::string VersionText() { return std::string("privlvl (kiv) ") + KivGetVersion() + "\n"; }

// The whole output of a run that changed the level from `old` to `level`.
inline std::string Report(int old, int level) {
  return kBanner + "Node 1's security level was " + std::to_string(old) + ".\n\nNode 1's new security level is " +
         std::to_string(level) + ".\n\n";
}

}  // namespace privlvltext
