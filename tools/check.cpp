// check: every invariant of the board's files that a node or the toolkit relies on, each file
// checked with the files that it is checked against (a unit), and a unit with a finding read
// again under its locks, so that a node's write in flight is no finding. The units follow a node's
// start-up: node 1's files, the main directory's, the user files, then each conference's; a
// finding of SYSDAT2.DAT, without whose main directory no node gets further, ends the check there.
// What each family of files must hold is in a file of its own (check_configuration.cpp,
// check_users.cpp, check_conferences.cpp).
#include "check.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kiv/general.h>

#include "check_internal.h"

namespace kivboard {
namespace {

struct Unit {
  std::vector<BoardFile> files;
  CheckFunction check;
  ScanFunction scan = nullptr;
};

BoardFile Named(const std::string& name, std::size_t recordSize = 1, bool content = false) {
  return FileAt(name, PathOf(name), recordSize, content);
}

void Append(Findings& out, const Findings& more) { out.insert(out.end(), more.begin(), more.end()); }

// The findings of a unit that still hold when its files are read again under their locks.
Findings Read(Unit& unit, bool held) {
  Findings found, scanned;
  BlockScan scan;
  if (unit.scan != nullptr) {
    scan = [&](const BoardFile&, const char* block, std::size_t length, std::size_t offset) {
      unit.scan(unit.files, block, length, offset, scanned);
    };
  }
  ReadFiles(unit.files, held, scan);
  unit.check(unit.files, found);
  Append(found, scanned);
  return found;
}

Findings Run(Unit& unit) {
  const Findings first = Read(unit, false);
  if (first.empty()) return first;
  // A node's write in flight lands within a few milliseconds; the locks wait for the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Read(unit, true);
}

void RunAll(std::vector<Unit>& units, Findings& out) {
  for (Unit& unit : units) Append(out, Run(unit));
}

}  // namespace

std::size_t RecordSizeOf(const std::string& name, const Counts& counts) {
  if (name == "USERS.SUP") return std::size_t(SupplementalRecordSize(counts));
  const std::optional<Layout> layout = LayoutOf(name);
  return layout ? layout->size : 1;
}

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
  const bool aliases = sysdat1[0].bytes.size() >= sizeof(SYSDAT1DATA) &&
                       (static_cast<unsigned char>(sysdat1[0].bytes[offsetof(SYSDAT1DATA, AliasesEnabled)]) |
                        static_cast<unsigned char>(sysdat1[0].bytes[offsetof(SYSDAT1DATA, AliasesEnabled) + 1])) != 0;
  const Counts counts = CountsOf(main[1].files[0], main[2].files[0], main[3].files[0]);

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
      file.name = ConferenceFile(c, file.name.substr(6).c_str());
      file.dosPath = PathOf(file.name);
    }
    Append(out, Run(conference));
  }
  return out;
}

}  // namespace kivboard
