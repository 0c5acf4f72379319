// check: every invariant of the board's files that a node or the toolkit relies on, each file
// checked with the files that it is checked against (a unit), and a unit with a finding read
// again under its locks, so that a node's write in flight is no finding. No file is read further
// than its layout reaches, and a file lists a few findings and counts the rest, so that the check
// takes bounded memory whatever the files' lengths. The units follow a node's start-up: node 1's
// files, the main directory's, the user files, then each conference's; a finding of SYSDAT2.DAT,
// without whose main directory no node gets further, ends the check there.
// What each family of files must hold is in a file of its own (check_configuration.cpp,
// check_users.cpp, check_conferences.cpp).
#include "check.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// A file of the board that check reads, of records of `recordSize` bytes (its row's unless
// given); of its content no more than `records` whole records.
BoardFile Checked(const std::string& name, bool content = false, long records = kMostRecords,
                  std::optional<std::size_t> recordSize = std::nullopt) {
  BoardFile file = Named(name, content);
  file.recordSize = recordSize.value_or(file.recordSize);
  file.readLimit = std::size_t(records) * std::max<std::size_t>(file.recordSize, 1);
  return file;
}

// The findings of a unit's files as they are read, block by block or (`held`) under one lock of
// each whole file.
Findings Read(Unit& unit, bool held) {
  Findings scanned;
  BlockScan scan;
  if (unit.scan != nullptr) {
    scan = [&](const BoardFile&, const char* block, std::size_t length, std::size_t offset) {
      unit.scan(unit.files, block, length, offset, scanned);
    };
  }
  ReadFiles(unit.files, held, scan);
  Findings found;
  unit.check(unit.files, found);
  // The findings of the whole files come before those of their records' contents.
  for (const Finding& finding : scanned.listed()) found.Add(finding);
  return found;
}

// A node's write in flight lands within a few milliseconds of a first reading; the locks of the
// second wait for the rest.
constexpr auto kSettle = std::chrono::milliseconds(20);

Findings Run(Unit& unit) {
  if (Read(unit, false).empty()) return {};
  std::this_thread::sleep_for(kSettle);
  return Read(unit, true);
}

// Every conference's unit in turn, into the buffers of the one before. One with a finding is
// read again once its time to settle has passed, while the conferences after it are read for the
// first time: the wait falls once, however many conferences have findings, and the findings are
// reported in the conferences' order as they come.
void CheckConferences(int conferences, const FindingSink& report) {
  Unit unit = {{Checked("M0001.PTR"), Checked("M0001.IDX", true), Checked("M0001.TXT")}, CheckConference};
  const auto aim = [&](int c) {
    for (BoardFile& file : unit.files) {
      file.name = ConferenceFile(c, file.name.substr(file.name.rfind('.') + 1).c_str());
      file.dosPath = PathOf(file.row, file.name);
    }
  };
  std::deque<std::pair<int, std::chrono::steady_clock::time_point>> pending;
  const auto settle = [&](bool all) {
    while (!pending.empty() && (all || std::chrono::steady_clock::now() >= pending.front().second + kSettle)) {
      std::this_thread::sleep_until(pending.front().second + kSettle);
      aim(pending.front().first);
      report(Read(unit, true).listed());
      pending.pop_front();
    }
  };
  for (int c = 1; c <= conferences; ++c) {
    aim(c);
    if (!Read(unit, false).empty()) pending.emplace_back(c, std::chrono::steady_clock::now());
    settle(false);
  }
  settle(true);
}

}  // namespace

std::size_t RecordSizeOf(const kiv_file_info* row, const BoardSize& counts) {
  if (SizedByTheBoard(row)) return kiv_file_record_size(row, counts.conferences, counts.fileAreas);
  return std::max<std::size_t>(row->record_size, 1);
}

void CheckBoard(const FindingSink& report) {
  Unit node = {{Checked("NODE.DAT")}, CheckConfiguration};
  report(Run(node).listed());
  // Without the main directory that SYSDAT2.DAT names, no node gets further either.
  Unit sysdat2 = {{Checked("SYSDAT2.DAT", true, 1)}, CheckSysdat2};
  const Findings main2 = Run(sysdat2);
  report(main2.listed());
  if (!main2.empty()) return;
  std::vector<Unit> main = {{{Checked("SYSDAT1.DAT", true, 1)}, CheckConfiguration},
                            {{Checked("MCONF.DAT")}, CheckCountedFile},
                            {{Checked("FAREA.DAT")}, CheckCountedFile},
                            {{Checked("USERS.DAT")}, CheckCountedFile}};
  for (Unit& unit : main) report(Run(unit).listed());
  const std::vector<BoardFile>& sysdat1 = main[0].files;
  const bool aliases = sysdat1[0].bytes.size() >= sizeof(SYSDAT1DATA) &&
                       (static_cast<unsigned char>(sysdat1[0].bytes[offsetof(SYSDAT1DATA, AliasesEnabled)]) |
                        static_cast<unsigned char>(sysdat1[0].bytes[offsetof(SYSDAT1DATA, AliasesEnabled) + 1])) != 0;
  const BoardSize counts = CountsOf(main[1].files[0], main[2].files[0], main[3].files[0]);

  std::vector<Unit> users = {
      {{main[1].files[0], main[2].files[0], main[3].files[0],
        Checked("USERS.SUP", true, counts.users, RecordSizeOf(kiv_file_find("USERS.SUP"), counts))},
       CheckSupplemental, ScanSupplemental},
      {{main[3].files[0], Checked("USERS.IDX", true)}, CheckUserIndex}};
  if (aliases) users.push_back({{main[3].files[0], Checked("ALIAS.IDX", true)}, CheckUserIndex});
  for (Unit& unit : users) report(Run(unit).listed());
  CheckConferences(counts.conferences, report);
}

}  // namespace kivboard
