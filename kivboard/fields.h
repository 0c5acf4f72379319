// The records of a board's files as fields by name, laid out by the library's table
// (<kiv/records.h>): the tool shows a record, writes it as JSON, takes a new value of a field and
// checks it, for every file and field of the table and none of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <kiv/records.h>

namespace kivboard {

struct Field {
  std::string name;    // the table's, with "[n]" after it in a part that repeats
  std::size_t offset;  // from the start of the record
  std::size_t width;
  kiv_field_kind kind;
};

struct Layout {
  std::string file;  // the file's name as the board knows it: "NODE.DAT", "M0007.IDX"
  const kiv_file_info* row;
  std::size_t size;  // bytes of one record
  std::vector<Field> fields;
};

// The table's row of a file of records, by its name in any letter case ("node.dat", "M0007.IDX"
// as "Mnnnn.IDX"); null for a name that is none of the table's files, or one of text.
const kiv_file_info* RowOf(const std::string& name);

// Whether a record of the file is laid out by the board's counts (USERS.SUP).
bool SizedByTheBoard(const kiv_file_info* row);

// The layout of the records of the file `name` of that row, on a board of that many conferences
// and file areas. A part that repeats has its fields once for each conference or file area,
// from 1, each named with "[n]" after it ("WaitingMessages[2]"); a repeated part of one field
// (its whole) is named by what it repeats for ("FileArea[3]").
Layout LayoutOf(const kiv_file_info* row, const std::string& name, long conferences = 0, long fileAreas = 0);

// The field names that a file's record has, for a message of misuse: "NodeNumber, ..." or, for
// parts that repeat, "Reserved[C], WaitingMessages[C] for a conference C, FileArea[A] for a file
// area A".
std::string FieldNames(const Layout& layout);

// The number n that a field's name "Name[n]" asks for, when Name is one of a part repeated
// `repeat` times; 0 for another name.
long RepetitionNamed(const kiv_file_info* row, const std::string& field, kiv_repeat repeat);

// The names of the table's files of records, for a message of misuse.
std::string KnownFiles();

// A file's name in capitals, as the board names its files (ASCII letters only).
std::string UpperCase(std::string text);

const Field* FieldOf(const Layout& layout, const std::string& name);

// A field's value in a record's bytes, for a terminal (text quoted) or as JSON.
std::string ShownValue(const Field& field, const unsigned char* record);
std::string JsonValue(const Field& field, const unsigned char* record);

// The field's `width` bytes for a value written as the tool shows it (a number, text, or
// hexadecimal digits, text and digits zero-filled to the field's width); nothing, with `problem`
// saying what the field takes, when the value does not fit the field.
std::optional<std::string> ParseValue(const Field& field, const std::string& value, std::string* problem);

}  // namespace kivboard
