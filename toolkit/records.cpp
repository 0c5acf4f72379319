// The configuration records: one routine and a table of the four files.
#include <algorithm>
#include <cerrno>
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

void ComposeConfigurationPath(kiv::PathBuffer& path, const ConfigurationFile& file, const char* directory) {
  if (file.place == Place::kMainDirectory) directory = kiv::MainDirectory();
  const bool fits = file.place == Place::kCurrentDirectory
                        ? kiv::FormatPath(path, "%s", file.name)
                        : directory != nullptr && kiv::FormatPath(path, "%s\\%s", directory, file.name);
  if (!fits) kiv::Fatal("Unable to open: ", file.name);  // a path that does not fit names no file
}

// Opens the file, moves the record, closes the file; again while another node keeps the
// record locked beyond the attempts of one transfer.
void TransferConfigurationRecord(const ConfigurationFile& file, Direction direction,
                                 const char* directory = nullptr) {
  kiv::PathBuffer path;
  ComposeConfigurationPath(path, file, directory);
  for (;;) {
    std::FILE* stream = fsopen(path, "r+b", KIV_SH_DENYNO);
    if (stream == nullptr) kiv::Fatal("Unable to open: ", file.name);
    const std::uint16_t moved = direction == Direction::kRead
                                    ? fsread(file.record, kConfigurationRecordLength, 1, stream)
                                    : fswrite(file.record, kConfigurationRecordLength, 1, stream);
    const kiv::TransferOutcome outcome = kiv::ClassifyTransfer(moved, 1, stream);
    std::fclose(stream);
    if (outcome == kiv::TransferOutcome::kDone) return;
    if (outcome == kiv::TransferOutcome::kFailed) {
      kiv::Fatal(direction == Direction::kRead ? "Disk read error: " : "Disk write error: ", file.name);
    }
  }
}

// A configuration file open with the lock of its record held, while this lives.
class HeldConfigurationRecord {
 public:
  // Opens the file and takes the lock, waiting as a transfer waits: a round of lock attempts
  // that another node's lock outlasts opens the file again. A lock that can never be had ends
  // the program as a failed read does.
  HeldConfigurationRecord(const char* path, const ConfigurationFile& file) {
    for (;;) {
      stream_ = fsopen(path, "r+b", KIV_SH_DENYNO);
      if (stream_ == nullptr) kiv::Fatal("Unable to open: ", file.name);
      if (fslock(stream_, 0, kConfigurationRecordLength) == 0) return;
      const bool heldByAnotherNode = errno == EACCES;
      std::fclose(stream_);
      if (!heldByAnotherNode) kiv::Fatal("Disk read error: ", file.name);
    }
  }
  ~HeldConfigurationRecord() {
    fsunlock(stream_, 0, kConfigurationRecordLength);
    std::fclose(stream_);
  }
  HeldConfigurationRecord(const HeldConfigurationRecord&) = delete;
  HeldConfigurationRecord& operator=(const HeldConfigurationRecord&) = delete;
  std::FILE* stream() const { return stream_; }

 private:
  std::FILE* stream_;
};

// Reads the record, changes one field and writes the record back, under one held lock.
void ChangeConfigurationField(const ConfigurationFile& file, std::size_t offset, std::size_t length,
                              const void* value, void* previous, const char* directory = nullptr) {
  if (offset > kConfigurationRecordLength || length > kConfigurationRecordLength - offset) {
    kiv::Fatal("Field outside the record: ", file.name);
  }
  unsigned char incoming[kConfigurationRecordLength];
  std::copy_n(static_cast<const unsigned char*>(value), length, incoming);  // before the read can change it
  kiv::PathBuffer path;
  ComposeConfigurationPath(path, file, directory);
  const HeldConfigurationRecord held(path, file);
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
