// A sample board of a chosen size, for the demonstration, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kivboard {

struct BoardSize {
  int users = 10;
  int conferences = 4;
  int fileAreas = 3;
  bool aliases = true;       // AliasesEnabled in SYSDAT1.DAT, and ALIAS.IDX written
  std::int16_t level = 10;   // NodeSecurityLevel in NODE.DAT
};

struct Board {
  std::filesystem::path main;  // SYSDAT1.DAT and MWORK
  std::filesystem::path node;  // node 1's directory: NODE.DAT and SYSDAT2.DAT
};

// Makes <root>/BOARD, the main directory with SYSDAT1.DAT and MWORK (MCONF.DAT, FAREA.DAT,
// USERS.DAT, USERS.SUP, USERS.IDX and, with aliases, ALIAS.IDX), and <root>/NODE1 with NODE.DAT
// and SYSDAT2.DAT naming the main directory by its absolute path. Throws std::runtime_error
// when a file cannot be written or the main directory's path is too long for the toolkit.
Board MakeBoard(const std::filesystem::path& root, const BoardSize& size);

}  // namespace kivboard
