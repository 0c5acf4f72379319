// The numbered-record files of MWORK: one routine and a table of the seven files.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "dos.h"
#include "classic.h"
#include "internal.h"
#include "record_table.h"

namespace {

using kiv::Direction;

// The conference whose pointer file, or index file, was opened last: a repeated transfer
// reopens the file of that conference.
int16_t CurrentPtrConference = 0;
int16_t CurrentIdxConference = 0;

struct NumberedFile {
  const kiv_file_info* info;
  const char* name;         // as the messages name the file
  const char* extension;    // a conference's file: M, the number, this extension; else null
  int16_t* conference;      // where the open remembers its conference, or null
  std::FILE** handle;
  void* record;             // the buffer; null for USERS.SUP, whose record lies in two arrays
  int16_t recordLength;     // bytes per record; USERS.SUP has SupplementalLength
};

// A numbered file of MWORK as the table gives it: its extension, when it is a conference's, and
// its record's length, and the name that the messages give it.
consteval NumberedFile FromTable(const char* name, std::FILE** handle, void* record, int16_t* conference = nullptr) {
  const kiv::table::File& row = kiv::table::Row(name);
  if (row.info.family != KIV_FAMILY_NUMBERED || row.info.place != KIV_PLACE_MWORK || row.info.record_size > INT16_MAX) {
    throw "not a numbered file of MWORK in the table";
  }
  return {&row.info, kiv::table::MessageName(row.info), kiv::table::ConferenceExtension(row), conference, handle,
          record, int16_t(row.info.record_size)};
}

constexpr NumberedFile kMConf = FromTable("MCONF.DAT", &MConfFile, &MConfData);
constexpr NumberedFile kMPtr = FromTable("Mnnnn.PTR", &MPtrFile, &MPtrData, &CurrentPtrConference);
constexpr NumberedFile kMIdx = FromTable("Mnnnn.IDX", &MIdxFile, &MIdxData, &CurrentIdxConference);
constexpr NumberedFile kMTxt = FromTable("Mnnnn.TXT", &MTxtFile, nullptr);
constexpr NumberedFile kFArea = FromTable("FAREA.DAT", &FAreaFile, &FAreaData);
constexpr NumberedFile kUsers = FromTable("USERS.DAT", &UsersFile, &UsersData);
constexpr NumberedFile kUsersSup = FromTable("USERS.SUP", &UsersSupFile, nullptr);
// The buffers are the records of the table; USERS.SUP's lies in the arrays of its two parts.
static_assert(kMConf.recordLength == sizeof(MCONFDATA) && kMPtr.recordLength == sizeof(MPTRDATA) &&
              kMIdx.recordLength == sizeof(MIDXDATA) && kFArea.recordLength == sizeof(FAREADATA) &&
              kUsers.recordLength == sizeof(USERSDATA) && kUsersSup.recordLength == 0 && kMTxt.recordLength == 0);
static_assert(kiv::table::Row("USERS.SUP").parts[0].info.size == sizeof(USERSSUPMESSAGE) &&
              kiv::table::Row("USERS.SUP").parts[1].info.size == sizeof(USERSSUPFILE));

// Opens the file into its handle; a failure when it can be neither opened nor created.
kiv::Failure OpenNumberedFile(const NumberedFile& file, int16_t conference) {
  if (file.conference != nullptr) *file.conference = conference;
  char fileName[16];  // "M-32768.PTR" at the most
  if (file.extension != nullptr) {
    std::snprintf(fileName, sizeof fileName, "M%04d.%s", conference, file.extension);
  } else {
    std::snprintf(fileName, sizeof fileName, "%s", file.name);
  }
  kiv::PathBuffer path;
  if (!kiv::ComposeMWorkPath(path, fileName)) return kiv::PathUnfit(file.name);
  *file.handle = kiv::OpenOrCreate(path);
  return *file.handle == nullptr ? kiv::OpenRefused(file.name) : kiv::Failure{};
}

// One standard transfer of part of a record: `items` items of `itemLength` bytes.
struct RecordPart {
  void* buffer;
  uint16_t itemLength;
  uint16_t items;
};

// A record is one part; a supplemental record is its conference part and then its file-area
// part, each under a lock of its own, and a part of no items is skipped.
struct RecordParts {
  kiv::classic::Part parts[2];
};

RecordParts PartsOf(const NumberedFile& file) {
  if (file.record != nullptr) return {{{file.record, std::size_t(file.recordLength)}, {nullptr, 0}}};
  return {{{UsersSupMessages, sizeof(USERSSUPMESSAGE) * std::size_t(NumberOfMessageAreas)},
           {UsersSupFiles, sizeof(USERSSUPFILE) * std::size_t(NumberOfFileAreas)}}};
}

// Where the classic face keeps the file: its handle, and the conference that it remembers.
kiv::classic::Place PlaceOf(const NumberedFile& file) {
  return {file.handle, file.conference != nullptr ? *file.conference : 0};
}

// Moves record n between the file and its buffer, in passes: a pass that another node's lock
// held up opens the file again and repeats; one that can never pass gives its failure.
kiv::Failure MoveNumberedRecord(const NumberedFile& file, int16_t n, Direction direction) {
  const RecordParts record = PartsOf(file);
  return kiv::classic::Move(*file.info, PlaceOf(file), n, record.parts, direction);
}

void TransferNumberedRecord(const NumberedFile& file, int16_t n, Direction direction) {
  kiv::Run([&] { return MoveNumberedRecord(file, n, direction); });
}

// Reads record n, lets `change` alter the buffer and writes the record back, all under one lock
// of the record's bytes, so that no other node's change can fall between the read and the write
// and be lost. Only one record is held at a time, so two nodes cannot deadlock. A lock that can
// never be had fails as a read does; the lock is released before any failure is given back.
kiv::Failure ChangeNumberedRecord(const NumberedFile& file, int16_t n, const std::function<void()>& change) {
  const RecordParts record = PartsOf(file);
  return kiv::classic::Change(*file.info, PlaceOf(file), n, record.parts, change);
}

// The whole records in the file; a partial last record is not counted, and a file too long for
// 16-bit record numbers counts the records that they reach.
kiv::Failure CountRecords(const NumberedFile& file, int16_t* count) {
  return kiv::classic::Count(*file.info, PlaceOf(file), std::size_t(file.recordLength), count);
}

void Open(const NumberedFile& file, int16_t conference = 0) {
  kiv::Run([&] { return OpenNumberedFile(file, conference); });
}

int16_t Count(const NumberedFile& file) {
  int16_t count = 0;
  kiv::Run([&] { return CountRecords(file, &count); });
  return count;
}

}  // namespace

