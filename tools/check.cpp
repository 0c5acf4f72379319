// check: every invariant of the board's files that a node or the toolkit relies on, each file
// checked with the files that it is checked against (a unit), and a unit with a finding read
// again under its locks, so that a node's write in flight is no finding.
#include "check.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

#include <kiv/general.h>

#include "codepage.h"
#include "dos.h"
#include "verbs.h"

namespace kivboard {
namespace {

using Findings = std::vector<Finding>;

// CountsOf clamps to this largest signed 16-bit value as well, so counts taken from overlong files
// stay within what a node can number.
constexpr long kMostRecords = 32767;  // a node's record numbers and counts are 16-bit
constexpr long kMostMainDirectory = 65;  // the longest that MWORK's paths leave in 81 characters
// One heap block of a DOS node, 65,535 bytes, holds this many index entries of 6 bytes.
constexpr long kMostEntriesOfABlock = 65535 / long(sizeof(UserIndexEntry));

// Record numbers here count from 1, and 0 means that the finding concerns the file as a whole:
// FindingText then leaves the number out and FindingJson writes null. Leaving out `mend` marks the
// finding as one that repair does not touch.
void Add(Findings& out, const BoardFile& file, long record, const std::string& problem, const std::string& effect,
         Mend mend = Mend::kNone) {
  out.push_back({file.name, record, problem, effect, mend});
}

// Whether the file can be checked further: it is there, and a regular file.
bool Present(const BoardFile& file, Findings& out, const std::string& whenMissing) {
  // A false return comes with a finding already added, so callers just stop. The effect of a
  // missing file differs from file to file, which is why the caller supplies that text.
  switch (file.presence) {
    case Presence::kRegular: return true;
    case Presence::kMissing: Add(out, file, 0, "is missing", whenMissing); return false;
    case Presence::kDirectory: Add(out, file, 0, "is a directory", "a node's open of it fails: 'Unable to open: " + file.name + "'"); return false;
    case Presence::kOther: Add(out, file, 0, "is not a regular file (a FIFO, a socket or a device)", "a node's open of it fails: 'Unable to open: " + file.name + "'"); return false;
  }
  // Reached only by a value outside the enumerators; such a file counts as absent, without a
  // finding.
  return false;
}

// Division drops a partial last record: 62 bytes of 6-byte entries give 10. A size of 0, as
// USERS.SUP has without conferences and file areas, gives 0 instead of a division by zero.
long Records(const BoardFile& file, std::size_t size) { return size == 0 ? 0 : file.length / long(size); }

// A length of whole records, and no more of them than a node's record numbers reach.
void WholeRecords(const BoardFile& file, std::size_t size, Findings& out) {
  if (size == 0) return;
  // The partial record is numbered one past the last whole one: 62 bytes of 6-byte entries leave 2
  // over, reported at record 11.
  if (const long partial = file.length % long(size)) {
    Add(out, file, Records(file, size) + 1, "is a partial record of " + std::to_string(partial) + " bytes (a record has " + std::to_string(size) + ")",
        "a node does not count it", Mend::kCutPartial);
  }
  if (Records(file, size) > kMostRecords) {
    Add(out, file, 0, "holds " + std::to_string(Records(file, size)) + " records, more than the 32767 that a node's 16-bit record numbers reach",
        "a node never reads the records past the 32767th");
  }
}

// ---- The configuration records ----

void CheckConfiguration(const std::vector<BoardFile>& files, Findings& out) {
  const BoardFile& file = files[0];
  if (!Present(file, out, "a node's run ends with 'Unable to open: " + file.name + "'")) return;
  // The length from ReadFiles is enough here, so the check also serves NODE.DAT, whose bytes are
  // not asked for. A file longer than 256 bytes passes.
  if (file.length < 256) {
    Add(out, file, 0, "holds " + std::to_string(file.length) + " bytes, less than its record of 256",
        "a node's read ends with 'Disk read error: " + file.name + "'");
  }
}

void CheckSysdat2(const std::vector<BoardFile>& files, Findings& out) {
  CheckConfiguration(files, out);
  const BoardFile& file = files[0];
  // CheckConfiguration has already reported a missing or short file, so this returns without a
  // second finding. The offsets below need the whole record in `bytes`.
  if (file.presence != Presence::kRegular || file.bytes.size() < sizeof(SYSDAT2DATA)) return;
  const char* named = file.bytes.data() + offsetof(SYSDAT2DATA, Node1sMainDirectory);
  // The search is bounded by the field's own size. It must come before `main` is built, because
  // that constructor reads on until it meets a NUL.
  const void* end = std::memchr(named, '\0', sizeof SYSDAT2DATA::Node1sMainDirectory);
  if (end == nullptr) {
    Add(out, file, 0, "Node1sMainDirectory has no NUL within its 81 bytes", "a node cannot take the main directory from it");
    return;
  }
  const std::string main(named);
  // The decoded form serves the message alone; the length test and the directory lookup use the
  // bytes as they are stored.
  const std::string shown = Printable(DecodeText(reinterpret_cast<const unsigned char*>(named), main.size()));
  // There is no return after this finding, so a name that is both too long and absent on the host
  // gets two.
  if (long(main.size()) > kMostMainDirectory) {
    Add(out, file, 0, "Node1sMainDirectory is " + std::to_string(main.size()) + " characters long, more than the 65 that MWORK's paths leave",
        "a node's start-up ends with 'Unable to open: MCONF.DAT'");
  }
  // Check has called EnterBoard before this, so a relative path is looked up from node 1's
  // directory. `st` is read only after stat has succeeded, which the order of the conditions
  // ensures.
  const std::optional<std::string> host = dos::HostPath(main.c_str());
  struct stat st;
  if (!host || stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Add(out, file, 0, "Node1sMainDirectory " + shown + " names no directory on this host" + (host ? " (" + Printable(*host) + ")" : " (a drive letter needs its KIV_DRIVE_X)"),
        "a node's start-up ends with 'Unable to open: SYSDAT1.DAT'");
  }
}

// Works on lengths alone, with the record size that Named put into the file, so even a large
// USERS.DAT is checked without reading its bytes.
void CheckCountedFile(const std::vector<BoardFile>& files, Findings& out) {
  const BoardFile& file = files[0];
  if (!Present(file, out, "a node creates it empty: what it held is gone")) return;
  WholeRecords(file, file.recordSize, out);
}

// ---- USERS.SUP against USERS.DAT, MCONF.DAT and FAREA.DAT ----

Counts CountsOf(const BoardFile& conferences, const BoardFile& areas, const BoardFile& users) {
  // A missing file has length 0 and so counts as no records. Clamping before the conversion to int
  // also bounds the loops and the record sizes computed from these counts.
  return {int(std::min(Records(conferences, sizeof(MCONFDATA)), kMostRecords)),
          int(std::min(Records(areas, sizeof(FAREADATA)), kMostRecords)),
          int(std::min(Records(users, sizeof(USERSDATA)), kMostRecords)), false};
}

// Expects MCONF.DAT, FAREA.DAT, USERS.DAT and USERS.SUP in that order. It uses lengths only, since
// the bytes of USERS.SUP go to ScanSupplemental and are not kept.
void CheckSupplemental(const std::vector<BoardFile>& files, Findings& out) {
  const BoardFile& file = files[3];
  const Counts counts = CountsOf(files[0], files[1], files[2]);
  // Each record holds 10 bytes for each conference and then 2 for each file area: 4 conferences
  // and 3 areas make 46 bytes, so 10 users need 460.
  const long size = 10L * counts.conferences + 2L * counts.fileAreas;
  if (size > 32767) {
    Add(out, file, 0, "would need records of " + std::to_string(size) + " bytes for the conferences and file areas, more than 32767",
        "a node's start-up ends with 'Too many conferences and file areas for USERS.SUP'");
    return;
  }
  if (!Present(file, out, "a node creates it empty; users' counters read from it end with 'Disk read error: USERS.SUP'")) return;
  // With records of no bytes there is nothing to divide by or compare, so the one possible finding
  // is that the file holds bytes at all.
  if (size == 0) {
    if (file.length > 0) Add(out, file, 0, "holds bytes where, with no conference and no file area, a record has none", "no node reads them");
    return;
  }
  WholeRecords(file, std::size_t(size), out);
  const long records = Records(file, std::size_t(size));
  // With 8 records for 10 users, the effect names users 9 on. Missing records can be mended, as
  // Mended appends zeros; surplus ones are reported without a mend.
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
  // The counts come from the lengths of the first three files. ReadFiles takes lengths in the
  // order of the unit, so USERS.SUP must stay last for them to be fresh when its blocks arrive.
  const Counts counts = CountsOf(files[0], files[1], files[2]);
  const std::size_t size = std::size_t(10 * counts.conferences + 2 * counts.fileAreas);
  // The condition skips a partial last record, which WholeRecords reports, and a size of 0, with
  // which `at` would never advance.
  for (std::size_t at = 0; size > 0 && at + size <= length; at += size) {
    // The block's offset makes the number run through the whole file. Records of 46 bytes come
    // 1335 to a block, so the second block starts at offset 61410 with record 1336.
    const long r = long((offset + at) / size) + 1;
    // Records past the last user are not examined; CheckSupplemental reports that they are there.
    if (r > counts.users) return;
    for (int c = 1; c <= counts.conferences; ++c) {
      std::int16_t waiting;
      // The conferences' 10-byte parts stand at the front of the record, so conference 3 starts at
      // byte 20. Copying the value out avoids a misaligned read from the block.
      std::memcpy(&waiting, block + at + std::size_t(c - 1) * 10 + offsetof(USERSSUPMESSAGE, WaitingMessages), sizeof waiting);
      if (waiting < 0) {
        Add(out, files[3], r, "WaitingMessages[" + std::to_string(c) + "] is " + std::to_string(waiting) + ", which no node writes (0 to 32767)",
            "a node shows the user a count of waiting messages below zero");
      }
    }
  }
}

// ---- The indexes ----

// Positions (from 1) of the first key out of ascending order, and of each key met twice, of
// `count` keys that `key` gives by position from 0.
struct Order {
  // Stays 0 when the keys ascend; equal neighbours do not count as a break in the order. In
  // `twice` the earlier position comes first, and a key met three times gives two pairs, each with
  // the occurrence before it.
  long outOfOrder = 0;
  std::vector<std::pair<long, long>> twice;
};

template <typename Key>
Order OrderOf(std::size_t count, Key key) {
  // In order, a key met twice stands beside itself: one pass settles it.
  Order order;
  // Returns before the loop below asks for key(0), which an empty file does not have.
  if (count == 0) return order;
  for (auto [i, before] = std::pair{std::size_t(1), key(0)}; i < count; ++i) {
    const auto current = key(i);
    // Keys 5, 9, 7 stop here with i = 2, so position 3 is reported.
    if (current < before) {
      order.outOfOrder = long(i + 1);
      break;
    }
    if (current == before) order.twice.emplace_back(long(i), long(i + 1));
    before = current;
  }
  if (order.outOfOrder == 0) return order;
  // Out of order, it stands beside itself once sorted.
  order.twice.clear();
  // Positions are sorted rather than keys, so that a pair can still name places in the file. The
  // stable sort keeps equal keys in file order: keys 7, 3, 7 sort to positions 2, 1, 3 and give
  // the pair (1, 3).
  std::vector<std::size_t> sorted(count);
  std::iota(sorted.begin(), sorted.end(), 0);
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  for (std::size_t i = 1; i < count; ++i) {
    if (key(sorted[i]) == key(sorted[i - 1])) order.twice.emplace_back(long(sorted[i - 1] + 1), long(sorted[i] + 1));
  }
  return order;
}

// The field at `offset` of record `r` of the file's bytes.
template <typename Field>
Field FieldAt(const std::string& bytes, std::size_t recordSize, std::size_t offset, std::size_t r) {
  // Record `r` counts from 0 and must lie wholly within `bytes`, as nothing here checks it. The
  // copy allows for fields that are not aligned in the string.
  Field field;
  std::memcpy(&field, bytes.data() + r * recordSize + offset, sizeof field);
  return field;
}

Order MessageOrder(const BoardFile& file) {
  return OrderOf(file.bytes.size() / sizeof(MIDXDATA), [&](std::size_t r) {
    return FieldAt<std::int32_t>(file.bytes, sizeof(MIDXDATA), offsetof(MIDXDATA, MessageNumber), r);
  });
}

Order KeyOrder(const std::vector<UserIndexEntry>& entries) {
  return OrderOf(entries.size(), [&](std::size_t e) { return entries[e].UserKey; });
}

template <typename Record>
std::vector<Record> RecordsOf(const BoardFile& file) {
  // The division leaves a partial last record out, so the copy never reads past the end of
  // `bytes`. Mended relies on this to cut it from an index.
  std::vector<Record> records(file.bytes.size() / sizeof(Record));
  std::memcpy(records.data(), file.bytes.data(), records.size() * sizeof(Record));
  return records;
}

template <typename Record>
std::string BytesOf(const std::vector<Record>& records) {
  return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Record));
}

