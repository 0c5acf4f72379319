// The records of a board's files as fields by name: one table per record, from which the tool
// shows a record, writes it as JSON, takes a new value of a field and checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivboard {

enum class Kind {
  kText,    // characters in code page 437, NUL-terminated within the field
  kBytes,   // not interpreted: shown as hexadecimal digits, trailing zero bytes left out
  kInt16,   // the layouts' `int`
  kUint16,  // the layouts' `unsigned int`
  kInt32,
  kUint32,
};

struct Field {
  std::string name;
  std::size_t offset;
  std::size_t width;
  Kind kind;
};

struct Layout {
  std::string file;  // the file's name as the board knows it: "NODE.DAT", "Mnnnn.IDX"
  std::size_t size;  // bytes of one record
  std::vector<Field> fields;
};

// The layout of the records of a file, by its name in any letter case ("node.dat", "M0007.IDX"
// as "Mnnnn.IDX"); nothing for a name that is none of the board's files. USERS.SUP is not among
// them: its layout depends on the board (SupplementalLayout).
std::optional<Layout> LayoutOf(const std::string& file);

// A record of USERS.SUP: WaitingMessages[c] and Reserved[c] for each conference c from 1,
// FileArea[a] for each file area a from 1.
Layout SupplementalLayout(int conferences, int fileAreas);

// The names that LayoutOf knows, for a message of misuse.
std::string KnownFiles();

// A file's name in capitals, as the board names its files (ASCII letters only).
std::string UpperCase(std::string text);
// Whether the file, named in capitals, holds one configuration record of 256 bytes.
bool IsConfiguration(const std::string& file);

const Field* FieldOf(const Layout& layout, const std::string& name);

// A field's value in a record's bytes, for a terminal (text quoted) or as JSON.
std::string ShownValue(const Field& field, const unsigned char* record);
std::string JsonValue(const Field& field, const unsigned char* record);

// The field's `width` bytes for a value written as the tool shows it (a number, text, or
// hexadecimal digits, text and digits zero-filled to the field's width); nothing, with `problem`
// saying what the field takes, when the value does not fit the field.
std::optional<std::string> ParseValue(const Field& field, const std::string& value, std::string* problem);

}  // namespace kivboard
