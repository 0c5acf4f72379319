/*
 * Turns the library's table of parts and fields into a flat list of named fields at offsets from
 * the start of a record, and converts each field between the record's bytes and text. LayoutOf
 * builds that list and FieldOf picks from it; the field found then goes to ShownValue or JsonValue
 * for reading, or to ParseValue for the bytes of a new value. All three choose by the field's
 * kind, with numbers as the default case. Nothing here reads or writes a file or keeps state
 * between calls: the caller supplies the record and puts the parsed bytes into it.
 */
#include "fields.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codepage.h"

namespace kivboard {
namespace {

// How many times a part comes in a record on a board of that many conferences and file areas.
long Times(const kiv_part_info* part, long conferences, long fileAreas) {
  switch (part->repeat) {
    case KIV_REPEAT_PER_CONFERENCE: return conferences;
    case KIV_REPEAT_PER_FILE_AREA: return fileAreas;
    default: return 1;
  }
}

// The name of a field of a repeated part, without its "[n]": a part of one field, which is the
// part's whole, is named by what it repeats for.
std::string RepeatedName(const kiv_part_info* part, const kiv_field_info* field) {
  if (part->field_count > 1 || field->width != part->size) return field->name;
  return part->repeat == KIV_REPEAT_PER_CONFERENCE ? "Conference" : "FileArea";
}

// The letter that stands for a repeated part's n in a message, and what it is.
struct Repetition {
  const char* index;  // "[C]"
  const char* what;   // " for a conference C"
};
// Asked only for parts that repeat: whatever is not per conference is taken as per file area, so
// FieldNames deals with KIV_REPEAT_ONCE before it calls this.
Repetition RepetitionOf(kiv_repeat repeat) {
  if (repeat == KIV_REPEAT_PER_CONFERENCE) return {"[C]", " for a conference C"};
  return {"[A]", " for a file area A"};
}

struct Range {
  std::int64_t low, high;
};

// The bits of an integer field: the table's are 2 or 4 bytes wide, as <kiv/records.h> says.
int BitsOf(const Field& field) { return 8 * int(std::clamp<std::size_t>(field.width, 1, 4)); }

// The numbers that an integer field holds.
Range RangeOf(const Field& field) {
  // Worked out in 64 bits, as the span of a 4-byte field, 4294967296, does not fit in 32. A signed
  // field of 2 bytes has a span of 65536 and so holds -32768 to 32767, an unsigned one 0 to 65535.
  const std::int64_t span = std::int64_t(1) << BitsOf(field);
  return field.kind == KIV_FIELD_SIGNED ? Range{-span / 2, span / 2 - 1} : Range{0, span - 1};
}

// Zero bytes at the end are dropped, those before the last nonzero byte kept: 00 ff 00 00 gives
// "00ff". ParseBytes fills the rest with zeros again, so the digits lead back to the same bytes.
std::string Hex(const unsigned char* bytes, std::size_t width) {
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
  const Range range = RangeOf(field);
  const bool hex = value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0;
  const char* digits = value.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would make
  // a good number look bad.
  errno = 0;
  const long long number = std::strtoll(digits, &end, hex ? 16 : 10);
  // strtoll by itself skips leading blanks, takes a sign after "0x" and stops quietly at the first
  // stray character; these tests refuse all three, and an empty value or a bare "0x". Hexadecimal
  // is a plain number, not a bit pattern: for a signed field of 2 bytes 0xffff is 65535 and out of
  // range, and -1 is the way to write those bits.
  const bool whole = *digits != '\0' && *end == '\0' && !std::isspace(static_cast<unsigned char>(*digits)) &&
                     !(hex && (*digits == '-' || *digits == '+')) && errno == 0;
  if (!whole || number < range.low || number > range.high) {
    *problem = field.name + " takes a whole number from " + std::to_string(range.low) + " to " + std::to_string(range.high) +
               " (decimal, or hexadecimal after 0x)";
    return std::nullopt;
  }
  std::string bytes(field.width, '\0');
  // The conversion to unsigned wraps to two's complement, so the low bytes are right for negative
  // numbers too: -2 in 2 bytes is stored as fe ff.
  const auto little = static_cast<std::uint64_t>(number);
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
  // Counts code page bytes, not those of the UTF-8 value: "é" is two bytes in UTF-8 but one here.
  // Equality is refused as well, since the NUL needs the last byte.
  if (text->size() >= field.width) {
    *problem = field.name + " holds at most " + std::to_string(field.width - 1) + " characters and the NUL, not " +
               std::to_string(text->size());
    return std::nullopt;
  }
  text->resize(field.width, '\0');
  return text;
}

std::optional<std::string> ParseBytes(const Field& field, const std::string& value, std::string* problem) {
  // An empty value passes, having an even length and no wrong digit, and sets the whole field to
  // zero.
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

std::int64_t NumberOf(const Field& field, const unsigned char* record) {
  std::uint64_t little = 0;
  // Goes from the highest byte down, as the record is little-endian: 34 12 becomes 0x1234.
  for (std::size_t i = std::size_t(BitsOf(field) / 8); i-- > 0;) little = (little << 8) | record[field.offset + i];
  const std::uint64_t sign = std::uint64_t(1) << (BitsOf(field) - 1);
  // Takes off two to the number of bits when the sign bit is set: fe ff reads as 65534, less 65536
  // is -2.
  if (field.kind == KIV_FIELD_SIGNED && (little & sign) != 0) return std::int64_t(little) - std::int64_t(sign << 1);
  return std::int64_t(little);
}

}  // namespace

const kiv_file_info* RowOf(const std::string& name) {
  const kiv_file_info* row = kiv_file_find(name.c_str());
  return row != nullptr && row->part_count > 0 ? row : nullptr;
}

bool SizedByTheBoard(const kiv_file_info* row) { return row->record_size == 0 && row->part_count > 0; }

Layout LayoutOf(const kiv_file_info* row, const std::string& name, long conferences, long fileAreas) {
  Layout layout{UpperCase(name), row, kiv_file_record_size(row, conferences, fileAreas), {}};
  std::size_t start = 0;
  for (std::size_t p = 0; const kiv_part_info* part = kiv_part_at(row, p); ++p) {
    const long times = Times(part, conferences, fileAreas);
    // `start` moves on by the part's whole size, so bytes that no field names are stepped over
    // too. A 4-byte part that starts at 10 and comes three times lies at 10, 14 and 18; one that
    // comes no times adds no field and moves nothing.
    for (long n = 1; n <= times; ++n, start += part->size) {
      for (std::size_t f = 0; const kiv_field_info* field = kiv_field_at(part, f); ++f) {
        const std::string named =
            part->repeat == KIV_REPEAT_ONCE ? field->name : RepeatedName(part, field) + "[" + std::to_string(n) + "]";
        layout.fields.push_back({named, start + field->offset, field->width, field->kind});
      }
    }
  }
  return layout;
}

// Walks the table and not layout.fields, so a repeated part is named once, with a letter for its
// number, even where the counts given to LayoutOf were 0.
std::string FieldNames(const Layout& layout) {
  std::string names;
  for (std::size_t p = 0; const kiv_part_info* part = kiv_part_at(layout.row, p); ++p) {
    std::string partNames;
    for (std::size_t f = 0; const kiv_field_info* field = kiv_field_at(part, f); ++f) {
      if (part->repeat == KIV_REPEAT_ONCE) {
        names += (names.empty() ? "" : ", ") + std::string(field->name);
        continue;
      }
      const std::string base = RepeatedName(part, field);
      partNames += (partNames.empty() ? "" : ", ") + base + RepetitionOf(part->repeat).index;
    }
    if (!partNames.empty()) names += (names.empty() ? "" : ", ") + partNames + RepetitionOf(part->repeat).what;
  }
  return names;
}

long RepetitionNamed(const kiv_file_info* row, const std::string& field, kiv_repeat repeat) {
  const std::size_t open = field.find('[');
  if (open == std::string::npos || field.back() != ']') return 0;
  // For "FileArea[12]" the length is 12 and the bracket at 8, which leaves 2 characters.
  const std::string index = field.substr(open + 1, field.size() - open - 2);
  // Five digits at most keep std::stol from throwing for a number out of range. The number is not
  // held against the board's counts here.
  if (index.empty() || index.size() > 5 || index.find_first_not_of("0123456789") != std::string::npos) return 0;
  for (std::size_t p = 0; const kiv_part_info* part = kiv_part_at(row, p); ++p) {
    for (std::size_t f = 0; const kiv_field_info* named = kiv_field_at(part, f); ++f) {
      if (part->repeat == repeat && RepeatedName(part, named) == field.substr(0, open)) return std::stol(index);
    }
  }
  return 0;
}

std::string KnownFiles() {
  // Those of a record that the board's counts lay out come last, as `show` needs the board for
  // them.
  std::string fixed, sized;
  for (std::size_t i = 0; const kiv_file_info* row = kiv_file_at(i); ++i) {
    std::string& names = SizedByTheBoard(row) ? sized : fixed;
    if (row->part_count > 0) names += (names.empty() ? "" : ", ") + std::string(row->name);
  }
  return sized.empty() ? fixed : fixed + ", " + sized;
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const Field* FieldOf(const Layout& layout, const std::string& name) {
  for (const Field& field : layout.fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

std::string ShownValue(const Field& field, const unsigned char* record) {
  switch (field.kind) {
    case KIV_FIELD_TEXT: return Quoted(DecodeText(record + field.offset, field.width));
    case KIV_FIELD_BYTES: {
      const std::string hex = Hex(record + field.offset, field.width);
      // A field of zeros has no digits left to show; the word keeps it from looking blank on a
      // terminal, while JsonValue gives an empty string.
      return hex.empty() ? "(zero)" : hex;
    }
    default: return std::to_string(NumberOf(field, record));
  }
}

std::string JsonValue(const Field& field, const unsigned char* record) {
  switch (field.kind) {
    case KIV_FIELD_TEXT: return JsonString(DecodeText(record + field.offset, field.width));
    case KIV_FIELD_BYTES: return JsonString(Hex(record + field.offset, field.width));
    default: return std::to_string(NumberOf(field, record));
  }
}

// On success the result is exactly field.width bytes, the unused ones zero, so that written at the
// field's offset it leaves nothing of the old value.
std::optional<std::string> ParseValue(const Field& field, const std::string& value, std::string* problem) {
  switch (field.kind) {
    case KIV_FIELD_TEXT: return ParseText(field, value, problem);
    case KIV_FIELD_BYTES: return ParseBytes(field, value, problem);
    default: return ParseNumber(field, value, problem);
  }
}

}  // namespace kivboard