// Serves both USERS.IDX and ALIAS.IDX, with USERS.DAT as the first file. The two differ at the
// end, where a user without an entry is a finding for USERS.IDX alone.
void CheckUserIndex(const std::vector<BoardFile>& files, Findings& out) {
  const BoardFile& file = files[1];
  const long users = std::min(Records(files[0], sizeof(USERSDATA)), kMostRecords);
  const std::string unreadable = "a node's start-up ends with 'Disk read error: " + file.name + "'";
  if (!Present(file, out, users > 0 ? "a node creates it empty, and then " + unreadable : "no node reads it while there are no users")) return;
  WholeRecords(file, sizeof(UserIndexEntry), out);
  const std::vector<UserIndexEntry> entries = RecordsOf<UserIndexEntry>(file);
  if (long(entries.size()) < users) {
    Add(out, file, 0, "holds " + std::to_string(entries.size()) + " entries for " + std::to_string(users) + " users", unreadable);
  }
  // 10922 entries take 65532 bytes; one more would need 65538.
  if (users > kMostEntriesOfABlock) {
    Add(out, file, 0, "would load " + std::to_string(users) + " entries, more than one block of 65535 bytes holds (10922)",
        "a DOS node's start-up cannot load it");
  }
  // Indexed by the record number itself, so slot 0 stays unused and the extra element gives the
  // last user a place.
  std::vector<bool> keyed(std::size_t(users) + 1, false);
  long inRange = 0;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const long n = entries[e].UserRecordNumber;
    // Three cases: a number past the users can be mended by dropping the entry, one below 1 is
    // reported without a mend, and Mended follows the same split. The rest are known to lie within
    // `keyed`.
    if (n > users) {
      Add(out, file, long(e + 1), "UserRecordNumber " + std::to_string(n) + " lies past the " + std::to_string(users) + " users",
          "a search for its key leads a node to a user who is not there ('Disk read error: USERS.DAT')", Mend::kDropEntries);
    } else if (n < 1) {
      Add(out, file, long(e + 1), "UserRecordNumber " + std::to_string(n) + " is no record number", "a search for its key leads a node nowhere");
    } else {
      keyed[std::size_t(n)] = true;
      ++inRange;
    }
  }
  // Two entries may point at the same user, so this count can pass the number of users although
  // each number is in range: 11 such entries for 10 users are one too many.
  if (inRange > users) {
    Add(out, file, 0, "holds " + std::to_string(inRange) + " entries for " + std::to_string(users) + " users",
        "a node loads the first " + std::to_string(users) + " only, and its searches miss the keys after them");
  }
  const Order order = KeyOrder(entries);
  for (const auto& [first, second] : order.twice) {
    Add(out, file, second, "UserKey " + std::to_string(entries[std::size_t(second - 1)].UserKey) + " is also the key of entry " + std::to_string(first),
        "a search finds one of the two users only");
  }
  // Sorting is offered only when no key occurs twice, since order alone would not settle which of
  // two equal entries is right. Mended tests for the same before it sorts.
  if (order.outOfOrder != 0) {
    Add(out, file, order.outOfOrder, "is out of ascending order of UserKey (unsigned)", "a node's search misses users",
        order.twice.empty() ? Mend::kSortIndex : Mend::kNone);
  }
  if (file.name != "USERS.IDX") return;  // an alias is not every user's
  for (long n = 1; n <= users; ++n) {
    if (!keyed[std::size_t(n)]) Add(out, file, 0, "holds no key of user " + std::to_string(n), "no node can find that user by key");
  }
}

