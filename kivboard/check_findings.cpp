// The findings that any file of the board may have, whatever it holds: it is missing or no regular
// file, it ends in a partial record, or it holds more records than a node's 16-bit record numbers
// reach. Each check of a family starts from these.
#include <algorithm>
#include <string>
#include <utility>

#include "check_internal.h"

namespace kivboard {

void Findings::Add(Finding finding) {
  auto file = std::find_if(files_.begin(), files_.end(), [&](const FileCount& f) { return f.file == finding.file; });
  if (file == files_.end()) file = files_.insert(files_.end(), {finding.file, 0, 0});
  if (finding.unlisted == 0 && file->listed < kListedPerFile) {
    ++file->listed;
    listed_.push_back(std::move(finding));
    return;
  }
  // The line that counts the rest stands where the first of them would have.
  if (file->line == 0) {
    listed_.push_back({finding.file, 0, "", "", Mend::kNone, 0, 0});
    file->line = listed_.size();
  }
  Finding& line = listed_[file->line - 1];
  const bool counts = finding.unlisted > 0;  // the line of another collection, taken over
  line.unlisted += counts ? finding.unlisted : 1;
  line.unlistedMended += counts ? finding.unlistedMended : long(finding.mend != Mend::kNone);
}

void Add(Findings& out, const BoardFile& file, long record, const std::string& problem, const std::string& effect,
         Mend mend) {
  out.Add({file.name, record, problem, effect, mend, 0, 0});
}

bool Present(const BoardFile& file, Findings& out, const std::string& whenMissing) {
  switch (file.presence) {
    case Presence::kRegular: return true;
    case Presence::kMissing: Add(out, file, 0, "is missing", whenMissing); return false;
    case Presence::kDirectory: Add(out, file, 0, "is a directory", "a node's open of it fails: 'Unable to open: " + file.name + "'"); return false;
    case Presence::kOther: Add(out, file, 0, "is not a regular file (a FIFO, a socket or a device)", "a node's open of it fails: 'Unable to open: " + file.name + "'"); return false;
    case Presence::kLink:
      Add(out, file, 0, "is a symbolic link, which the tool neither reads nor writes as the board's",
          "a node reads and writes the file it leads to, or creates one there");
      return false;
    case Presence::kLoop:
      Add(out, file, 0, "is a symbolic link that leads round in a loop", "a node's open of it fails: 'Unable to open: " + file.name + "'");
      return false;
    case Presence::kInLinkedWork:
      Add(out, file, 0, "is reached through a symbolic link (MWORK), which the tool neither reads nor writes through",
          "a node reads and writes the file where the link leads, or creates one there");
      return false;
    case Presence::kManyNames:
      Add(out, file, 0, "is a file of more than one name (a hard link), which the tool neither reads nor writes as the board's",
          "a node's writes reach every name of it");
      return false;
  }
  return false;
}

bool WholeRecords(const BoardFile& file, std::size_t size, Findings& out) {
  if (size == 0) return true;
  if (RecordCount(file, size) > kMostRecords) {
    Add(out, file, 0, "holds " + std::to_string(RecordCount(file, size)) + " records, more than the 32767 that a node's 16-bit record numbers reach",
        "a node never reads the records past the 32767th");
    return false;
  }
  if (const long partial = file.length % long(size)) {
    Add(out, file, RecordCount(file, size) + 1, "is a partial record of " + std::to_string(partial) + " bytes (a record has " + std::to_string(size) + ")",
        "a node does not count it", Mend::kCutPartial);
  }
  return true;
}

}  // namespace kivboard
