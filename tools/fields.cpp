/*
 * Describes the board's binary records as tables of named fields and converts field values between
 * raw bytes and text. A caller gets a Layout from LayoutOf or SupplementalLayout, picks a Field
 * with FieldOf, and hands it with a record's bytes to ShownValue or JsonValue, or with a typed
 * value to ParseValue. Reading and parsing both follow the field's kind and width, with numbers
 * little-endian whatever the host. The table behind LayoutOf is built once and not changed
 * afterwards.
 */
#include "fields.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kiv/general.h>

#include "codepage.h"

namespace kivboard {
namespace {

// The field's name is the member's own spelling, and its offset and width come from the struct, so
// a renamed member also renames the field that users type.
#define KIV_FIELD(Record, member, kind) \
  Field { #member, offsetof(Record, member), sizeof(Record::member), Kind::kind }

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"NODE.DAT",
       sizeof(NODEDATA),
       {KIV_FIELD(NODEDATA, InitializationString, kText),
        KIV_FIELD(NODEDATA, ErrorCorrectingConnectionMessage, kText),
        KIV_FIELD(NODEDATA, DateOfLastCall, kText),
        KIV_FIELD(NODEDATA, NodeNumber, kInt16),
        KIV_FIELD(NODEDATA, MaximumBaudRate, kUint16),
        KIV_FIELD(NODEDATA, SerialPort, kInt16),
        KIV_FIELD(NODEDATA, No300BaudCallersFlag, kInt16),
        KIV_FIELD(NODEDATA, No1200BaudCallersFlag, kInt16),
        KIV_FIELD(NODEDATA, RTSCTSHandshakingFlag, kInt16),
        KIV_FIELD(NODEDATA, LockSerialPortFlag, kInt16),
        KIV_FIELD(NODEDATA, DirectScreenWriteFlag, kInt16),
        KIV_FIELD(NODEDATA, DelayBeforeATA, kInt16),
        KIV_FIELD(NODEDATA, NumberOfRings, kInt16),
        KIV_FIELD(NODEDATA, PageBellOnFlag, kInt16),
        KIV_FIELD(NODEDATA, UseNodeDISPLAYDirectoryFlag, kInt16),
        KIV_FIELD(NODEDATA, NodeSecurityLevel, kInt16),
        KIV_FIELD(NODEDATA, No2400BaudCallersFlag, kInt16),
        KIV_FIELD(NODEDATA, PhoneOffHookDuringEventsFlag, kInt16),
        KIV_FIELD(NODEDATA, NonStandardIRQNumber, kInt16),
        KIV_FIELD(NODEDATA, MajorVersion, kInt16),
        KIV_FIELD(NODEDATA, MinorVersion, kInt16),
        KIV_FIELD(NODEDATA, ATZString, kText),
        KIV_FIELD(NODEDATA, ATAString, kText),
        KIV_FIELD(NODEDATA, ATH0String, kText),
        KIV_FIELD(NODEDATA, ATH1String, kText),
        KIV_FIELD(NODEDATA, ReservedDataArea, kBytes)}},
      {"SYSDAT2.DAT",
       sizeof(SYSDAT2DATA),
       {KIV_FIELD(SYSDAT2DATA, Node1sMainDirectory, kText), KIV_FIELD(SYSDAT2DATA, ReservedDataArea, kBytes)}},
      {"SYSDAT1.DAT",
       sizeof(SYSDAT1DATA),
       {KIV_FIELD(SYSDAT1DATA, Reserved1, kBytes), KIV_FIELD(SYSDAT1DATA, AliasesEnabled, kInt16),
        KIV_FIELD(SYSDAT1DATA, Reserved2, kBytes)}},
      {"DOORS.TMP", sizeof(DOORSTMPDATA), {KIV_FIELD(DOORSTMPDATA, Data, kBytes)}},
      {"MCONF.DAT", sizeof(MCONFDATA), {KIV_FIELD(MCONFDATA, Data, kBytes)}},
      {"Mnnnn.PTR", sizeof(MPTRDATA), {KIV_FIELD(MPTRDATA, Data, kBytes)}},
      {"Mnnnn.IDX",
       sizeof(MIDXDATA),
       {KIV_FIELD(MIDXDATA, Reserved1, kBytes), KIV_FIELD(MIDXDATA, MessageNumber, kInt32),
        KIV_FIELD(MIDXDATA, Reserved2, kBytes)}},
      {"FAREA.DAT", sizeof(FAREADATA), {KIV_FIELD(FAREADATA, Data, kBytes)}},
      {"USERS.DAT",
       sizeof(USERSDATA),
       {KIV_FIELD(USERSDATA, Reserved1, kBytes), KIV_FIELD(USERSDATA, MessagesPosted, kUint32),
        KIV_FIELD(USERSDATA, Reserved2, kBytes)}},
      {"USERS.IDX",
       sizeof(UserIndexEntry),
       {KIV_FIELD(UserIndexEntry, UserKey, kUint32), KIV_FIELD(UserIndexEntry, UserRecordNumber, kInt16)}},
  };
  return layouts;
}