// Expects the PTR, IDX and TXT files in that order. Only the index needs its bytes; the other two
// are judged by presence and, for PTR, by length.
void CheckConference(const std::vector<BoardFile>& files, Findings& out) {
  const std::string lost = "a node creates it empty when it opens the conference: what it held is gone";
  if (Present(files[0], out, lost)) WholeRecords(files[0], sizeof(MPTRDATA), out);
  // The text file is asked about first, and the index is looked at only when that file is there.
  if (Present(files[2], out, lost) && Present(files[1], out, lost)) {
    const BoardFile& file = files[1];
    WholeRecords(file, sizeof(MIDXDATA), out);
    const Order order = MessageOrder(file);
    for (const auto& [first, second] : order.twice) {
      const auto number = FieldAt<std::int32_t>(file.bytes, sizeof(MIDXDATA), offsetof(MIDXDATA, MessageNumber), std::size_t(second - 1));
      Add(out, file, second, "MessageNumber " + std::to_string(number) + " is also that of record " + std::to_string(first),
          "a search finds one of the two messages only");
    }
    if (order.outOfOrder != 0) {
      Add(out, file, order.outOfOrder, "is out of ascending order of MessageNumber (signed)", "a node's search misses messages",
          order.twice.empty() ? Mend::kSortIndex : Mend::kNone);
    }
  }
}

