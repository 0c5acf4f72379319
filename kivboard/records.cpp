/*
 * Turns file lengths into the board's counts, counts into a file's layout, and a record's bytes
 * into text or JSON. The counts come first, because the layout of a record sized by the board
 * depends on them. The two renderers walk the same fields and trust the caller that the record
 * pointer has the layout's full size behind it.
 */
#include "records.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <kiv/general.h>

#include "boardfiles.h"
#include "codepage.h"
#include "verbs.h"

namespace kivboard {

BoardSize BoardCounts() {
  std::vector<BoardFile> files = {Named("MCONF.DAT"), Named("FAREA.DAT"), Named("USERS.DAT"), Named("SYSDAT1.DAT", true)};
  // One record is enough here, as the length of SYSDAT1.DAT is not counted.
  files[3].readLimit = files[3].recordSize;
  ReadFiles(files, false);
  BoardSize counts = CountsOf(files[0], files[1], files[2]);
  // A shorter file leaves aliases false, as CountsOf set it. Otherwise the toolkit's global
  // SysDat1Data is overwritten too.
  if (files[3].bytes.size() >= sizeof(SYSDAT1DATA)) {
    std::memcpy(&SysDat1Data, files[3].bytes.data(), sizeof SysDat1Data);
    counts.aliases = SysDat1Data.AliasesEnabled != 0;
  }
  return counts;
}

BoardSize CountsOf(const BoardFile& conferences, const BoardFile& areas, const BoardFile& users) {
  const auto count = [](const BoardFile& file) { return int(std::min(RecordCount(file, file.recordSize), kMostRecords)); };
  BoardSize counts;
  counts.users = count(users);
  counts.conferences = count(conferences);
  counts.fileAreas = count(areas);
  counts.aliases = false;
  return counts;
}

Layout LayoutFor(const std::string& name, const BoardSize& counts) {
  const kiv_file_info* row = RowOf(name);
  if (row == nullptr) throw Misuse("no file of the board is named " + name + "; the files are " + KnownFiles());
  return LayoutOf(row, name, counts.conferences, counts.fileAreas);
}

std::string RecordText(const Layout& layout, const unsigned char* record, long number) {
  std::string text = layout.file + (number > 0 ? " record " + std::to_string(number) : "") + "\n";
  std::size_t width = 0;
  for (const Field& field : layout.fields) width = std::max(width, field.name.size());
  for (const Field& field : layout.fields) {
    // Values line up two blanks after the longest name: with a longest of 14, a name of 4 gets 12
    // blanks.
    text += "  " + field.name + std::string(width - field.name.size() + 2, ' ') + ShownValue(field, record) + "\n";
  }
  return text;
}

std::string RecordJson(const Layout& layout, const unsigned char* record, long number) {
  std::string json = "{\"file\": " + JsonString(layout.file) + ", \"record\": " + (number > 0 ? std::to_string(number) : "null") +
                     ", \"fields\": {";
  for (const Field& field : layout.fields) {
    json += (&field == layout.fields.data() ? "" : ", ") + JsonString(field.name) + ": " + JsonValue(field, record);
  }
  return json + "}}";
}

long RecordNumber(const std::string& word, const std::string& file) {
  // Nine digits at most fit a 32-bit long, so stol cannot overflow. The cast keeps isdigit defined
  // for negative chars.
  const bool digits = !word.empty() && word.size() < 10 && std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (!digits || std::stol(word) < 1) throw Misuse(file + " takes a record number from 1, not '" + word + "'");
  return std::stol(word);
}

}  // namespace kivboard
