// The table of every file of <kiv/records.h>, at compile time: the toolkit's own tables of
// configuration and numbered files take their names, places and sizes from its rows.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include <kiv/general.h>
#include <kiv/records.h>

namespace kiv::table {

// How a member's bytes read: text (char arrays), bytes (other arrays), or an integer, signed or
// not.
template <typename Member>
constexpr kiv_field_kind KindOf() {
  if constexpr (std::is_array_v<Member>) {
    return std::is_same_v<std::remove_extent_t<Member>, char> ? KIV_FIELD_TEXT : KIV_FIELD_BYTES;
  } else {
    static_assert(std::is_integral_v<Member>);
    return std::is_signed_v<Member> ? KIV_FIELD_SIGNED : KIV_FIELD_UNSIGNED;
  }
}

#define KIV_TABLE_FIELD(Record, member) \
  kiv_field_info { #member, offsetof(Record, member), sizeof(Record::member), KindOf < decltype(Record::member)>() }

inline constexpr std::array kNodeFields = {
    KIV_TABLE_FIELD(NODEDATA, InitializationString),
    KIV_TABLE_FIELD(NODEDATA, ErrorCorrectingConnectionMessage),
    KIV_TABLE_FIELD(NODEDATA, DateOfLastCall),
    KIV_TABLE_FIELD(NODEDATA, NodeNumber),
    KIV_TABLE_FIELD(NODEDATA, MaximumBaudRate),
    KIV_TABLE_FIELD(NODEDATA, SerialPort),
    KIV_TABLE_FIELD(NODEDATA, No300BaudCallersFlag),
    KIV_TABLE_FIELD(NODEDATA, No1200BaudCallersFlag),
    KIV_TABLE_FIELD(NODEDATA, RTSCTSHandshakingFlag),
    KIV_TABLE_FIELD(NODEDATA, LockSerialPortFlag),
    KIV_TABLE_FIELD(NODEDATA, DirectScreenWriteFlag),
    KIV_TABLE_FIELD(NODEDATA, DelayBeforeATA),
    KIV_TABLE_FIELD(NODEDATA, NumberOfRings),
    KIV_TABLE_FIELD(NODEDATA, PageBellOnFlag),
    KIV_TABLE_FIELD(NODEDATA, UseNodeDISPLAYDirectoryFlag),
    KIV_TABLE_FIELD(NODEDATA, NodeSecurityLevel),
    KIV_TABLE_FIELD(NODEDATA, No2400BaudCallersFlag),
    KIV_TABLE_FIELD(NODEDATA, PhoneOffHookDuringEventsFlag),
    KIV_TABLE_FIELD(NODEDATA, NonStandardIRQNumber),
    KIV_TABLE_FIELD(NODEDATA, MajorVersion),
    KIV_TABLE_FIELD(NODEDATA, MinorVersion),
    KIV_TABLE_FIELD(NODEDATA, ATZString),
    KIV_TABLE_FIELD(NODEDATA, ATAString),
    KIV_TABLE_FIELD(NODEDATA, ATH0String),
    KIV_TABLE_FIELD(NODEDATA, ATH1String),
    KIV_TABLE_FIELD(NODEDATA, ReservedDataArea),
};
inline constexpr std::array kSysDat2Fields = {KIV_TABLE_FIELD(SYSDAT2DATA, Node1sMainDirectory),
                                              KIV_TABLE_FIELD(SYSDAT2DATA, ReservedDataArea)};
inline constexpr std::array kSysDat1Fields = {KIV_TABLE_FIELD(SYSDAT1DATA, Reserved1),
                                              KIV_TABLE_FIELD(SYSDAT1DATA, AliasesEnabled),
                                              KIV_TABLE_FIELD(SYSDAT1DATA, Reserved2)};
inline constexpr std::array kDoorsTmpFields = {KIV_TABLE_FIELD(DOORSTMPDATA, Data)};
inline constexpr std::array kMConfFields = {KIV_TABLE_FIELD(MCONFDATA, Data)};
inline constexpr std::array kMPtrFields = {KIV_TABLE_FIELD(MPTRDATA, Data)};
inline constexpr std::array kMIdxFields = {KIV_TABLE_FIELD(MIDXDATA, Reserved1),
                                           KIV_TABLE_FIELD(MIDXDATA, MessageNumber),
                                           KIV_TABLE_FIELD(MIDXDATA, Reserved2)};
inline constexpr std::array kFAreaFields = {KIV_TABLE_FIELD(FAREADATA, Data)};
inline constexpr std::array kUsersFields = {KIV_TABLE_FIELD(USERSDATA, Reserved1),
                                            KIV_TABLE_FIELD(USERSDATA, MessagesPosted),
                                            KIV_TABLE_FIELD(USERSDATA, Reserved2)};
inline constexpr std::array kIndexFields = {KIV_TABLE_FIELD(UserIndexEntry, UserKey),
                                            KIV_TABLE_FIELD(UserIndexEntry, UserRecordNumber)};
inline constexpr std::array kSupMessageFields = {KIV_TABLE_FIELD(USERSSUPMESSAGE, Reserved),
                                                 KIV_TABLE_FIELD(USERSSUPMESSAGE, WaitingMessages)};
inline constexpr std::array kSupFileFields = {KIV_TABLE_FIELD(USERSSUPFILE, Data)};
#undef KIV_TABLE_FIELD

struct Part {
  kiv_part_info info;
  std::span<const kiv_field_info> fields;
};

template <typename Record, std::size_t count>
constexpr Part PartOf(const char* record, const std::array<kiv_field_info, count>& fields,
                      kiv_repeat repeat = KIV_REPEAT_ONCE) {
  return {{record, sizeof(Record), repeat, count}, fields};
}

#define KIV_TABLE_PART(Record, fields, ...) PartOf<Record>(#Record, fields __VA_OPT__(, ) __VA_ARGS__)
inline constexpr std::array kNodeParts = {KIV_TABLE_PART(NODEDATA, kNodeFields)};
inline constexpr std::array kSysDat2Parts = {KIV_TABLE_PART(SYSDAT2DATA, kSysDat2Fields)};
inline constexpr std::array kSysDat1Parts = {KIV_TABLE_PART(SYSDAT1DATA, kSysDat1Fields)};
inline constexpr std::array kDoorsTmpParts = {KIV_TABLE_PART(DOORSTMPDATA, kDoorsTmpFields)};
inline constexpr std::array kMConfParts = {KIV_TABLE_PART(MCONFDATA, kMConfFields)};
inline constexpr std::array kMPtrParts = {KIV_TABLE_PART(MPTRDATA, kMPtrFields)};
inline constexpr std::array kMIdxParts = {KIV_TABLE_PART(MIDXDATA, kMIdxFields)};
inline constexpr std::array kFAreaParts = {KIV_TABLE_PART(FAREADATA, kFAreaFields)};
inline constexpr std::array kUsersParts = {KIV_TABLE_PART(USERSDATA, kUsersFields)};
inline constexpr std::array kUsersSupParts = {
    KIV_TABLE_PART(USERSSUPMESSAGE, kSupMessageFields, KIV_REPEAT_PER_CONFERENCE),
    KIV_TABLE_PART(USERSSUPFILE, kSupFileFields, KIV_REPEAT_PER_FILE_AREA)};
inline constexpr std::array kIndexParts = {KIV_TABLE_PART(UserIndexEntry, kIndexFields)};
#undef KIV_TABLE_PART

struct File {
  kiv_file_info info;
  std::span<const Part> parts;
};

// Bytes of a record that is its parts, each once; 0 where a part is repeated (the size depends
// on the board) or where there are none (a file of text).
constexpr std::size_t FixedSize(std::span<const Part> parts) {
  std::size_t size = 0;
  for (const Part& part : parts) {
    if (part.info.repeat != KIV_REPEAT_ONCE) return 0;
    size += part.info.size;
  }
  return size;
}

constexpr File FileOf(const char* name, kiv_family family, kiv_place place, std::span<const Part> parts) {
  return {{name, family, place, FixedSize(parts), parts.size()}, parts};
}

// Every file, in the order of the board's description: the configuration records, the
// numbered-record files of MWORK, the user indexes.
inline constexpr std::array kFiles = {
    FileOf("NODE.DAT", KIV_FAMILY_CONFIGURATION, KIV_PLACE_NODE_DIRECTORY, kNodeParts),
    FileOf("SYSDAT2.DAT", KIV_FAMILY_CONFIGURATION, KIV_PLACE_NODE_DIRECTORY, kSysDat2Parts),
    FileOf("SYSDAT1.DAT", KIV_FAMILY_CONFIGURATION, KIV_PLACE_MAIN_DIRECTORY, kSysDat1Parts),
    FileOf("DOORS.TMP", KIV_FAMILY_CONFIGURATION, KIV_PLACE_CALLERS_DIRECTORY, kDoorsTmpParts),
    FileOf("MCONF.DAT", KIV_FAMILY_NUMBERED, KIV_PLACE_MWORK, kMConfParts),
    FileOf("Mnnnn.PTR", KIV_FAMILY_NUMBERED, KIV_PLACE_MWORK, kMPtrParts),
    FileOf("Mnnnn.IDX", KIV_FAMILY_NUMBERED, KIV_PLACE_MWORK, kMIdxParts),
    FileOf("Mnnnn.TXT", KIV_FAMILY_NUMBERED, KIV_PLACE_MWORK, {}),
    FileOf("FAREA.DAT", KIV_FAMILY_NUMBERED, KIV_PLACE_MWORK, kFAreaParts),
    FileOf("USERS.DAT", KIV_FAMILY_NUMBERED, KIV_PLACE_MWORK, kUsersParts),
    FileOf("USERS.SUP", KIV_FAMILY_NUMBERED, KIV_PLACE_MWORK, kUsersSupParts),
    FileOf("USERS.IDX", KIV_FAMILY_USER_INDEX, KIV_PLACE_MWORK, kIndexParts),
    FileOf("ALIAS.IDX", KIV_FAMILY_USER_INDEX, KIV_PLACE_MWORK, kIndexParts),
};

// The row of a file by its name in the table, as the toolkit's own tables name it; a name not in
// the table stops the build where it is used at compile time.
consteval const File& Row(std::string_view name) {
  for (const File& file : kFiles) {
    if (name == file.info.name) return file;
  }
  throw "no such file in the table";
}

// The row of a file of the table by its entry; null for any other pointer.
constexpr const File* RowOf(const kiv_file_info* file) {
  for (const File& row : kFiles) {
    if (&row.info == file) return &row;
  }
  return nullptr;
}

// The name of a file as the toolkit's messages give it: "Conference PTR file" for a conference's
// pointer file, as the nodes name it; the table's name for every other.
constexpr const char* MessageName(const kiv_file_info& file) {
  const std::string_view name = file.name;
  if (name == "Mnnnn.PTR") return "Conference PTR file";
  if (name == "Mnnnn.IDX") return "Conference IDX file";
  if (name == "Mnnnn.TXT") return "Conference TXT file";
  return file.name;
}

// The extension of a conference's file ("PTR" of "Mnnnn.PTR"); null for any other file.
constexpr const char* ConferenceExtension(const File& file) {
  const std::string_view name = file.info.name;
  return name.starts_with("Mnnnn.") ? file.info.name + name.find('.') + 1 : nullptr;
}

// True when the fields lie one after the other from byte 0 and fill the part, and none has
// another's name: a lookup by name finds the one field.
constexpr bool FillsPart(const Part& part) {
  std::size_t next = 0;
  for (const kiv_field_info& field : part.fields) {
    if (field.offset != next) return false;
    next += field.width;
  }
  return next == part.info.size && part.fields.size() == part.info.field_count;
}

constexpr bool NamesDiffer(const File& file) {
  for (std::size_t i = 0; i < file.parts.size(); ++i) {
    for (std::size_t j = i + 1; j < file.parts.size(); ++j) {
      for (const kiv_field_info& a : file.parts[i].fields) {
        for (const kiv_field_info& b : file.parts[j].fields) {
          if (std::string_view(a.name) == b.name) return false;
        }
      }
    }
  }
  return true;
}

constexpr bool Sound(const File& file) {
  return std::all_of(file.parts.begin(), file.parts.end(), FillsPart) && NamesDiffer(file);
}
static_assert(std::all_of(kFiles.begin(), kFiles.end(), Sound));

}  // namespace kiv::table