// ---- Units ----

using CheckFunction = void (*)(const std::vector<BoardFile>& files, Findings& out);
// Checks a block of a file whose bytes are not kept, as they are read.
using ScanFunction = void (*)(const std::vector<BoardFile>& files, const char* block, std::size_t length, std::size_t offset,
                              Findings& out);

// Files that are read and judged together. With a `scan`, ReadFiles hands the bytes over and
// clears them, so `check` must then manage with presence and lengths.
struct Unit {
  std::vector<BoardFile> files;
  CheckFunction check;
  ScanFunction scan = nullptr;
};

// PathOf throws Stop for a file of the main directory while that directory cannot be had, so such
// units may be built only once SYSDAT2.DAT has passed.
BoardFile Named(const std::string& name, std::size_t recordSize = 1, bool content = false) {
  return FileAt(name, PathOf(name), recordSize, content);
}

// The findings of a unit that still hold when its files are read again under their locks.
Findings Read(Unit& unit, bool held) {
  // Scanning happens during ReadFiles, before `check` runs. Its findings are kept apart and
  // appended afterwards, so that those about the file as a whole come first.
  Findings found, scanned;
  BlockScan scan;
  if (unit.scan != nullptr) {
    scan = [&](const BoardFile&, const char* block, std::size_t length, std::size_t offset) {
      unit.scan(unit.files, block, length, offset, scanned);
    };
  }
  ReadFiles(unit.files, held, scan);
  unit.check(unit.files, found);
  found.insert(found.end(), scanned.begin(), scanned.end());
  return found;
}

