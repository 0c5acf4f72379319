// A sample board of a chosen size, for the demonstration, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kivboard {

// The counts of a board: those of a sample board to make (the defaults are makeboard's), and
// those that a node takes from a board's files at start-up (the kivboard verbs' BoardCounts).
struct BoardSize {
  int users = 10;            // records of USERS.DAT
  int conferences = 4;       // records of MCONF.DAT
  int fileAreas = 3;         // records of FAREA.DAT
  int messages = 0;          // records of each conference's Mnnnn.IDX and Mnnnn.PTR
  bool aliases = true;       // AliasesEnabled in SYSDAT1.DAT, and ALIAS.IDX written
  std::int16_t level = 10;   // NodeSecurityLevel in NODE.DAT
};

// Where the board's files go, and which of them are left out.
struct BoardLayout {
  // The main directory as SYSDAT2.DAT names it, up to 64 characters (the toolkit extends it by
  // MWORK's names); empty names <root>/BOARD by its absolute path. A drive letter "X:" stands for
  // <root>, which the toolkit finds with KIV_DRIVE_X=<root> (on Windows it is the host's own
  // drive); a relative path is taken from node 1's directory. It must lie within <root>.
  std::string mainDirectory;
  std::vector<std::string> leftOut;  // names of the board's files not to write, as in BoardFiles
  bool overwrite = true;             // false: a board's file already there is refused
};

struct Board {
  std::filesystem::path main;  // SYSDAT1.DAT and MWORK
  std::filesystem::path node;  // node 1's directory: NODE.DAT and SYSDAT2.DAT
};

// The files that a board is made of, as they are named in BoardLayout::leftOut: node 1's
// NODE.DAT and SYSDAT2.DAT, the main directory's SYSDAT1.DAT, and MWORK's MCONF.DAT, FAREA.DAT,
// USERS.DAT, USERS.SUP, USERS.IDX and ALIAS.IDX (written only with aliases).
extern const std::vector<std::string> BoardFiles;

// The name of a conference's file: "M0007.IDX" for conference 7 and "IDX".
std::string ConferenceFile(int conference, const char* extension);

// The drive letter, upper-cased, that a DOS path starts with ("C:\BBS"), or '\0'.
char DriveLetter(const std::string& dosPath);

// Makes the main directory with SYSDAT1.DAT and MWORK (<root>/BOARD unless the layout names
// another) and <root>/NODE1 with NODE.DAT and SYSDAT2.DAT. The main directory is found as the
// toolkit finds it, run from node 1's directory. Writes nothing outside <root> and nothing
// through a link within it. Throws std::runtime_error, before anything is written, when a name to
// leave out is not one of BoardFiles, the main directory is longer than the toolkit can extend
// or lies outside <root>, a path to write passes through a link, or (unless the layout says to
// overwrite) a file of the board is there already; and when a file cannot be written.
Board MakeBoard(const std::filesystem::path& root, const BoardSize& size, const BoardLayout& layout = {});

}  // namespace kivboard