namespace kiv {

Failure ChangeUSERSDAT(int16_t n, const std::function<void()>& change) { return ChangeNumberedRecord(kUsers, n, change); }
Failure ChangeUSERSSUP(int16_t n, const std::function<void()>& change) {
  return ChangeNumberedRecord(kUsersSup, n, change);
}
Failure CountMnnnnIDX(int16_t* count) { return CountRecords(kMIdx, count); }
Failure ReadMnnnnIDX(int16_t n) { return MoveNumberedRecord(kMIdx, n, Direction::kRead); }

Failure OpenForStartUp(StartUpFile which, int16_t* count) {
  static constexpr const NumberedFile* kFiles[] = {&kMConf, &kFArea, &kUsers, &kUsersSup};
  const NumberedFile& file = *kFiles[int(which)];
  if (const Failure failure = OpenNumberedFile(file, 0)) return failure;
  return count != nullptr ? CountRecords(file, count) : Failure{};
}

}  // namespace kiv

void KivOpenMCONFDAT(void) { Open(kMConf); }
void KivReadMCONFDAT(int16_t n) { TransferNumberedRecord(kMConf, n, Direction::kRead); }
void KivWriteMCONFDAT(int16_t n) { TransferNumberedRecord(kMConf, n, Direction::kWrite); }
int16_t KivNumberInMCONFDAT(void) { return Count(kMConf); }

void KivOpenMnnnnPTR(int16_t conference) { Open(kMPtr, conference); }
void KivReadMnnnnPTR(int16_t n) { TransferNumberedRecord(kMPtr, n, Direction::kRead); }
void KivWriteMnnnnPTR(int16_t n) { TransferNumberedRecord(kMPtr, n, Direction::kWrite); }
int16_t KivNumberInMnnnnPTR(void) { return Count(kMPtr); }

void KivOpenMnnnnIDX(int16_t conference) { Open(kMIdx, conference); }
void KivReadMnnnnIDX(int16_t n) { TransferNumberedRecord(kMIdx, n, Direction::kRead); }
void KivWriteMnnnnIDX(int16_t n) { TransferNumberedRecord(kMIdx, n, Direction::kWrite); }
int16_t KivNumberInMnnnnIDX(void) { return Count(kMIdx); }

void KivOpenMnnnnTXT(int16_t conference) { Open(kMTxt, conference); }

void KivOpenFAREADAT(void) { Open(kFArea); }
void KivReadFAREADAT(int16_t n) { TransferNumberedRecord(kFArea, n, Direction::kRead); }
void KivWriteFAREADAT(int16_t n) { TransferNumberedRecord(kFArea, n, Direction::kWrite); }
int16_t KivNumberInFAREADAT(void) { return Count(kFArea); }

void KivOpenUSERSDAT(void) { Open(kUsers); }
void KivReadUSERSDAT(int16_t n) { TransferNumberedRecord(kUsers, n, Direction::kRead); }
void KivWriteUSERSDAT(int16_t n) { TransferNumberedRecord(kUsers, n, Direction::kWrite); }
int16_t KivNumberInUSERSDAT(void) { return Count(kUsers); }

void KivOpenUSERSSUP(void) { Open(kUsersSup); }
void KivReadUSERSSUP(int16_t n) { TransferNumberedRecord(kUsersSup, n, Direction::kRead); }
void KivWriteUSERSSUP(int16_t n) { TransferNumberedRecord(kUsersSup, n, Direction::kWrite); }