Findings Run(Unit& unit) {
  // The first reading locks block by block and so hardly delays a node. The longer hold on whole
  // files is paid for only by a unit that showed something.
  const Findings first = Read(unit, false);
  if (first.empty()) return first;
  // A node's write in flight lands within a few milliseconds; the locks wait for the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The second result replaces the first altogether: a finding that has gone is dropped, and one
  // that is new counts.
  return Read(unit, true);
}

// The units are changed in place and keep the lengths and bytes last read, from which CheckBoard
// takes its counts and the alias setting.
void RunAll(std::vector<Unit>& units, Findings& out) {
  for (Unit& unit : units) {
    const Findings found = Run(unit);
    out.insert(out.end(), found.begin(), found.end());
  }
}

}  // namespace

// Returns nullptr for kNone, which both report formats test for before they use the text.
const char* MendText(Mend mend) {
  switch (mend) {
    case Mend::kCutPartial: return "cuts the partial record";
    case Mend::kDropEntries: return "drops the entry";
    case Mend::kSortIndex: return "sorts the index";
    case Mend::kAddSupplemental: return "adds the missing records, their counters zero";
    case Mend::kNone: break;
  }
  return nullptr;
}

// USERS.SUP has no fixed record size, so it comes from the counts, and it can be 0. A name without
// a layout is treated as single bytes.
std::size_t RecordSizeOf(const std::string& name, const Counts& counts) {
  if (name == "USERS.SUP") return std::size_t(10 * counts.conferences + 2 * counts.fileAreas);
  const std::optional<Layout> layout = LayoutOf(name);
  return layout ? layout->size : 1;
}

