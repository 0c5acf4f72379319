// The board: start-up and close, the layouts of the records, the configuration records, the
// numbered-record files, the searches and the message counters. Every call holds the toolkit's
// mutex, for the toolkit's records and handles are one per process.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "core.h"

namespace core {
namespace {

// ---- Layouts: each record's fields, taken from the library's own structures ----

// How a field's bytes read: text (char arrays), bytes (unsigned char arrays), or a little-endian
// integer, signed or not.
template <typename Member>
constexpr const char* KindOf() {
  if constexpr (std::is_array_v<Member>) return std::is_same_v<std::remove_extent_t<Member>, char> ? "text" : "bytes";
  else return std::is_signed_v<Member> ? "signed" : "unsigned";
}

struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
  const char* kind;
};

#define KIV_FIELD(Record, member) \
  Field { #member, offsetof(Record, member), sizeof(Record::member), KindOf<decltype(Record::member)>() }

// True when the fields lie one after the other from byte 0 and fill the record.
template <std::size_t N>
constexpr bool FillsRecord(const std::array<Field, N>& fields, std::size_t size) {
  std::size_t next = 0;
  for (const Field& field : fields) {
    if (field.offset != next) return false;
    next += field.size;
  }
  return next == size;
}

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

static_assert(FillsRecord(kNodeFields, sizeof(NODEDATA)) && FillsRecord(kSysDat1Fields, sizeof(SYSDAT1DATA)) &&
              FillsRecord(kSysDat2Fields, sizeof(SYSDAT2DATA)) && FillsRecord(kDoorsTmpFields, sizeof(DOORSTMPDATA)) &&
              FillsRecord(kMConfFields, sizeof(MCONFDATA)) && FillsRecord(kMPtrFields, sizeof(MPTRDATA)) &&
              FillsRecord(kMIdxFields, sizeof(MIDXDATA)) && FillsRecord(kFAreaFields, sizeof(FAREADATA)) &&
              FillsRecord(kUsersFields, sizeof(USERSDATA)) && FillsRecord(kSupMessageFields, sizeof(USERSSUPMESSAGE)) &&
              FillsRecord(kSupFileFields, sizeof(USERSSUPFILE)));

template <std::size_t N>
py::tuple LayoutOf(std::size_t size, const std::array<Field, N>& fields) {
  py::list described;
  for (const Field& field : fields) described.append(py::make_tuple(field.name, field.offset, field.size, field.kind));
  return py::make_tuple(size, described);
}

py::dict Layouts() {
  py::dict layouts;
  layouts["NODEDATA"] = LayoutOf(sizeof(NODEDATA), kNodeFields);
  layouts["SYSDAT1DATA"] = LayoutOf(sizeof(SYSDAT1DATA), kSysDat1Fields);
  layouts["SYSDAT2DATA"] = LayoutOf(sizeof(SYSDAT2DATA), kSysDat2Fields);
  layouts["DOORSTMPDATA"] = LayoutOf(sizeof(DOORSTMPDATA), kDoorsTmpFields);
  layouts["MCONFDATA"] = LayoutOf(sizeof(MCONFDATA), kMConfFields);
  layouts["MPTRDATA"] = LayoutOf(sizeof(MPTRDATA), kMPtrFields);
  layouts["MIDXDATA"] = LayoutOf(sizeof(MIDXDATA), kMIdxFields);
  layouts["FAREADATA"] = LayoutOf(sizeof(FAREADATA), kFAreaFields);
  layouts["USERSDATA"] = LayoutOf(sizeof(USERSDATA), kUsersFields);
  layouts["USERSSUPMESSAGE"] = LayoutOf(sizeof(USERSSUPMESSAGE), kSupMessageFields);
  layouts["USERSSUPFILE"] = LayoutOf(sizeof(USERSSUPFILE), kSupFileFields);
  return layouts;
}

// ---- The board's state in this process ----

ForkSafeMutex& Toolkit() {
  static ForkSafeMutex* mutex = new ForkSafeMutex();  // never destroyed: threads may outlive exit
  return *mutex;
}

bool boardOpen = false;
unsigned openBoard = 0;   // the number of the board that is open, counting those opened before it
int previousDirectory = -1;  // the directory that the process left for the node's

// What the toolkit's exit handler does and the end of the process would add: every handle closed
// and every heap block freed, so that the process may start the toolkit again.
void CloseToolkit() {
  for (std::FILE** handle : {&MConfFile, &MPtrFile, &MIdxFile, &MTxtFile, &FAreaFile, &UsersFile, &UsersSupFile}) {
    if (*handle != nullptr) std::fclose(*handle);
    *handle = nullptr;
  }
  std::free(UsersSupMessages);
  std::free(UsersSupFiles);
  std::free(UsersIndex);
  std::free(AliasIndex);
  UsersSupMessages = nullptr;
  UsersSupFiles = nullptr;
  UsersIndex = AliasIndex = nullptr;
  NumberOfMessageAreas = NumberOfFileAreas = NumberOfUsers = SupplementalLength = 0;
  std::memset(Node1sMainDirectory, 0, sizeof Node1sMainDirectory);
}

void ReturnToPreviousDirectory() {
  if (previousDirectory < 0) return;
  // A directory that has gone meanwhile cannot be returned to: the process stays where it is.
  [[maybe_unused]] const int returned = fchdir(previousDirectory);
  close(previousDirectory);
  previousDirectory = -1;
}

// A call names its board by number: one closed is refused, even while a later one is open.
void RequireBoard(unsigned board) {
  if (!boardOpen || board != openBoard) throw ToolkitError{"The board is closed", 0};
}

// The start-up in its order, from the node's directory, which stays the current one while the
// board is open; what fails leaves the toolkit closed and the process where it was.
unsigned Start(const std::string& nodeDirectory) {
  const Call call(Toolkit());
  if (boardOpen) throw std::runtime_error("a board is open in this process already: the toolkit has one board's state");
  previousDirectory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previousDirectory < 0) throw HostError{errno, "."};
  if (chdir(nodeDirectory.c_str()) != 0) {
    const int error = errno;
    ReturnToPreviousDirectory();
    throw HostError{error, nodeDirectory};
  }
  try {
    KivReadSYSDAT2DAT();
    // The toolkit refuses a main directory whose 81 bytes hold no NUL ("Unable to open: SYSDAT1.DAT").
    std::memcpy(Node1sMainDirectory, SysDat2Data.Node1sMainDirectory, sizeof Node1sMainDirectory);
    KivInitialize();
  } catch (...) {
    CloseToolkit();
    ReturnToPreviousDirectory();
    throw;
  }
  boardOpen = true;
  return ++openBoard;
}

void Stop() {
  const Call call(Toolkit());
  if (!boardOpen) return;
  CloseToolkit();
  ReturnToPreviousDirectory();
  boardOpen = false;
}

// ---- Configuration records ----

struct ConfigurationFile {
  void (*read)(const char* directory);
  void (*write)(const char* directory);
  void (*change)(const char* directory, std::size_t offset, std::size_t length, const void* value, void* previous);
  void* buffer;
};

// By the name of the record type; DOORS.TMP alone is in a directory that the caller names.
const ConfigurationFile& ConfigurationFileOf(const std::string& record) {
  static const ConfigurationFile kNode = {
      [](const char*) { KivReadNODEDAT(); }, [](const char*) { KivWriteNODEDAT(); },
      [](const char*, std::size_t o, std::size_t l, const void* v, void* p) { KivChangeNODEDAT(o, l, v, p); },
      &NodeData};
  static const ConfigurationFile kSysDat1 = {
      [](const char*) { KivReadSYSDAT1DAT(); }, [](const char*) { KivWriteSYSDAT1DAT(); },
      [](const char*, std::size_t o, std::size_t l, const void* v, void* p) { KivChangeSYSDAT1DAT(o, l, v, p); },
      &SysDat1Data};
  static const ConfigurationFile kSysDat2 = {
      [](const char*) { KivReadSYSDAT2DAT(); }, [](const char*) { KivWriteSYSDAT2DAT(); },
      [](const char*, std::size_t o, std::size_t l, const void* v, void* p) { KivChangeSYSDAT2DAT(o, l, v, p); },
      &SysDat2Data};
  static const ConfigurationFile kDoorsTmp = {KivReadDOORSTMP, KivWriteDOORSTMP, KivChangeDOORSTMP, &DoorsTmpData};
  if (record == "NODEDATA") return kNode;
  if (record == "SYSDAT1DATA") return kSysDat1;
  if (record == "SYSDAT2DATA") return kSysDat2;
  if (record == "DOORSTMPDATA") return kDoorsTmp;
  throw py::value_error("no configuration record " + record);
}

constexpr std::size_t kConfigurationRecordLength = 256;

// Moves the record between its file and `buffer`, which the read fills and the write sends.
void TransferConfiguration(unsigned board, const std::string& record, const std::string& directory, const py::buffer& buffer,
                           bool write) {
  const ConfigurationFile& file = ConfigurationFileOf(record);
  const py::buffer_info bytes = RecordBuffer(buffer, kConfigurationRecordLength, !write);
  const Call call(Toolkit());
  RequireBoard(board);
  if (write) {
    std::memcpy(file.buffer, bytes.ptr, kConfigurationRecordLength);
    file.write(directory.c_str());
  } else {
    file.read(directory.c_str());
    std::memcpy(bytes.ptr, file.buffer, kConfigurationRecordLength);
  }
}

// Puts `value` at `offset` under the lock of the record, and copies the record as written into
// `into`; returns the bytes that the field held.
py::bytes ChangeConfiguration(unsigned board, const std::string& record, const std::string& directory, std::size_t offset,
                              const std::string& value, const py::buffer& into) {
  const ConfigurationFile& file = ConfigurationFileOf(record);
  const py::buffer_info target = RecordBuffer(into, kConfigurationRecordLength, true);
  std::string previous(value.size(), '\0');
  {
    const Call call(Toolkit());
    RequireBoard(board);
    file.change(directory.c_str(), offset, value.size(), value.data(), previous.data());
    std::memcpy(target.ptr, file.buffer, kConfigurationRecordLength);
  }
  return py::bytes(previous);
}

// ---- Numbered-record files ----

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

const NumberedFile& NumberedFileOf(const std::string& record) {
  static const NumberedFile kMConf = {[](int16_t) { KivOpenMCONFDAT(); }, KivReadMCONFDAT, KivWriteMCONFDAT,
                                      KivNumberInMCONFDAT, &MConfFile, &MConfData, sizeof(MCONFDATA), nullptr};
  static const NumberedFile kMPtr = {KivOpenMnnnnPTR,    KivReadMnnnnPTR, KivWriteMnnnnPTR,  KivNumberInMnnnnPTR,
                                     &MPtrFile,          &MPtrData,       sizeof(MPTRDATA), &openPtrConference};
  static const NumberedFile kMIdx = {KivOpenMnnnnIDX,    KivReadMnnnnIDX, KivWriteMnnnnIDX,  KivNumberInMnnnnIDX,
                                     &MIdxFile,          &MIdxData,       sizeof(MIDXDATA), &openIdxConference};
  static const NumberedFile kFArea = {[](int16_t) { KivOpenFAREADAT(); }, KivReadFAREADAT, KivWriteFAREADAT,
                                      KivNumberInFAREADAT, &FAreaFile, &FAreaData, sizeof(FAREADATA), nullptr};
  static const NumberedFile kUsers = {[](int16_t) { KivOpenUSERSDAT(); }, KivReadUSERSDAT, KivWriteUSERSDAT,
                                      KivNumberInUSERSDAT, &UsersFile, &UsersData, sizeof(USERSDATA), nullptr};
  if (record == "MCONFDATA") return kMConf;
  if (record == "MPTRDATA") return kMPtr;
  if (record == "MIDXDATA") return kMIdx;
  if (record == "FAREADATA") return kFArea;
  if (record == "USERSDATA") return kUsers;
  throw py::value_error("no numbered record " + record);
}

// A conference's pointer or index file is one at a time: the file of another conference is closed
// before this one's is opened. Other files the toolkit opens by itself when their handle is null.
void Select(const NumberedFile& file, int16_t conference) {
  if (file.conference == nullptr || (*file.handle != nullptr && *file.conference == conference)) return;
  if (*file.handle != nullptr) std::fclose(*file.handle);
  *file.handle = nullptr;
  file.conference->reset();
  file.open(conference);
  *file.conference = conference;
}

int16_t Count(unsigned board, const std::string& record, int16_t conference) {
  const NumberedFile& file = NumberedFileOf(record);
  const Call call(Toolkit());
  RequireBoard(board);
  Select(file, conference);
  return file.count();
}

// Moves record n between its file and `buffer`, which the read fills and the write sends.
void TransferNumbered(unsigned board, const std::string& record, int16_t conference, int16_t n, const py::buffer& buffer, bool write) {
  const NumberedFile& file = NumberedFileOf(record);
  const py::buffer_info bytes = RecordBuffer(buffer, file.size, !write);
  const Call call(Toolkit());
  RequireBoard(board);
  Select(file, conference);
  if (write) {
    std::memcpy(file.buffer, bytes.ptr, file.size);
    file.write(n);
  } else {
    file.read(n);
    std::memcpy(bytes.ptr, file.buffer, file.size);
  }
}

// ---- USERS.SUP: the conference part and the file-area part of one record, side by side ----

std::size_t ConferencePartLength() { return std::size_t(NumberOfMessageAreas) * sizeof(USERSSUPMESSAGE); }

// The record's two parts, side by side in `buffer`; SupplementalLength stays as start-up set it
// while the board is open.
void TransferSupplemental(unsigned board, int16_t n, const py::buffer& buffer, bool write) {
  const py::buffer_info bytes = RecordBuffer(buffer, std::size_t(SupplementalLength), !write);
  const Call call(Toolkit());
  RequireBoard(board);
  auto* record = static_cast<unsigned char*>(bytes.ptr);
  const std::array<std::pair<void*, std::size_t>, 2> parts = {
      {{UsersSupMessages, ConferencePartLength()}, {UsersSupFiles, std::size_t(SupplementalLength) - ConferencePartLength()}}};
  if (!write) KivReadUSERSSUP(n);
  for (const auto& [part, length] : parts) {
    if (part != nullptr) write ? std::memcpy(part, record, length) : std::memcpy(record, part, length);
    record += length;
  }
  if (write) KivWriteUSERSSUP(n);
}

// ---- Searches, counters, counts ----

int16_t SearchUsers(unsigned board, std::uint32_t key) {
  const Call call(Toolkit());
  RequireBoard(board);
  return KivSearchUSERSIDX(key);
}

// A message search in a conference's index; `next`: the first at or after the number.
int16_t SearchMessages(unsigned board, int16_t conference, std::int32_t number, bool next, const py::buffer& into) {
  const py::buffer_info target = RecordBuffer(into, sizeof(MIDXDATA), true);
  const Call call(Toolkit());
  RequireBoard(board);
  Select(NumberedFileOf("MIDXDATA"), conference);
  const int16_t found = next ? KivGetNextMnnnnIDX(number) : KivSearchMnnnnIDX(number);
  std::memcpy(target.ptr, &MIdxData, sizeof(MIDXDATA));
  return found;
}

void UpdateFromAndTo(unsigned board, std::uint32_t sender, std::uint32_t recipient, int16_t conference) {
  const Call call(Toolkit());
  RequireBoard(board);
  KivUpdateFromAndTo(sender, recipient, conference);
}

void AdjustWaitingMessages(unsigned board, std::uint32_t user, int16_t conference, int16_t change) {
  const Call call(Toolkit());
  RequireBoard(board);
  KivAdjustWaitingMessages(user, conference, change);
}

py::dict Counts(unsigned board) {
  std::array<int16_t, 5> counts;
  {
    const Call call(Toolkit());
    RequireBoard(board);
    counts = {NumberOfUsers, NumberOfMessageAreas, NumberOfFileAreas, SupplementalLength, IsShare};
  }
  py::dict named;
  const std::array names = {"users", "conferences", "file_areas", "supplemental_length", "is_share"};
  for (std::size_t i = 0; i < counts.size(); ++i) named[names[i]] = counts[i];
  return named;
}

// The user index entries in memory, in ascending order of key: (key, record number) pairs.
py::list UserIndex(unsigned board, bool aliases) {
  std::string entries;
  {
    const Call call(Toolkit());
    RequireBoard(board);
    const UserIndexEntry* index = aliases ? AliasIndex : UsersIndex;
    if (index != nullptr) entries.assign(reinterpret_cast<const char*>(index), std::size_t(NumberOfUsers) * sizeof *index);
  }
  py::list pairs;
  for (std::size_t at = 0; at < entries.size(); at += sizeof(UserIndexEntry)) {
    UserIndexEntry entry;
    std::memcpy(&entry, entries.data() + at, sizeof entry);
    pairs.append(py::make_tuple(entry.UserKey, entry.UserRecordNumber));
  }
  return pairs;
}

}  // namespace

void DefineBoard(py::module_& module) {
  module.def("layouts", Layouts, "Every record's size and fields: (name, offset, size, kind).");
  module.def("start", Start, "The toolkit's start-up from the node's directory; returns the board's number.");
  module.def("stop", Stop, "Closes the board's files and frees its heap blocks.");
  module.def("transfer_configuration", TransferConfiguration);
  module.def("change_configuration", ChangeConfiguration);
  module.def("count", Count);
  module.def("transfer_numbered", TransferNumbered);
  module.def("transfer_supplemental", TransferSupplemental);
  module.def("search_users", SearchUsers);
  module.def("search_messages", SearchMessages);
  module.def("update_from_and_to", UpdateFromAndTo);
  module.def("adjust_waiting_messages", AdjustWaitingMessages);
  module.def("counts", Counts);
  module.def("user_index", UserIndex);
}

}  // namespace core
