// The accessors of <kiv/records.h> over the table of record_table.h.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstddef>
#include <string_view>

#include <kiv/records.h>

#include "record_table.h"

namespace {

using kiv::table::File;
using kiv::table::kFiles;
using kiv::table::Part;
using kiv::table::Row;
using kiv::table::RowOf;

// The rows against the board's description, beside the layouts that the record types assert.
static_assert(Row("NODE.DAT").info.record_size == 256 && Row("SYSDAT1.DAT").info.record_size == 256 &&
              Row("SYSDAT2.DAT").info.record_size == 256 && Row("DOORS.TMP").info.record_size == 256);
static_assert(Row("MCONF.DAT").info.record_size == 256 && Row("Mnnnn.PTR").info.record_size == 239 &&
              Row("Mnnnn.IDX").info.record_size == 16 && Row("FAREA.DAT").info.record_size == 1280 &&
              Row("USERS.DAT").info.record_size == 256 && Row("USERS.IDX").info.record_size == 6);
// A size of 0 stands for two cases here: USERS.SUP repeats its parts by the board's counts, so
// FixedSize gives up on it, and Mnnnn.TXT has no parts at all.
static_assert(Row("USERS.SUP").info.record_size == 0 && Row("USERS.SUP").parts[0].info.size == 10 &&
              Row("USERS.SUP").parts[1].info.size == 2 && Row("Mnnnn.TXT").info.part_count == 0);
// Fields are picked by position: index 15 of NODEDATA is NodeSecurityLevel, so a field added or
// moved before it in kNodeFields must be matched here.
static_assert(Row("NODE.DAT").parts[0].fields[15].offset == 119 &&
              Row("NODE.DAT").parts[0].fields[15].kind == KIV_FIELD_SIGNED &&
              Row("USERS.DAT").parts[0].fields[1].kind == KIV_FIELD_UNSIGNED &&
              Row("SYSDAT2.DAT").parts[0].fields[0].kind == KIV_FIELD_TEXT);

// Giving both ends to std::equal makes names of different lengths unequal instead of reading past
// the shorter one.
bool SameLetters(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // toupper is undefined for negative values, which a plain char above 127 may be, hence the
    // casts.
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  });
}

// "M0007.IDX" as "Mnnnn.IDX": M, four decimal digits or more, and the rest of the name.
bool NamesConferenceFile(std::string_view pattern, std::string_view name) {
  const std::size_t dot = name.find('.');
  // The dot at index 5 or later leaves room for M and four digits: "M0007.IDX" has it at 5,
  // "M007.IDX" at 4 and is refused. It also keeps the number from being empty, which all_of would
  // accept.
  if (!pattern.starts_with("Mnnnn.") || dot == std::string_view::npos || dot < 5 ||
      !SameLetters(name.substr(0, 1), "M")) {
    return false;
  }
  const std::string_view number = name.substr(1, dot - 1);
  return std::all_of(number.begin(), number.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
         SameLetters(name.substr(dot), pattern.substr(pattern.find('.')));
}

// Matches by address, so only a pointer into the table is found; a caller's copy of an entry gives
// null. USERS.IDX and ALIAS.IDX share one part, and either file leads to it.
const Part* PartOf(const kiv_part_info* part) {
  for (const File& file : kFiles) {
    for (const Part& candidate : file.parts) {
      if (&candidate.info == part) return &candidate;
    }
  }
  return nullptr;
}

// A number of records that a 16-bit record number reaches.
bool Counts(long records) { return records >= 0 && records <= INT16_MAX; }

}  // namespace

size_t kiv_file_count(void) { return kFiles.size(); }

const kiv_file_info* kiv_file_at(size_t i) { return i < kFiles.size() ? &kFiles[i].info : nullptr; }

const kiv_file_info* kiv_file_find(const char* name) {
  if (name == nullptr) return nullptr;
  for (const File& file : kFiles) {
    if (SameLetters(name, file.info.name) || NamesConferenceFile(file.info.name, name)) return &file.info;
  }
  return nullptr;
}

const kiv_part_info* kiv_part_at(const kiv_file_info* file, size_t i) {
  const File* row = RowOf(file);
  return row != nullptr && i < row->parts.size() ? &row->parts[i].info : nullptr;
}

const kiv_field_info* kiv_field_at(const kiv_part_info* part, size_t i) {
  const Part* row = PartOf(part);
  return row != nullptr && i < row->fields.size() ? &row->fields[i] : nullptr;
}

// Field names must match in case, unlike file names. The first match is the only one, since
// NamesDiffer is asserted across the parts of each file.
const kiv_field_info* kiv_field_find(const kiv_file_info* file, const char* name) {
  const File* row = RowOf(file);
  if (row == nullptr || name == nullptr) return nullptr;
  for (const Part& part : row->parts) {
    for (const kiv_field_info& field : part.fields) {
      if (std::string_view(field.name) == name) return &field;
    }
  }
  return nullptr;
}

// With 10 conferences and 5 file areas a USERS.SUP record is 10 * 10 + 2 * 5 = 110 bytes. Both
// counts must be in range even for a file that uses neither, and 0 is also the answer for a file
// of text.
size_t kiv_file_record_size(const kiv_file_info* file, long conferences, long file_areas) {
  const File* row = RowOf(file);
  // The range check comes before the casts to size_t, which would turn a negative count into a
  // huge one.
  if (row == nullptr || !Counts(conferences) || !Counts(file_areas)) return 0;
  size_t size = 0;
  for (const Part& part : row->parts) {
    switch (part.info.repeat) {
      case KIV_REPEAT_ONCE: size += part.info.size; break;
      case KIV_REPEAT_PER_CONFERENCE: size += part.info.size * size_t(conferences); break;
      case KIV_REPEAT_PER_FILE_AREA: size += part.info.size * size_t(file_areas); break;
    }
  }
  return size;
}
