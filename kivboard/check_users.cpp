// The user files: USERS.SUP holds a record of the users' counters for every user of USERS.DAT,
// sized by the board's conferences and file areas, and no count of waiting messages below zero;
// USERS.IDX (and ALIAS.IDX, where aliases are enabled) holds an entry for every user that a node's
// start-up can load and a search can find.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <kiv/general.h>

#include "check_internal.h"

namespace kivboard {
namespace {

// The finding in CheckUserIndex spells this limit out as 10922, which is 65535 / 6 rounded down,
// so a change of the entry's size must change that text too.
static_assert(kMostIndexEntries == 65535 / long(sizeof(UserIndexEntry)));

constexpr IndexTerms kUserIndexTerms = {"UserKey", "the key of entry", "unsigned", "users"};

}  // namespace

// With 10 users, a file of 400 bytes and records of 60 by the counts, 400 / 10 gives 40: even,
// within 32767 and not 60, so 40 is returned. A length that does not divide by the users gives 0,
// as does an empty file. The test for no users comes first because it guards the division.
long OtherSupplementalSize(const BoardFile& file, const BoardSize& counts) {
  if (counts.users == 0 || file.length % counts.users != 0) return 0;
  const long size = file.length / counts.users;
  return size % 2 == 0 && size <= 32767 && size != long(RecordSizeOf(file.row, counts)) ? size : 0;
}

void CheckSupplemental(const std::vector<BoardFile>& files, Findings& out) {
  const BoardFile& file = files[3];
  const BoardSize counts = CountsOf(files[0], files[1], files[2]);
  const long size = long(RecordSizeOf(file.row, counts));
  // The counts alone decide this, so it comes before any look at the file, and a missing file is
  // then not reported as well.
  if (size > 32767) {
    Add(out, file, 0, "would need records of " + std::to_string(size) + " bytes for the conferences and file areas, more than 32767",
        "a node's start-up ends with 'Too many conferences and file areas for USERS.SUP'");
    return;
  }
  if (!Present(file, out, "a node creates it empty; users' counters read from it end with 'Disk read error: USERS.SUP'")) return;
  // This must come before WholeRecords and the count of records. Their findings carry mends that
  // cut or add records, and those would change a file laid out for other counts.
  if (const long other = OtherSupplementalSize(file, counts)) {
    Add(out, file, 0, "holds one record of " + std::to_string(other) + " bytes for each of the " + std::to_string(counts.users) +
        " users, where MCONF.DAT and FAREA.DAT give records of " + std::to_string(size) +
        ": MCONF.DAT or FAREA.DAT may have lost or gained records",
        "a node reads every user's counters from the wrong bytes");
    return;
  }
  // WholeRecords lets a size of 0 through, so this case has to return before the records are
  // counted by it.
  if (size == 0) {
    if (file.length > 0) Add(out, file, 0, "holds bytes where, with no conference and no file area, a record has none", "no node reads them");
    return;
  }
  if (!WholeRecords(file, std::size_t(size), out)) return;
  const long records = RecordCount(file, std::size_t(size));
  // With 10 users and records of 60 bytes, a file of 450 bytes holds 7 whole records and 30 bytes
  // more. WholeRecords has then reported record 8 as partial, and this finding adds that users 8
  // on have no counters.
  if (records < counts.users) {
    Add(out, file, 0, "holds " + std::to_string(records) + " records for the " + std::to_string(counts.users) + " users of USERS.DAT",
        "a node's read of the counters of users " + std::to_string(records + 1) + " on ends with 'Disk read error: USERS.SUP'",
        Mend::kAddSupplemental);
  } else if (records > counts.users) {
    Add(out, file, 0, "holds " + std::to_string(records) + " records for the " + std::to_string(counts.users) + " users of USERS.DAT",
        "the records past the last user belong to no one; a user added later takes them over");
  }
}

// The counts of waiting messages, block by block of USERS.SUP's records.
void ScanSupplemental(const std::vector<BoardFile>& files, const char* block, std::size_t length, std::size_t offset,
                      Findings& out) {
  const BoardSize counts = CountsOf(files[0], files[1], files[2]);
  const std::size_t size = RecordSizeOf(files[3].row, counts);
  if (size > 0 && RecordCount(files[3], size) > kMostRecords) return;  // its length is its one finding
  // A block has to start at a record's first byte, and a record that its end cuts off is skipped.
  // The size of 0 is ruled out because the step would never advance. With records of 60 bytes,
  // offset 600 and `at` 120 give 720 / 60 + 1, record 13.
  for (std::size_t at = 0; size > 0 && at + size <= length; at += size) {
    const long r = long((offset + at) / size) + 1;
    // Records past the last user have one finding in CheckSupplemental, so their contents are not
    // checked.
    if (r > counts.users) return;
    for (int c = 1; c <= counts.conferences; ++c) {
      std::int16_t waiting;
      // The parts of the conferences stand first in the record, conference 1 at its start. The
      // copy avoids a read through a misaligned pointer.
      std::memcpy(&waiting, block + at + std::size_t(c - 1) * sizeof(USERSSUPMESSAGE) + offsetof(USERSSUPMESSAGE, WaitingMessages), sizeof waiting);
      if (waiting < 0) {
        Add(out, files[3], r, "WaitingMessages[" + std::to_string(c) + "] is " + std::to_string(waiting) + ", which no node writes (0 to 32767)",
            "a node shows the user a count of waiting messages below zero");
      }
    }
  }
}

void CheckUserIndex(const std::vector<BoardFile>& files, Findings& out) {
  const BoardFile& file = files[1];
  // The cap keeps `keyed` and the last loop bounded when USERS.DAT itself holds too many records.
  const long users = std::min(RecordCount(files[0], files[0].recordSize), kMostRecords);
  const std::string unreadable = "a node's start-up ends with 'Disk read error: " + file.name + "'";
  if (!Present(file, out, users > 0 ? "a node creates it empty, and then " + unreadable : "no node reads it while there are no users")) return;
  if (!WholeRecords(file, file.recordSize, out)) return;
  const std::vector<UserIndexEntry> entries = RecordsOf<UserIndexEntry>(file);
  if (long(entries.size()) < users) {
    Add(out, file, 0, "holds " + std::to_string(entries.size()) + " entries for " + std::to_string(users) + " users", unreadable);
  }
  if (users > kMostIndexEntries) {
    Add(out, file, 0, "would load " + std::to_string(users) + " entries, more than one block of 65535 bytes holds (10922)",
        "a DOS node's start-up cannot load it");
  }
  // Indexed by record number from 1, so element 0 stays unused.
  std::vector<bool> keyed(std::size_t(users) + 1, false);
  long inRange = 0;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const long n = entries[e].UserRecordNumber;
    if (n > users) {
      Add(out, file, long(e + 1), "UserRecordNumber " + std::to_string(n) + " lies past the " + std::to_string(users) + " users",
          "a search for its key leads a node to a user who is not there ('Disk read error: USERS.DAT')", Mend::kDropEntries);
    } else if (n < 1) {
      // Unlike an entry past the users, this one carries no mend.
      Add(out, file, long(e + 1), "UserRecordNumber " + std::to_string(n) + " is no record number", "a search for its key leads a node nowhere");
    } else {
      keyed[std::size_t(n)] = true;
      ++inRange;
    }
  }
  // Entries that name one user twice both count. With 3 users, the record numbers 1, 2, 3, 3 give
  // 4 and a finding, while 1, 2, 3, 7 give 3 and none here, the 7 having its own above.
  if (inRange > users) {
    Add(out, file, 0, "holds " + std::to_string(inRange) + " entries for " + std::to_string(users) + " users",
        "a node loads the first " + std::to_string(users) + " only, and its searches miss the keys after them");
  }
  AddOrderFindings(out, file, KeyOrder(entries), kUserIndexTerms,
                   [&](long position) { return entries[std::size_t(position - 1)].UserKey; });
  if (file.row != kiv_file_find("USERS.IDX")) return;  // an alias is not every user's
  // A user without an entry has no position in the index to point at, so the finding is of the
  // file as a whole.
  for (long n = 1; n <= users; ++n) {
    if (!keyed[std::size_t(n)]) Add(out, file, 0, "holds no key of user " + std::to_string(n), "no node can find that user by key");
  }
}

}  // namespace kivboard
