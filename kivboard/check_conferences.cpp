// A conference's files: its pointer file Mnnnn.PTR holds whole records, and so does its index file
// Mnnnn.IDX, in ascending order of MessageNumber, each number once. Each file is reported missing,
// and the index's records are checked where its text file Mnnnn.TXT is there too.
#include <string>
#include <vector>

#include <kiv/general.h>

#include "check_internal.h"

namespace kivboard {
namespace {

constexpr IndexTerms kMessageIndexTerms = {"MessageNumber", "that of record", "signed", "messages"};

}  // namespace

void CheckConference(const std::vector<BoardFile>& files, Findings& out) {
  const std::string lost = "a node creates it empty when it opens the conference: what it held is gone";
  if (Present(files[0], out, lost)) WholeRecords(files[0], files[0].recordSize, out);
  const bool text = Present(files[2], out, lost);
  if (Present(files[1], out, lost) && text) {
    const BoardFile& file = files[1];
    if (!WholeRecords(file, file.recordSize, out)) return;
    AddOrderFindings(out, file, MessageOrder(file), kMessageIndexTerms,
                     [&](long position) { return MessageNumberAt(file, std::size_t(position - 1)); });
  }
}

}  // namespace kivboard
