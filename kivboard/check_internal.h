// What the files of check give each other: the findings that any file of the board may have (it
// is missing, it ends in a partial record), the order of an index's keys, and the check of each
// family of files. A check takes a unit's files, each read as CheckBoard asks, and adds what it
// finds; it reads nothing itself, so that a unit read again under its locks is checked again alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <kiv/general.h>

#include "boardfiles.h"
#include "check.h"
#include "records.h"

namespace kivboard {

// The findings of a unit: each file's first kListedPerFile, then one line that counts the rest
// (Finding::unlisted), so that a file of any length gives a few findings' memory. A line that
// counts findings, added from another collection, adds its count.
class Findings {
 public:
  void Add(Finding finding);
  bool empty() const { return listed_.empty(); }
  const std::vector<Finding>& listed() const { return listed_; }

 private:
  struct FileCount {
    std::string file;
    long listed;
    std::size_t line;  // of the line that counts the rest, from 1; 0 while there is none
  };
  std::vector<Finding> listed_;
  std::vector<FileCount> files_;
};

// A finding of the file, of its record `record` (from 1) or, with 0, of the file as a whole.
void Add(Findings& out, const BoardFile& file, long record, const std::string& problem, const std::string& effect,
         Mend mend = Mend::kNone);

// Whether the file can be checked further: it is there, a regular file of the board's own.
bool Present(const BoardFile& file, Findings& out, const std::string& whenMissing);

// A length of whole records, and no more of them than a node's record numbers reach. A file
// longer than that has that one finding, and false: its records are not checked (nor all read).
bool WholeRecords(const BoardFile& file, std::size_t size, Findings& out);

// The size of record, other than the counts give, of which USERS.SUP holds exactly one for each
// user; 0 when there is none. Such a file was most likely written for other counts: a
// MCONF.DAT or FAREA.DAT that lost or gained records (emptied, cut short), not a USERS.SUP that
// was cut short or grew, and repair leaves it byte for byte.
long OtherSupplementalSize(const BoardFile& file, const BoardSize& counts);

// ---- The order of an index ----

// Positions (from 1) of the first key out of ascending order, and of each key met twice.
struct Order {
  long outOfOrder = 0;
  std::vector<std::pair<long, long>> twice;
};

Order KeyOrder(const std::vector<UserIndexEntry>& entries);  // of UserKey, unsigned
Order MessageOrder(const BoardFile& file);                   // of MessageNumber, signed, in M*.IDX

// MessageNumber of record `r` (from 0) of an index file's bytes.
std::int32_t MessageNumberAt(const BoardFile& file, std::size_t r);

// How the findings of an index's order name its key and what a search in it looks for.
struct IndexTerms {
  const char* key;       // "UserKey"
  const char* alsoOf;    // what the same key is of another position: "the key of entry"
  const char* ordering;  // how the keys compare: "unsigned"
  const char* found;     // what a search finds: "users"
};

// Adds a finding of each key that `order` met twice, as `keyAt` gives the key of a position (from
// 1), and one of the first key out of order, which repair sorts when no key stands twice.
void AddOrderFindings(Findings& out, const BoardFile& file, const Order& order, const IndexTerms& terms,
                      const std::function<long long(long position)>& keyAt);

// The file's bytes as its records, a partial last one left out.
template <typename Record>
std::vector<Record> RecordsOf(const BoardFile& file) {
  std::vector<Record> records(file.bytes.size() / sizeof(Record));
  std::memcpy(records.data(), file.bytes.data(), records.size() * sizeof(Record));
  return records;
}

// ---- The checks of each family, as the units of CheckBoard run them ----

using CheckFunction = void (*)(const std::vector<BoardFile>& files, Findings& out);
// Checks a block of a file whose bytes are not kept, as they are read.
using ScanFunction = void (*)(const std::vector<BoardFile>& files, const char* block, std::size_t length, std::size_t offset,
                              Findings& out);

// A configuration record: files[0], NODE.DAT, SYSDAT1.DAT or SYSDAT2.DAT.
void CheckConfiguration(const std::vector<BoardFile>& files, Findings& out);
// SYSDAT2.DAT read whole, and the main directory that it names.
void CheckSysdat2(const std::vector<BoardFile>& files, Findings& out);
// A file that the board counts: files[0], MCONF.DAT, FAREA.DAT or USERS.DAT.
void CheckCountedFile(const std::vector<BoardFile>& files, Findings& out);

// USERS.SUP (files[3]) against MCONF.DAT, FAREA.DAT and USERS.DAT; its bytes go through
// ScanSupplemental as they are read.
void CheckSupplemental(const std::vector<BoardFile>& files, Findings& out);
void ScanSupplemental(const std::vector<BoardFile>& files, const char* block, std::size_t length, std::size_t offset,
                      Findings& out);
// USERS.IDX or ALIAS.IDX (files[1]), read whole, against USERS.DAT.
void CheckUserIndex(const std::vector<BoardFile>& files, Findings& out);

// A conference's Mnnnn.PTR, Mnnnn.IDX (read whole) and Mnnnn.TXT.
void CheckConference(const std::vector<BoardFile>& files, Findings& out);

}  // namespace kivboard
