// The numbered-record files of MWORK: MCONF.DAT, FAREA.DAT, USERS.DAT, and each conference's
// pointer file Mnnnn.PTR and index file Mnnnn.IDX, whose handle serves one conference at a time.
// Records are counted, read and written by number from 1, and a conference's index is searched by
// message number.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <kiv/general.h>

#include "board.h"
#include "core.h"

namespace core {
namespace {

struct NumberedFile {
  void (*open)(int16_t conference);
  void (*read)(int16_t n);
  void (*write)(int16_t n);
  int16_t (*count)();
  std::FILE** handle;
  void* buffer;
  std::size_t size;
  std::optional<int16_t>* conference;  // the conference whose file is open, for a conference's files
};

std::optional<int16_t> openPtrConference, openIdxConference;

// By the name of the record type.
const NumberedFile& NumberedFileOf(const std::string& record) {
  static const std::array<std::pair<const char*, NumberedFile>, 5> kFiles = {{
      {"MCONFDATA", {[](int16_t) { KivOpenMCONFDAT(); }, KivReadMCONFDAT, KivWriteMCONFDAT, KivNumberInMCONFDAT, &MConfFile,
                     &MConfData, sizeof(MCONFDATA), nullptr}},
      {"MPTRDATA", {KivOpenMnnnnPTR, KivReadMnnnnPTR, KivWriteMnnnnPTR, KivNumberInMnnnnPTR, &MPtrFile, &MPtrData,
                    sizeof(MPTRDATA), &openPtrConference}},
      {"MIDXDATA", {KivOpenMnnnnIDX, KivReadMnnnnIDX, KivWriteMnnnnIDX, KivNumberInMnnnnIDX, &MIdxFile, &MIdxData,
                    sizeof(MIDXDATA), &openIdxConference}},
      {"FAREADATA", {[](int16_t) { KivOpenFAREADAT(); }, KivReadFAREADAT, KivWriteFAREADAT, KivNumberInFAREADAT, &FAreaFile,
                     &FAreaData, sizeof(FAREADATA), nullptr}},
      {"USERSDATA", {[](int16_t) { KivOpenUSERSDAT(); }, KivReadUSERSDAT, KivWriteUSERSDAT, KivNumberInUSERSDAT, &UsersFile,
                     &UsersData, sizeof(USERSDATA), nullptr}},
  }};
  for (const auto& [name, file] : kFiles) {
    if (record == name) return file;
  }
  throw py::value_error("no numbered record " + record);
}

// The conferences that start-up counted, 1 to NumberOfMessageAreas: the toolkit would create the
// files of any other number (M0000.PTR, M-005.PTR) in MWORK.
void RequireConference(int16_t conference) {
  if (conference >= 1 && conference <= NumberOfMessageAreas) return;
  const std::string has =
      NumberOfMessageAreas == 0 ? "no conferences" : "conferences 1 to " + std::to_string(NumberOfMessageAreas);
  throw py::value_error("the board has " + has + ", not " + std::to_string(conference));
}

// A conference's pointer or index file is one at a time: the file of another conference is closed
// before this one's is opened. Other files the toolkit opens by itself when their handle is null.
void Select(const NumberedFile& file, int16_t conference) {
  if (file.conference == nullptr || (*file.handle != nullptr && *file.conference == conference)) return;
  RequireConference(conference);
  if (*file.handle != nullptr) std::fclose(*file.handle);
  *file.handle = nullptr;
  file.conference->reset();
  file.open(conference);
  *file.conference = conference;
}

int16_t Count(unsigned board, const std::string& record, int16_t conference) {
  const NumberedFile& file = NumberedFileOf(record);
  const BoardCall call(board);
  Select(file, conference);
  return file.count();
}

// Moves record n between its file and `buffer`, which the read fills and the write sends.
void TransferNumbered(unsigned board, const std::string& record, int16_t conference, int16_t n, const py::buffer& buffer, bool write) {
  const NumberedFile& file = NumberedFileOf(record);
  const BufferBytes bytes(buffer, !write);
  bytes.RequireRecordOf(file.size);
  const BoardCall call(board);
  Select(file, conference);
  MoveRecord(write, file.buffer, bytes.data(), file.size, [&] { (write ? file.write : file.read)(n); });
}

// A message search in a conference's index; `next`: the first at or after the number.
int16_t SearchMessages(unsigned board, int16_t conference, std::int32_t number, bool next, const py::buffer& into) {
  const BufferBytes target(into, true);
  target.RequireRecordOf(sizeof(MIDXDATA));
  const BoardCall call(board);
  Select(NumberedFileOf("MIDXDATA"), conference);
  const int16_t found = next ? KivGetNextMnnnnIDX(number) : KivSearchMnnnnIDX(number);
  std::memcpy(target.data(), &MIdxData, sizeof(MIDXDATA));
  return found;
}

}  // namespace

void DefineNumbered(py::module_& module) {
  module.def("count", Count);
  module.def("transfer_numbered", TransferNumbered);
  module.def("search_messages", SearchMessages);
}

}  // namespace core