#undef KIV_FIELD

// "M0007.IDX" is a file of the family "Mnnnn.IDX": M, four digits or more, the extension.
std::string FamilyOf(const std::string& upper) {
  const std::size_t dot = upper.find('.');
  // M and four digits put the dot at index 5 or later. MCONF.DAT has its dot there too, but fails
  // the digit test below and keeps its name.
  if (upper.size() < 6 || upper[0] != 'M' || dot == std::string::npos || dot < 5) return upper;
  const bool digits = std::all_of(upper.begin() + 1, upper.begin() + long(dot), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return digits ? "Mnnnn" + upper.substr(dot) : upper;
}

struct Range {
  std::int64_t low, high;
};

Range RangeOf(Kind kind) {
  switch (kind) {
    case Kind::kInt16: return {INT16_MIN, INT16_MAX};
    case Kind::kUint16: return {0, UINT16_MAX};
    case Kind::kInt32: return {INT32_MIN, INT32_MAX};
    default: return {0, UINT32_MAX};
  }
}

std::string Hex(const unsigned char* bytes, std::size_t width) {
  // Trailing zero bytes are dropped, as ParseBytes puts them back: 00 ff 00 00 gives 00ff, and a
  // field of zeros gives an empty string.
  std::size_t used = width;
  while (used > 0 && bytes[used - 1] == 0) --used;
  std::string out;
  for (std::size_t i = 0; i < used; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

std::optional<std::string> ParseNumber(const Field& field, const std::string& value, std::string* problem) {
  const Range range = RangeOf(field.kind);
  // The prefix is taken off by hand so that the base is 10 without it: 010 means ten, not an octal
  // eight.
  const bool hex = value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0;
  const char* digits = value.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(digits, &end, hex ? 16 : 10);
  // strtoll alone would skip leading blanks and stop quietly at the first odd character, so both
  // ends are tested; a bare 0x leaves no digits and fails. errno, cleared above, tells of
  // overflow.
  const bool whole = *digits != '\0' && *end == '\0' && !std::isspace(static_cast<unsigned char>(*digits)) &&
                     !(hex && (*digits == '-' || *digits == '+')) && errno == 0;
  // Hexadecimal is read as a value, not a bit pattern: 0xFFFF is 65535 and is refused for a kInt16
  // field, where -1 is accepted.
  if (!whole || number < range.low || number > range.high) {
    *problem = field.name + " takes a whole number from " + std::to_string(range.low) + " to " + std::to_string(range.high) +
               " (decimal, or hexadecimal after 0x)";
    return std::nullopt;
  }
  std::string bytes(field.width, '\0');
  const auto little = static_cast<std::uint64_t>(number);
  // Lowest byte first: 300 is 0x012C and is stored as 2C 01, and -2 in two bytes as FE FF.
  for (std::size_t i = 0; i < field.width; ++i) bytes[i] = char((little >> (8 * i)) & 0xFF);
  return bytes;
}

std::optional<std::string> ParseText(const Field& field, const std::string& value, std::string* problem) {
  std::string why;
  std::optional<std::string> text = EncodeText(value, &why);
  if (!text) {
    *problem = field.name + " takes text in code page 437; " + Quoted(value) + " " + why;
    return std::nullopt;
  }
  // The length counts code page bytes, after encoding, since one character may take three bytes in
  // UTF-8. A field of 10 bytes takes 9 characters; a tenth would leave no room for the NUL.
  if (text->size() >= field.width) {
    *problem = field.name + " holds at most " + std::to_string(field.width - 1) + " characters and the NUL, not " +
               std::to_string(text->size());
    return std::nullopt;
  }
  text->resize(field.width, '\0');
  return text;
}

std::optional<std::string> ParseBytes(const Field& field, const std::string& value, std::string* problem) {
  // An empty value passes and gives a field of zeros; an odd digit count is refused, as the last
  // byte would be half given.
  const bool digits = value.size() % 2 == 0 && std::all_of(value.begin(), value.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!digits || value.size() / 2 > field.width) {
    *problem = field.name + " takes up to " + std::to_string(field.width) +
               " bytes as pairs of hexadecimal digits (the rest zero), such as 00ff";
    return std::nullopt;
  }
  std::string bytes(field.width, '\0');
  for (std::size_t i = 0; i < value.size() / 2; ++i) bytes[i] = char(std::stoi(value.substr(2 * i, 2), nullptr, 16));
  return bytes;
}

// Reads byte by byte from the highest down, so the field needs no alignment. The narrowing casts
// bring back the sign: FE FF is 0xFFFE, which as 16 bits is -2.
std::int64_t NumberOf(const Field& field, const unsigned char* record) {
  std::uint64_t little = 0;
  for (std::size_t i = field.width; i-- > 0;) little = (little << 8) | record[field.offset + i];
  switch (field.kind) {
    case Kind::kInt16: return std::int16_t(little);
    case Kind::kInt32: return std::int32_t(little);
    default: return std::int64_t(little);
  }
}

}  // namespace

std::optional<Layout> LayoutOf(const std::string& file) {
  const std::string upper = UpperCase(file);
  const std::string family = upper == "ALIAS.IDX" ? "USERS.IDX" : FamilyOf(upper);
  for (const Layout& layout : Layouts()) {
    if (layout.file != family) continue;
    // A copy, because the shared table must keep the family name Mnnnn.IDX while the caller gets
    // the file it asked for, such as M0007.IDX.
    Layout named = layout;
    named.file = upper;
    return named;
  }
  return std::nullopt;
}

Layout SupplementalLayout(int conferences, int fileAreas) {
  // Conference entries come first, then file areas. With 4 conferences and 3 areas the record has
  // 10 x 4 + 2 x 3 = 46 bytes; the factors must equal the sizes of the two structs, by which the
  // offsets below are reckoned.
  Layout layout{"USERS.SUP", std::size_t(10 * conferences + 2 * fileAreas), {}};
  for (int c = 1; c <= conferences; ++c) {
    const std::size_t entry = std::size_t(c - 1) * sizeof(USERSSUPMESSAGE);
    const std::string index = "[" + std::to_string(c) + "]";
    layout.fields.push_back({"Reserved" + index, entry + offsetof(USERSSUPMESSAGE, Reserved),
                             sizeof(USERSSUPMESSAGE::Reserved), Kind::kBytes});
    layout.fields.push_back({"WaitingMessages" + index, entry + offsetof(USERSSUPMESSAGE, WaitingMessages),
                             sizeof(USERSSUPMESSAGE::WaitingMessages), Kind::kInt16});
  }
  for (int a = 1; a <= fileAreas; ++a) {
    layout.fields.push_back({"FileArea[" + std::to_string(a) + "]",
                             std::size_t(conferences) * sizeof(USERSSUPMESSAGE) + std::size_t(a - 1) * sizeof(USERSSUPFILE),
                             sizeof(USERSSUPFILE), Kind::kBytes});
  }
  return layout;
}

std::string KnownFiles() {
  std::string names;
  for (const Layout& layout : Layouts()) names += layout.file + ", ";
  return names + "ALIAS.IDX, USERS.SUP";
}

std::string UpperCase(std::string text) {
  // The cast matters: toupper is undefined for a negative char other than EOF.
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsConfiguration(const std::string& file) {
  return file == "NODE.DAT" || file == "SYSDAT1.DAT" || file == "SYSDAT2.DAT" || file == "DOORS.TMP";
}

// Returns a pointer into the layout's own vector, so the layout must outlive it and stay
// unchanged; null when no field has exactly this name, letter case included.
const Field* FieldOf(const Layout& layout, const std::string& name) {
  for (const Field& field : layout.fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

std::string ShownValue(const Field& field, const unsigned char* record) {
  switch (field.kind) {
    case Kind::kText: return Quoted(DecodeText(record + field.offset, field.width));
    case Kind::kBytes: {
      const std::string hex = Hex(record + field.offset, field.width);
      // A field of zeros has no digits left, so a word stands in for them; JsonValue gives an
      // empty string instead.
      return hex.empty() ? "(zero)" : hex;
    }
    default: return std::to_string(NumberOf(field, record));
  }
}

std::string JsonValue(const Field& field, const unsigned char* record) {
  switch (field.kind) {
    case Kind::kText: return JsonString(DecodeText(record + field.offset, field.width));
    case Kind::kBytes: return JsonString(Hex(record + field.offset, field.width));
    default: return std::to_string(NumberOf(field, record));
  }
}

// Whichever parser runs, success gives exactly field.width bytes, ready to be laid over the record
// at field.offset.
std::optional<std::string> ParseValue(const Field& field, const std::string& value, std::string* problem) {
  switch (field.kind) {
    case Kind::kText: return ParseText(field, value, problem);
    case Kind::kBytes: return ParseBytes(field, value, problem);
    default: return ParseNumber(field, value, problem);
  }
}

}  // namespace kivboard
