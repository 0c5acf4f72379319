// The configuration records: one routine and a table of the four files.
#include <algorithm>
#include <cstddef>
#include <cstdio>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "internal.h"

static_assert(sizeof(NODEDATA) == 256 && offsetof(NODEDATA, NodeSecurityLevel) == 119);
static_assert(sizeof(SYSDAT2DATA) == 256 && offsetof(SYSDAT2DATA, Node1sMainDirectory) == 0);
static_assert(sizeof(SYSDAT1DATA) == 256 && offsetof(SYSDAT1DATA, AliasesEnabled) == 157);
static_assert(sizeof(DOORSTMPDATA) == 256);

namespace {

constexpr std::uint16_t kConfigurationRecordLength = 256;

using kiv::Direction;

enum class Place {
  kCurrentDirectory,  // the node's own directory: the bare name
  kMainDirectory,     // Node1sMainDirectory
  kCallersDirectory,  // a directory that the caller names
};

struct ConfigurationFile {
  const char* name;
  void* record;
  Place place;
};

constexpr ConfigurationFile kSysDat1 = {"SYSDAT1.DAT", &SysDat1Data, Place::kMainDirectory};
constexpr ConfigurationFile kSysDat2 = {"SYSDAT2.DAT", &SysDat2Data, Place::kCurrentDirectory};
constexpr ConfigurationFile kNode = {"NODE.DAT", &NodeData, Place::kCurrentDirectory};
constexpr ConfigurationFile kDoorsTmp = {"DOORS.TMP", &DoorsTmpData, Place::kCallersDirectory};

// A configuration file as the wait uses it: a stream of the call's own, opened afresh at each
// round and closed when the call is done with it.
class ConfigurationStream final : public kiv::RecordStream {
 public:
  ConfigurationStream(const ConfigurationFile& file, const char* directory) : file_(file) {
    if (file.place == Place::kMainDirectory) directory = kiv::MainDirectory();
    const bool fits = file.place == Place::kCurrentDirectory
                          ? kiv::FormatPath(path_, "%s", file.name)
                          : directory != nullptr && kiv::FormatPath(path_, "%s\\%s", directory, file.name);
    if (!fits) kiv::Fatal("Unable to open: ", file.name);  // a path that does not fit names no file
  }
  std::FILE* Open() override {
    if (!stream_) stream_.reset(fsopen(path_, "r+b", KIV_SH_DENYNO));
    if (!stream_) kiv::Fatal("Unable to open: ", file_.name);
    return stream_.get();
  }
  void Close() override { stream_.reset(); }

 private:
  const ConfigurationFile& file_;
  kiv::PathBuffer path_;
  kiv::Stream stream_;
};

std::uint16_t MoveRecord(const ConfigurationFile& file, Direction direction, std::FILE* stream) {
  return direction == Direction::kRead ? fsread(file.record, kConfigurationRecordLength, 1, stream)
                                       : fswrite(file.record, kConfigurationRecordLength, 1, stream);
}

// Moves the record in a stream of its own, closed before the call ends; false when the transfer
// can never pass.
bool MovedWhole(const ConfigurationFile& file, Direction direction, const char* directory) {
  ConfigurationStream stream(file, directory);
  return kiv::WaitOutOtherNodes(
      stream, [&](std::FILE* opened) { return kiv::ClassifyTransfer(MoveRecord(file, direction, opened), 1, opened); });
}

// Opens the file, moves the record, closes the file; again while another node keeps the
// record locked beyond the attempts of one transfer.
void TransferConfigurationRecord(const ConfigurationFile& file, Direction direction,
                                 const char* directory = nullptr) {
  if (!MovedWhole(file, direction, directory)) kiv::Fatal(kiv::TransferFailure(direction), file.name);
}

// Reads the record, changes one field and writes the record back, under one held lock.
void ChangeConfigurationField(const ConfigurationFile& file, std::size_t offset, std::size_t length,
                              const void* value, void* previous, const char* directory = nullptr) {
  if (offset > kConfigurationRecordLength || length > kConfigurationRecordLength - offset) {
    kiv::Fatal("Field outside the record: ", file.name);
  }
  unsigned char incoming[kConfigurationRecordLength];
  std::copy_n(static_cast<const unsigned char*>(value), length, incoming);  // before the read can change it
  ConfigurationStream stream(file, directory);
  const kiv::HeldRecordLock held(stream, 0, kConfigurationRecordLength);
  if (!held.held()) {
    stream.Close();  // as a transfer that can never pass closes its stream before the program ends
    kiv::Fatal("Disk read error: ", file.name);
  }
  if (fsreadlocked(file.record, kConfigurationRecordLength, 1, held.stream()) != 1) {
    kiv::Fatal("Disk read error: ", file.name);
  }
  unsigned char* field = static_cast<unsigned char*>(file.record) + offset;
  if (previous != nullptr) std::copy_n(field, length, static_cast<unsigned char*>(previous));
  std::copy_n(incoming, length, field);
  if (std::fseek(held.stream(), 0, SEEK_SET) != 0 ||
      fswritelocked(file.record, kConfigurationRecordLength, 1, held.stream()) != 1) {
    kiv::Fatal("Disk write error: ", file.name);
  }
}

}  // namespace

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
