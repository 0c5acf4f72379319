/*
 * Turns the board's data files into record counts, field layouts and printable records. The counts
 * come first: they feed the layout choice, because one file's layout depends on how many
 * conferences and file areas exist. A layout and a record's raw bytes then yield either aligned
 * text or one JSON object. Bad file names and record numbers typed by the user end in Misuse.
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

Counts BoardCounts() {
  std::vector<BoardFile> files = {FileAt("MCONF.DAT", PathOf("MCONF.DAT")), FileAt("FAREA.DAT", PathOf("FAREA.DAT")),
                                  FileAt("USERS.DAT", PathOf("USERS.DAT")),
                                  FileAt("SYSDAT1.DAT", PathOf("SYSDAT1.DAT"), sizeof(SYSDAT1DATA), true)};
  files[3].readLimit = sizeof(SYSDAT1DATA);
  ReadFiles(files, false);
  Counts counts = CountsOf(files[0], files[1], files[2]);
  // A shorter or absent file leaves aliases false and the global SysDat1Data as it was.
  if (files[3].bytes.size() >= sizeof(SYSDAT1DATA)) {
    std::memcpy(&SysDat1Data, files[3].bytes.data(), sizeof SysDat1Data);
    counts.aliases = SysDat1Data.AliasesEnabled != 0;
  }
  return counts;
}

Counts CountsOf(const BoardFile& conferences, const BoardFile& areas, const BoardFile& users) {
  // Clamping comes before the narrowing to int, so a huge file cannot overflow the count.
  return {int(std::min(RecordCount(conferences, sizeof(MCONFDATA)), kMostRecords)),
          int(std::min(RecordCount(areas, sizeof(FAREADATA)), kMostRecords)),
          int(std::min(RecordCount(users, sizeof(USERSDATA)), kMostRecords)), false};
}

Layout LayoutFor(const std::string& name, const Counts& counts) {
  const std::string upper = UpperCase(name);
  if (upper == "USERS.SUP") return SupplementalLayout(counts.conferences, counts.fileAreas);
  std::optional<Layout> layout = LayoutOf(upper);
  if (!layout) throw Misuse("no file of the board is named " + name + "; the files are " + KnownFiles());
  return *layout;
}

std::string RecordText(const Layout& layout, const unsigned char* record, long number) {
  std::string text = layout.file + (number > 0 ? " record " + std::to_string(number) : "") + "\n";
  // The longest name sets the column: with names of 4 and 9 characters, the shorter gets 9 - 4 + 2
  // = 7 spaces, the longer 2.
  std::size_t width = 0;
  for (const Field& field : layout.fields) width = std::max(width, field.name.size());
  for (const Field& field : layout.fields) {
    text += "  " + field.name + std::string(width - field.name.size() + 2, ' ') + ShownValue(field, record) + "\n";
  }
  return text;
}

std::string RecordJson(const Layout& layout, const unsigned char* record, long number) {
  // A number of 0 or below means no record number, given as null.
  std::string json = "{\"file\": " + JsonString(layout.file) + ", \"record\": " + (number > 0 ? std::to_string(number) : "null") +
                     ", \"fields\": {";
  for (const Field& field : layout.fields) {
    json += (&field == layout.fields.data() ? "" : ", ") + JsonString(field.name) + ": " + JsonValue(field, record);
  }
  return json + "}}";
}

long RecordNumber(const std::string& word, const std::string& file) {
  // At most nine digits, so 999999999 still fits a 32-bit long and stol cannot throw; signs and
  // spaces are refused, while "007" passes as 7.
  const bool digits = !word.empty() && word.size() < 10 && std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (!digits || std::stol(word) < 1) throw Misuse(file + " takes a record number from 1, not '" + word + "'");
  return std::stol(word);
}

}  // namespace kivboard
