// Records of the board as the tool reports them: the board's counts, each file's layout, and a
// record shown for a terminal or as JSON, from the one table of its fields.
#pragma once

#include <string>

#include "board.h"
#include "boardfiles.h"
#include "fields.h"

namespace kivboard {

// What the toolkit counts at start-up, from the files' lengths, and AliasesEnabled of SYSDAT1.DAT
// (the board's messages and level left as BoardSize has them).
BoardSize BoardCounts();

// One heap block of a DOS node, 65,535 bytes, holds this many user index entries of 6 bytes: a
// board of more users is one whose nodes cannot load USERS.IDX and ALIAS.IDX at start-up.
constexpr long kMostIndexEntries = 65535 / 6;

// The counts that the lengths of MCONF.DAT, FAREA.DAT and USERS.DAT give, as a node takes them
// (aliases left false), each file read with its record size.
BoardSize CountsOf(const BoardFile& conferences, const BoardFile& areas, const BoardFile& users);

// The layout of a board file of records by name, in any letter case, on a board of those counts;
// throws Misuse for another name.
Layout LayoutFor(const std::string& name, const BoardSize& counts);

// A record's fields, one a line under a heading ("USERS.DAT record 5"); `number` 0 for a
// configuration record.
std::string RecordText(const Layout& layout, const unsigned char* record, long number);
// {"file": ..., "record": number or null, "fields": {name: value, ...}}
std::string RecordJson(const Layout& layout, const unsigned char* record, long number);

// A record number written as a word: a whole number from 1; throws Misuse otherwise.
long RecordNumber(const std::string& word, const std::string& file);

}  // namespace kivboard
