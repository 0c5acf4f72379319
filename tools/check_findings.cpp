// The findings that any file of the board may have, whatever it holds: it is missing or no regular
// file, it ends in a partial record, or it holds more records than a node's 16-bit record numbers
// reach. Each check of a family starts from these.
#include <string>

#include "check_internal.h"

namespace kivboard {

void Add(Findings& out, const BoardFile& file, long record, const std::string& problem, const std::string& effect,
         Mend mend) {
  out.push_back({file.name, record, problem, effect, mend});
}

bool Present(const BoardFile& file, Findings& out, const std::string& whenMissing) {
  switch (file.presence) {
    case Presence::kRegular: return true;
    case Presence::kMissing: Add(out, file, 0, "is missing", whenMissing); return false;
    case Presence::kDirectory: Add(out, file, 0, "is a directory", "a node's open of it fails: 'Unable to open: " + file.name + "'"); return false;
    case Presence::kOther: Add(out, file, 0, "is not a regular file (a FIFO, a socket or a device)", "a node's open of it fails: 'Unable to open: " + file.name + "'"); return false;
  }
  return false;
}

void WholeRecords(const BoardFile& file, std::size_t size, Findings& out) {
  if (size == 0) return;
  if (const long partial = file.length % long(size)) {
    Add(out, file, RecordCount(file, size) + 1, "is a partial record of " + std::to_string(partial) + " bytes (a record has " + std::to_string(size) + ")",
        "a node does not count it", Mend::kCutPartial);
  }
  if (RecordCount(file, size) > kMostRecords) {
    Add(out, file, 0, "holds " + std::to_string(RecordCount(file, size)) + " records, more than the 32767 that a node's 16-bit record numbers reach",
        "a node never reads the records past the 32767th");
  }
}

}  // namespace kivboard
