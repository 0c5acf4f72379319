// The configuration records: one routine and a table of the four files.
#include <algorithm>
#include <cstddef>
#include <cstdio>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "classic.h"
#include "internal.h"
#include "record_table.h"

static_assert(sizeof(NODEDATA) == 256 && offsetof(NODEDATA, NodeSecurityLevel) == 119);
static_assert(sizeof(SYSDAT2DATA) == 256 && offsetof(SYSDAT2DATA, Node1sMainDirectory) == 0);
static_assert(sizeof(SYSDAT1DATA) == 256 && offsetof(SYSDAT1DATA, AliasesEnabled) == 157);
static_assert(sizeof(DOORSTMPDATA) == 256);

namespace {

constexpr std::uint16_t kConfigurationRecordLength = 256;

using kiv::Direction;

struct ConfigurationFile {
  const kiv_file_info* info;
  void* record;
};

// A configuration file as the table gives it, and a record of the length that every transfer
// moves.
consteval ConfigurationFile FromTable(const char* name, void* record) {
  const kiv_file_info& row = kiv::table::Row(name).info;
  if (row.family != KIV_FAMILY_CONFIGURATION || row.record_size != kConfigurationRecordLength ||
      row.place == KIV_PLACE_MWORK) {
    throw "not a configuration file of the table";
  }
  return {&row, record};
}

constexpr ConfigurationFile kSysDat1 = FromTable("SYSDAT1.DAT", &SysDat1Data);
constexpr ConfigurationFile kSysDat2 = FromTable("SYSDAT2.DAT", &SysDat2Data);
constexpr ConfigurationFile kNode = FromTable("NODE.DAT", &NodeData);
constexpr ConfigurationFile kDoorsTmp = FromTable("DOORS.TMP", &DoorsTmpData);
static_assert(kSysDat1.info->place == KIV_PLACE_MAIN_DIRECTORY && kSysDat2.info->place == KIV_PLACE_NODE_DIRECTORY &&
              kNode.info->place == KIV_PLACE_NODE_DIRECTORY && kDoorsTmp.info->place == KIV_PLACE_CALLERS_DIRECTORY);

// Opens the file, moves the record, closes the file; again while another node keeps the
// record locked beyond the attempts of one transfer. The stream is closed before the failure,
// if any, is given back.
kiv::Failure MoveWhole(const ConfigurationFile& file, Direction direction, const char* directory) {
  const kiv::classic::Part record[] = {{file.record, kConfigurationRecordLength}};
  return kiv::classic::Move(*file.info, {.directory = directory}, 1, record, direction);
}

void TransferConfigurationRecord(const ConfigurationFile& file, Direction direction,
                                 const char* directory = nullptr) {
  kiv::Run([&] { return MoveWhole(file, direction, directory); });
}

// Reads the record, changes one field and writes the record back, under one held lock, which is
// released, and the stream closed, before a failure is given back.
kiv::Failure ChangeField(const ConfigurationFile& file, std::size_t offset, std::size_t length, const void* value,
                         void* previous, const char* directory) {
  if (offset > kConfigurationRecordLength || length > kConfigurationRecordLength - offset) {
    return {"Field outside the record: ", file.info->name};
  }
  unsigned char incoming[kConfigurationRecordLength];
  std::copy_n(static_cast<const unsigned char*>(value), length, incoming);  // before the read can change it
  const kiv::classic::Part record[] = {{file.record, kConfigurationRecordLength}};
  return kiv::classic::Change(*file.info, {.directory = directory}, 1, record, [&] {
    unsigned char* field = static_cast<unsigned char*>(file.record) + offset;
    if (previous != nullptr) std::copy_n(field, length, static_cast<unsigned char*>(previous));
    std::copy_n(incoming, length, field);
  });
}

void ChangeConfigurationField(const ConfigurationFile& file, std::size_t offset, std::size_t length,
                              const void* value, void* previous, const char* directory = nullptr) {
  kiv::Run([&] { return ChangeField(file, offset, length, value, previous, directory); });
}

}  // namespace

namespace kiv {

Failure ReadSYSDAT1DAT() { return MoveWhole(kSysDat1, Direction::kRead, nullptr); }

}  // namespace kiv

void KivReadSYSDAT1DAT(void) { TransferConfigurationRecord(kSysDat1, Direction::kRead); }
void KivWriteSYSDAT1DAT(void) { TransferConfigurationRecord(kSysDat1, Direction::kWrite); }
void KivReadSYSDAT2DAT(void) { TransferConfigurationRecord(kSysDat2, Direction::kRead); }
void KivWriteSYSDAT2DAT(void) { TransferConfigurationRecord(kSysDat2, Direction::kWrite); }
void KivReadNODEDAT(void) { TransferConfigurationRecord(kNode, Direction::kRead); }
void KivWriteNODEDAT(void) { TransferConfigurationRecord(kNode, Direction::kWrite); }
void KivReadDOORSTMP(const char* directory) { TransferConfigurationRecord(kDoorsTmp, Direction::kRead, directory); }
void KivWriteDOORSTMP(const char* directory) { TransferConfigurationRecord(kDoorsTmp, Direction::kWrite, directory); }

void KivChangeSYSDAT1DAT(size_t offset, size_t length, const void* value, void* previous) {
  ChangeConfigurationField(kSysDat1, offset, length, value, previous);
}
void KivChangeSYSDAT2DAT(size_t offset, size_t length, const void* value, void* previous) {
  ChangeConfigurationField(kSysDat2, offset, length, value, previous);
}
void KivChangeNODEDAT(size_t offset, size_t length, const void* value, void* previous) {
  ChangeConfigurationField(kNode, offset, length, value, previous);
}
void KivChangeDOORSTMP(const char* directory, size_t offset, size_t length, const void* value, void* previous) {
  ChangeConfigurationField(kDoorsTmp, offset, length, value, previous, directory);
}
