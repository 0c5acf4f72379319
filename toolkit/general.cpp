// The toolkit's globals, its fatal-error routine, the library's version, and what its files share:
// paths and the streams of the data files.
#include <kiv/general.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <kiv/sfiles.h>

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
constexpr std::size_t kMessageSize = 128;  // a fixed message: a prefix and a file's name

[[noreturn]] void DefaultErrorRoutine(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  if (char* message = static_cast<char*>(std::malloc(kMessageBufferSize))) {
    std::vsnprintf(message, kMessageBufferSize, format, arguments);
    std::fputs(message, stdout);
    std::fflush(stdout);  // the message first, then its cause
    kiv::PrintCauseOf(message, stderr);
    std::free(message);
  } else {
    // No heap left (most likely right after "Not enough memory!"): print without a buffer.
    std::vprintf(format, arguments);
  }
  va_end(arguments);
  std::exit(1);
}

// The thread inside the record functions (ThreadClaim), or none.
std::atomic<std::thread::id> toolkitOwner{};

#ifndef _WIN32
// A forked child has only the thread that forked: a claim of any other is of a thread that does
// not exist there, and would refuse the child's every call.
[[maybe_unused]] const bool forksWatched =
    pthread_atfork(nullptr, nullptr, [] { toolkitOwner.store(std::thread::id()); }) == 0;
#endif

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

void Fatal(const Failure& failure) {
  char message[kMessageSize];
  std::snprintf(message, sizeof message, "%s%s", failure.prefix, failure.name);
  if (failure.refusedOpen) KeepCauseOfRefusedOpen(message);
  if (failure.transfer) KeepCauseOfFailedTransfer(message, failure.name, failure.error);
  // The routine takes its message as a format: a '%' of the text reaches it doubled.
  char format[2 * kMessageSize];
  std::size_t length = 0;
  for (const char* c = message; *c != '\0' && length + 2 < sizeof format; ++c) {
    if (*c == '%') format[length++] = '%';
    format[length++] = *c;
  }
  format[length] = '\0';
  // A routine of the program's own finds a transfer's cause in errno, 0 when none is known (a
  // file that ended short), never a number left by an earlier call.
  if (failure.transfer) errno = failure.error;
  KivErrorRoutine(format);
  std::exit(1);  // a routine of the program's own that returns after all still ends it
}

// A second thread is refused, never made to wait: the first may be waiting a minute for another
// node, and a program that calls from two threads at once has a fault to be told of. The thread
// that holds the claim already takes it afresh: only a longjmp out of a routine called inside
// (the wait routine's) can have skipped its release, and its calls go on as one thread's.
ThreadClaim::ThreadClaim() {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id owner;
  claimed_ = toolkitOwner.compare_exchange_strong(owner, self, std::memory_order_acquire) || owner == self;
}

ThreadClaim::~ThreadClaim() {
  if (claimed_) toolkitOwner.store(std::thread::id(), std::memory_order_release);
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

bool ComposeMWorkPath(PathBuffer& path, const char* fileName) {
  const char* directory = MainDirectory();
  return directory != nullptr && FormatPath(path, "%s\\MWORK\\%s", directory, fileName);
}

std::FILE* OpenOrCreate(const char* path, const sfiles::WaitPolicy& wait) {
  // The file is created only where none is: when two nodes find it missing at once, the one
  // that creates it second opens the first one's file instead of emptying it.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    if (std::FILE* stream = sfiles::OpenWithRetries(path, "r+b", KIV_SH_DENYNO, wait)) return stream;
    if (errno != ENOENT) return nullptr;
    if (std::FILE* stream = sfiles::OpenWithRetries(path, "w+bx", KIV_SH_DENYNO, wait)) return stream;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

void CloseAndClear(std::FILE*& handle) {
  if (handle != nullptr) std::fclose(handle);
  handle = nullptr;
}

}  // namespace kiv
