// The layouts of the records, each record's fields taken from the library's own structures, for
// the Python face to make its record classes from: a field's name, offset, size and kind.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include <kiv/general.h>

#include "core.h"

namespace core {
namespace {

// How a field's bytes read: text (char arrays), bytes (unsigned char arrays), or a little-endian
// integer, signed or not.
template <typename Member>
constexpr const char* KindOf() {
  // Arrays are sorted out first because is_signed_v is false for an array type, which would label
  // text as unsigned. Only plain char makes text: an array of any other element type, signed char
  // included, is bytes.
  if constexpr (std::is_array_v<Member>) return std::is_same_v<std::remove_extent_t<Member>, char> ? "text" : "bytes";
  else return std::is_signed_v<Member> ? "signed" : "unsigned";
}

// Both pointers refer to string literals, so a Field owns nothing and can be copied freely.
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
  const char* kind;
};

// A macro, since the name must come from the member's own spelling: renaming a member in the
// library renames the field that Python sees. decltype keeps an array member's array type, which
// KindOf needs to tell text from a number.
#define KIV_FIELD(Record, member) \
  Field { #member, offsetof(Record, member), sizeof(Record::member), KindOf<decltype(Record::member)>() }

// The entries must stand in the order of their offsets, because FillsRecord walks them once from
// front to back. The array's length is deduced, so a field is added by adding its line alone.
constexpr std::array kNodeFields = {
    KIV_FIELD(NODEDATA, InitializationString),
    KIV_FIELD(NODEDATA, ErrorCorrectingConnectionMessage),
    KIV_FIELD(NODEDATA, DateOfLastCall),
    KIV_FIELD(NODEDATA, NodeNumber),
    KIV_FIELD(NODEDATA, MaximumBaudRate),
    KIV_FIELD(NODEDATA, SerialPort),
    KIV_FIELD(NODEDATA, No300BaudCallersFlag),
    KIV_FIELD(NODEDATA, No1200BaudCallersFlag),
    KIV_FIELD(NODEDATA, RTSCTSHandshakingFlag),
    KIV_FIELD(NODEDATA, LockSerialPortFlag),
    KIV_FIELD(NODEDATA, DirectScreenWriteFlag),
    KIV_FIELD(NODEDATA, DelayBeforeATA),
    KIV_FIELD(NODEDATA, NumberOfRings),
    KIV_FIELD(NODEDATA, PageBellOnFlag),
    KIV_FIELD(NODEDATA, UseNodeDISPLAYDirectoryFlag),
    KIV_FIELD(NODEDATA, NodeSecurityLevel),
    KIV_FIELD(NODEDATA, No2400BaudCallersFlag),
    KIV_FIELD(NODEDATA, PhoneOffHookDuringEventsFlag),
    KIV_FIELD(NODEDATA, NonStandardIRQNumber),
    KIV_FIELD(NODEDATA, MajorVersion),
    KIV_FIELD(NODEDATA, MinorVersion),
    KIV_FIELD(NODEDATA, ATZString),
    KIV_FIELD(NODEDATA, ATAString),
    KIV_FIELD(NODEDATA, ATH0String),
    KIV_FIELD(NODEDATA, ATH1String),
    KIV_FIELD(NODEDATA, ReservedDataArea),
};
// Reserved stretches are listed like other fields; leaving one out would open a gap and stop the
// build.
constexpr std::array kSysDat1Fields = {KIV_FIELD(SYSDAT1DATA, Reserved1), KIV_FIELD(SYSDAT1DATA, AliasesEnabled),
                                       KIV_FIELD(SYSDAT1DATA, Reserved2)};
constexpr std::array kSysDat2Fields = {KIV_FIELD(SYSDAT2DATA, Node1sMainDirectory),
                                       KIV_FIELD(SYSDAT2DATA, ReservedDataArea)};
constexpr std::array kDoorsTmpFields = {KIV_FIELD(DOORSTMPDATA, Data)};
constexpr std::array kMConfFields = {KIV_FIELD(MCONFDATA, Data)};
constexpr std::array kMPtrFields = {KIV_FIELD(MPTRDATA, Data)};
constexpr std::array kMIdxFields = {KIV_FIELD(MIDXDATA, Reserved1), KIV_FIELD(MIDXDATA, MessageNumber),
                                    KIV_FIELD(MIDXDATA, Reserved2)};
constexpr std::array kFAreaFields = {KIV_FIELD(FAREADATA, Data)};
constexpr std::array kUsersFields = {KIV_FIELD(USERSDATA, Reserved1), KIV_FIELD(USERSDATA, MessagesPosted),
                                     KIV_FIELD(USERSDATA, Reserved2)};
constexpr std::array kSupMessageFields = {KIV_FIELD(USERSSUPMESSAGE, Reserved),
                                          KIV_FIELD(USERSSUPMESSAGE, WaitingMessages)};
constexpr std::array kSupFileFields = {KIV_FIELD(USERSSUPFILE, Data)};
#undef KIV_FIELD

// Every record, in the order that the Python face makes its classes.
struct Layout {
  const char* record;
  std::size_t size;
  // A view of one of the arrays above, which last as long as the program; it lets tables of
  // different lengths share one type.
  std::span<const Field> fields;
};

// The names are typed by hand and become the dictionary's keys, so each must be unique.
// NumberedFileOf matches five of them by the same spelling.
constexpr std::array kLayouts = {
    Layout{"NODEDATA", sizeof(NODEDATA), kNodeFields},
    Layout{"SYSDAT1DATA", sizeof(SYSDAT1DATA), kSysDat1Fields},
    Layout{"SYSDAT2DATA", sizeof(SYSDAT2DATA), kSysDat2Fields},
    Layout{"DOORSTMPDATA", sizeof(DOORSTMPDATA), kDoorsTmpFields},
    Layout{"MCONFDATA", sizeof(MCONFDATA), kMConfFields},
    Layout{"MPTRDATA", sizeof(MPTRDATA), kMPtrFields},
    Layout{"MIDXDATA", sizeof(MIDXDATA), kMIdxFields},
    Layout{"FAREADATA", sizeof(FAREADATA), kFAreaFields},
    Layout{"USERSDATA", sizeof(USERSDATA), kUsersFields},
    Layout{"USERSSUPMESSAGE", sizeof(USERSSUPMESSAGE), kSupMessageFields},
    Layout{"USERSSUPFILE", sizeof(USERSSUPFILE), kSupFileFields},
};

// True when the fields lie one after the other from byte 0 and fill the record.
constexpr bool FillsRecord(const Layout& layout) {
  // The byte where the coming field must start. Fields of 2 and 4 bytes at offsets 0 and 2 move it
  // from 0 to 2 to 6, and the record must then be 6 bytes long.
  std::size_t next = 0;
  for (const Field& field : layout.fields) {
    // Catches a gap, an overlap and a wrong order alike: after a 1-byte field, a field that
    // alignment moved to offset 4 fails, as 1 was expected.
    if (field.offset != next) return false;
    next += field.size;
  }
  // Padding after the last field, or a last field left out, shows only here.
  return next == layout.size;
}

// Checked while compiling, so a structure that gains padding or a member missing from its table
// breaks the build instead of giving Python a wrong layout.
static_assert(std::all_of(kLayouts.begin(), kLayouts.end(), FillsRecord));

py::dict Layouts() {
  py::dict layouts;
  for (const Layout& layout : kLayouts) {
    py::list described;
    for (const Field& field : layout.fields) described.append(py::make_tuple(field.name, field.offset, field.size, field.kind));
    // A Python dict keeps insertion order, so the order of kLayouts reaches the caller.
    layouts[layout.record] = py::make_tuple(layout.size, described);
  }
  return layouts;
}

}  // namespace

void DefineLayouts(py::module_& module) {
  // Needs no BoardCall, as it reads constants and none of the toolkit's shared state.
  module.def("layouts", Layouts, "Every record's size and fields: (name, offset, size, kind).");
}

}  // namespace core
