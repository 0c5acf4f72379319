// What check finds on a board and what repair can mend of it.
#pragma once

#include <functional>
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
  // A file's findings past the first kListedPerFile are not listed: its last finding is then
  // instead the line that counts them, with `unlisted` of them, `unlistedMended` of which repair
  // mends, and no problem of its own.
  long unlisted = 0;
  long unlistedMended = 0;
};

// The findings listed of one file at most; a file of many records may have one of each.
constexpr long kListedPerFile = 20;

// What repair does for a mend, as the report says it ("sorts the index").
const char* MendText(Mend mend);

// Takes the findings of a check as they are made, a few files' at a time.
using FindingSink = std::function<void(const std::vector<Finding>& findings)>;

// Checks every file of the board that node 1's directory (the current one) names, in bounded
// memory whatever the files' lengths, and hands the findings to `report` as each file's are
// settled. On a board in use, a file with a finding is read again under its lock, with the files
// it is checked against, at least 20 ms after its first reading, and only what still holds then
// is reported. Throws Stop when the check cannot run.
void CheckBoard(const FindingSink& report);

// The bytes that `file` (read whole) should hold after the mechanical mends, given the board's
// counts; the same bytes when nothing in them can be mended.
std::string Mended(const BoardFile& file, const BoardSize& counts);

// The record size of a board's file by its row on a board of those counts: 1 for a file of text,
// which is read as bytes; 0 for a record that the counts lay out with no part (USERS.SUP without
// conferences or file areas).
std::size_t RecordSizeOf(const kiv_file_info* row, const BoardSize& counts);

}  // namespace kivboard