// Works in stages, each needing the one before: node 1's files give the main directory, the main
// files give the counts and the alias setting, and these decide the record size of USERS.SUP,
// whether ALIAS.IDX is checked and how many conferences follow.
std::vector<Finding> CheckBoard() {
  Findings out;
  std::vector<Unit> node = {{{Named("NODE.DAT")}, CheckConfiguration},
                            {{Named("SYSDAT2.DAT", sizeof(SYSDAT2DATA), true)}, CheckSysdat2}};
  RunAll(node, out);
  // Without the main directory that SYSDAT2.DAT names, no node gets further either.
  if (std::any_of(out.begin(), out.end(), [](const Finding& f) { return f.file == "SYSDAT2.DAT"; })) return out;
  std::vector<Unit> main = {{{Named("SYSDAT1.DAT", sizeof(SYSDAT1DATA), true)}, CheckConfiguration},
                            {{Named("MCONF.DAT", sizeof(MCONFDATA))}, CheckCountedFile},
                            {{Named("FAREA.DAT", sizeof(FAREADATA))}, CheckCountedFile},
                            {{Named("USERS.DAT", sizeof(USERSDATA))}, CheckCountedFile}};
  RunAll(main, out);
  const std::vector<BoardFile>& sysdat1 = main[0].files;
  // Either byte of the 16-bit field being nonzero means enabled, so byte order and alignment do
  // not matter. A missing or short SYSDAT1.DAT leaves aliases off, and ALIAS.IDX is then not
  // checked.
  const bool aliases = sysdat1[0].bytes.size() >= sizeof(SYSDAT1DATA) &&
                       (static_cast<unsigned char>(sysdat1[0].bytes[offsetof(SYSDAT1DATA, AliasesEnabled)]) |
                        static_cast<unsigned char>(sysdat1[0].bytes[offsetof(SYSDAT1DATA, AliasesEnabled) + 1])) != 0;
  const Counts counts = CountsOf(main[1].files[0], main[2].files[0], main[3].files[0]);

  // These are copies of the files read above. ReadFiles takes their lengths afresh for each unit,
  // so an index is compared with the USERS.DAT of its own reading.
  std::vector<Unit> users = {
      {{main[1].files[0], main[2].files[0], main[3].files[0], Named("USERS.SUP", RecordSizeOf("USERS.SUP", counts), true)}, CheckSupplemental,
       ScanSupplemental},
      {{main[3].files[0], Named("USERS.IDX", sizeof(UserIndexEntry), true)}, CheckUserIndex}};
  if (aliases) users.push_back({{main[3].files[0], Named("ALIAS.IDX", sizeof(UserIndexEntry), true)}, CheckUserIndex});
  RunAll(users, out);
  // One unit for every conference in turn, so that each index is read into the buffer of the one
  // before it.
  Unit conference = {{Named("M0001.PTR", sizeof(MPTRDATA)), Named("M0001.IDX", sizeof(MIDXDATA), true), Named("M0001.TXT")},
                     CheckConference};
  for (int c = 1; c <= counts.conferences; ++c) {
    for (BoardFile& file : conference.files) {
      // The first six characters, such as "M0001.", are dropped to keep the extension, so
      // "M0001.PTR" becomes "M0002.PTR" on the second turn.
      file.name = ConferenceFile(c, file.name.substr(6).c_str());
      file.dosPath = PathOf(file.name);
    }
    const Findings found = Run(conference);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// Computes the mended bytes without touching the file. Where nothing applies, the result equals
// the input.
std::string Mended(const BoardFile& file, const Counts& counts) {
  const std::size_t size = RecordSizeOf(file.name, counts);
  // Configuration records come back unchanged, as their findings carry no mend. The test for size
  // 0 must stand before the division below.
  if (file.name == "NODE.DAT" || file.name.rfind("SYSDAT", 0) == 0 || size == 0) return file.bytes;
  std::string bytes = file.bytes.substr(0, file.bytes.size() / size * size);
  if (file.name == "USERS.IDX" || file.name == "ALIAS.IDX") {
    std::vector<UserIndexEntry> entries = RecordsOf<UserIndexEntry>(file);
    // Dropping comes before the test for equal keys, so an entry that goes anyway cannot prevent
    // the sort.
    std::erase_if(entries, [&](const UserIndexEntry& e) { return e.UserRecordNumber > counts.users; });
    if (KeyOrder(entries).twice.empty()) {
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.UserKey < b.UserKey; });
    }
    return BytesOf(entries);
  }
  // The first letter keeps conference indexes such as M0007.IDX apart from the user indexes, and
  // the ending keeps MCONF.DAT out.
  if (file.name[0] == 'M' && file.name.ends_with(".IDX")) {
    std::vector<MIDXDATA> records = RecordsOf<MIDXDATA>(file);
    if (MessageOrder(file).twice.empty()) {
      std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.MessageNumber < b.MessageNumber; });
    }
    return BytesOf(records);
  }
  // Records of 46 bytes for 10 users need 460: a file of 373 bytes was cut to 368 above, or 8
  // records, and grows here by 92 zero bytes. A file with more records than users keeps them.
  if (file.name == "USERS.SUP" && bytes.size() < std::size_t(counts.users) * size) bytes.resize(std::size_t(counts.users) * size, '\0');
  return bytes;
}

