// The toolkit's globals, its fatal-error routine and the library's version.
#include <kiv/general.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

static_assert(std::endian::native == std::endian::little, "the board's records are little-endian");
static_assert(sizeof(MCONFDATA) == 256);
static_assert(sizeof(MPTRDATA) == 239);
static_assert(sizeof(MIDXDATA) == 16 && offsetof(MIDXDATA, MessageNumber) == 8);
static_assert(sizeof(FAREADATA) == 1280);
static_assert(sizeof(USERSDATA) == 256 && offsetof(USERSDATA, MessagesPosted) == 181);
static_assert(sizeof(UserIndexEntry) == 6 && offsetof(UserIndexEntry, UserRecordNumber) == 4);
static_assert(sizeof(USERSSUPMESSAGE) == 10 && offsetof(USERSSUPMESSAGE, WaitingMessages) == 8);
static_assert(sizeof(USERSSUPFILE) == 2);

namespace {

constexpr std::size_t kMessageBufferSize = 1024;

[[noreturn]] void DefaultErrorRoutine(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  if (char* message = static_cast<char*>(std::malloc(kMessageBufferSize))) {
    std::vsnprintf(message, kMessageBufferSize, format, arguments);
    std::fputs(message, stdout);
    std::free(message);
  } else {
    // No heap left (most likely right after "Not enough memory!"): print without a buffer.
    std::vprintf(format, arguments);
  }
  va_end(arguments);
  std::exit(1);
}

}  // namespace

void (*KivErrorRoutine)(const char* format, ...) = DefaultErrorRoutine;

USERSSUPMESSAGE* UsersSupMessages = nullptr;
USERSSUPFILE* UsersSupFiles = nullptr;
UserIndexEntry* UsersIndex = nullptr;
UserIndexEntry* AliasIndex = nullptr;

int16_t NumberOfMessageAreas = 0;
int16_t NumberOfFileAreas = 0;
int16_t NumberOfUsers = 0;
int16_t SupplementalLength = 0;

FILE *MConfFile = nullptr, *MPtrFile = nullptr, *MIdxFile = nullptr, *MTxtFile = nullptr,
     *FAreaFile = nullptr, *UsersFile = nullptr, *UsersSupFile = nullptr;

SYSDAT1DATA SysDat1Data;
SYSDAT2DATA SysDat2Data;
NODEDATA NodeData;
DOORSTMPDATA DoorsTmpData;
MCONFDATA MConfData;
MPTRDATA MPtrData;
MIDXDATA MIdxData;
FAREADATA FAreaData;
USERSDATA UsersData;

char Node1sMainDirectory[81];

const char* KivGetVersion(void) { return KIV_VERSION; }

namespace kiv {

void Fatal(const char* prefix, const char* name) {
  char message[128];
  std::snprintf(message, sizeof message, "%s%s", prefix, name);
  KivErrorRoutine(message);
  std::exit(1);  // a routine of the program's own that returns after all still ends it
}

bool FormatPath(PathBuffer& path, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(path, kPathSize, format, arguments);
  va_end(arguments);
  return length >= 0 && std::size_t(length) < kPathSize;
}

const char* MainDirectory() {
  return std::memchr(Node1sMainDirectory, '\0', sizeof Node1sMainDirectory) ? Node1sMainDirectory : nullptr;
}

TransferOutcome ClassifyTransfer(std::uint16_t moved, std::uint16_t wanted, std::FILE* stream) {
  if (moved == wanted) return TransferOutcome::kDone;
  if (!std::ferror(stream) && !std::feof(stream) && errno == EACCES) return TransferOutcome::kLockHeld;
  return TransferOutcome::kFailed;
}

}  // namespace kiv
