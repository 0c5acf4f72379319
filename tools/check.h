// What check finds on a board and what repair can mend of it.
#pragma once

#include <string>
#include <vector>

#include "boardfiles.h"
#include "records.h"

namespace kivboard {

// The mechanical mends, the only ones that repair makes.
enum class Mend { kNone, kCutPartial, kDropEntries, kSortIndex, kAddSupplemental };

struct Finding {
  std::string file;
  long record = 0;      // from 1; 0 for the file as a whole
  std::string problem;  // what is wrong
  std::string effect;   // what a node does because of it
  Mend mend = Mend::kNone;
};

// What repair does for a mend, as the report says it ("sorts the index").
const char* MendText(Mend mend);

// Checks every file of the board that node 1's directory (the current one) names. On a board in
// use, a file with a finding is read again under its lock, with the files it is checked against,
// and only what still holds then is reported. Throws Stop when the check cannot run.
std::vector<Finding> CheckBoard();

// The bytes that `file` (read whole) should hold after the mechanical mends, given the board's
// counts; the same bytes when nothing in them can be mended.
std::string Mended(const BoardFile& file, const Counts& counts);

// The record size of a board's file by name, 0 for USERS.SUP without conferences or file areas.
std::size_t RecordSizeOf(const std::string& name, const Counts& counts);

}  // namespace kivboard