namespace {

std::string FindingText(const Finding& finding) {
  const char* mend = MendText(finding.mend);
  return finding.file + (finding.record > 0 ? " record " + std::to_string(finding.record) : "") + ": " + finding.problem +
         "; " + finding.effect + ". " + (mend ? std::string("repair ") + mend + "." : "repair does not mend it.");
}

std::string FindingJson(const Finding& finding) {
  const char* mend = MendText(finding.mend);
  return "{\"file\": " + JsonString(finding.file) + ", \"record\": " + (finding.record > 0 ? std::to_string(finding.record) : "null") +
         ", \"problem\": " + JsonString(finding.problem) + ", \"effect\": " + JsonString(finding.effect) +
         ", \"repair\": " + (mend ? JsonString(mend) : "null") + "}";
}

}  // namespace

// Returns 0 without findings and 1 with some; Misuse and Stop pass through to the caller.
// EnterBoard must run before CheckBoard, because it sets the current directory and the main
// directory that PathOf builds on.
int Check(const Invocation& call) {
  if (!call.words.empty()) throw Misuse("check takes no words, not " + call.words[0]);
  EnterBoard(call.node);
  const std::vector<Finding> findings = CheckBoard();
  const auto mended = std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.mend != Mend::kNone; });
  if (call.json) {
    std::string document = "{\"findings\": [";
    // Comparing addresses picks out the first element, which gets no comma before it.
    for (const Finding& finding : findings) document += (&finding == findings.data() ? "" : ",\n  ") + FindingJson(finding);
    // The document is passed as an argument, not as the format, so a percent sign in a path prints
    // as it is.
    std::printf("%s], \"summary\": {\"findings\": %zu, \"repairable\": %ld}}\n", document.c_str(), findings.size(), long(mended));
  } else {
    for (const Finding& finding : findings) std::printf("%s\n", FindingText(finding).c_str());
    if (findings.empty()) std::printf("No finding: the board is sound.\n");
    else std::printf("%zu finding%s, %ld of them mended by kivboard repair.\n", findings.size(), findings.size() == 1 ? "" : "s", long(mended));
  }
  return findings.empty() ? 0 : 1;
}

}  // namespace kivboard
