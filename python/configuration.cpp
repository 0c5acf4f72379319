// The configuration records, one record of 256 bytes at the start of its file: NODE.DAT and
// SYSDAT2.DAT in node 1's directory, SYSDAT1.DAT in the main one, and DOORS.TMP in a directory
// that the caller names. A transfer moves the whole record; a change puts one field under the
// record's lock from the read to the write.
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include <kiv/general.h>

#include "board.h"
#include "core.h"

namespace core {
namespace {

struct ConfigurationFile {
  void (*read)(const char* directory);
  void (*write)(const char* directory);
  void (*change)(const char* directory, std::size_t offset, std::size_t length, const void* value, void* previous);
  void* buffer;
};

// A file in the directory that the toolkit knows for it: the caller's directory is not used.
template <void (*Read)(), void (*Write)(), void (*Change)(std::size_t, std::size_t, const void*, void*)>
ConfigurationFile InItsOwnDirectory(void* buffer) {
  return {[](const char*) { Read(); }, [](const char*) { Write(); },
          [](const char*, std::size_t o, std::size_t l, const void* v, void* p) { Change(o, l, v, p); }, buffer};
}

// By the name of the record type.
const ConfigurationFile& ConfigurationFileOf(const std::string& record) {
  static const std::array<std::pair<const char*, ConfigurationFile>, 4> kFiles = {{
      {"NODEDATA", InItsOwnDirectory<KivReadNODEDAT, KivWriteNODEDAT, KivChangeNODEDAT>(&NodeData)},
      {"SYSDAT1DATA", InItsOwnDirectory<KivReadSYSDAT1DAT, KivWriteSYSDAT1DAT, KivChangeSYSDAT1DAT>(&SysDat1Data)},
      {"SYSDAT2DATA", InItsOwnDirectory<KivReadSYSDAT2DAT, KivWriteSYSDAT2DAT, KivChangeSYSDAT2DAT>(&SysDat2Data)},
      {"DOORSTMPDATA", {KivReadDOORSTMP, KivWriteDOORSTMP, KivChangeDOORSTMP, &DoorsTmpData}},
  }};
  for (const auto& [name, file] : kFiles) {
    if (record == name) return file;
  }
  throw py::value_error("no configuration record " + record);
}

constexpr std::size_t kConfigurationRecordLength = 256;

// Moves the record between its file and `buffer`, which the read fills and the write sends.
void TransferConfiguration(unsigned board, const std::string& record, const std::string& directory, const py::buffer& buffer,
                           bool write) {
  const ConfigurationFile& file = ConfigurationFileOf(record);
  const BufferBytes bytes(buffer, !write);
  bytes.RequireRecordOf(kConfigurationRecordLength);
  const BoardCall call(board);
  MoveRecord(write, file.buffer, bytes.data(), kConfigurationRecordLength,
             [&] { (write ? file.write : file.read)(directory.c_str()); });
}

// Puts `value` at `offset` under the lock of the record, and copies the record as written into
// `into`; returns the bytes that the field held.
py::bytes ChangeConfiguration(unsigned board, const std::string& record, const std::string& directory, std::size_t offset,
                              const std::string& value, const py::buffer& into) {
  const ConfigurationFile& file = ConfigurationFileOf(record);
  const BufferBytes target(into, true);
  target.RequireRecordOf(kConfigurationRecordLength);
  std::string previous(value.size(), '\0');
  {
    const BoardCall call(board);
    file.change(directory.c_str(), offset, value.size(), value.data(), previous.data());
    std::memcpy(target.data(), file.buffer, kConfigurationRecordLength);
  }
  return py::bytes(previous);
}

}  // namespace

void DefineConfiguration(py::module_& module) {
  module.def("transfer_configuration", TransferConfiguration);
  module.def("change_configuration", ChangeConfiguration);
}

}  // namespace core
