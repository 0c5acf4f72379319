// Start-up of the toolkit and its exit handler.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "internal.h"

namespace {

using kiv::Failure;
using kiv::StartUpFile;

constexpr Failure kNoMemory = {"Not enough memory!"};

// A heap block of `count` entries, sized in full width: a user index of 32,767 entries is
// larger than 64 KB, and nothing here wraps.
template <typename Entry>
Failure AllocateEntries(Entry*& block, int16_t count) {
  block = static_cast<Entry*>(std::malloc(std::size_t(count) * sizeof(Entry)));
  return block == nullptr ? kNoMemory : Failure{};
}

template <typename Entry>
void FreeEntries(Entry*& block) {
  std::free(block);
  block = nullptr;
}

// Reads the first NumberOfUsers entries of MWORK\<name> into `entries`, in one locked read;
// the file is created empty when it is missing, and then holds too few entries. The index is
// closed before a failure is given back.
Failure LoadUserIndex(const char* name, UserIndexEntry* entries) {
  kiv::PathBuffer path;
  if (!kiv::ComposeMWorkPath(path, name)) return kiv::PathUnfit(name);
  const kiv::Stream stream(kiv::OpenOrCreate(path));
  if (stream == nullptr) return kiv::OpenRefused(name);
  const uint16_t wanted = uint16_t(NumberOfUsers);
  if (fsread(entries, sizeof(UserIndexEntry), wanted, stream.get()) != wanted) {
    return kiv::WithHostCause(kiv::TransferFailed(kiv::Direction::kRead, name), stream.get());
  }
  return {};
}

// Streams are not closed here: a handle that is not null may have been closed by its caller
// already (a caller closes one conference's file before it opens the next), and a stream is
// never closed twice. Flushing every stream is all that closing would add before the process
// ends, and the end of the process closes the descriptors, which releases their locks and
// sharing marks.
void ExitCleanup() {
  std::fflush(nullptr);
  FreeEntries(UsersSupMessages);
  FreeEntries(UsersSupFiles);
  FreeEntries(UsersIndex);
  FreeEntries(AliasIndex);
}

// What start-up takes, given back after a failure: the toolkit is then as the program found it,
// and KivInitialize may run again. Start-up alone has opened these handles since it began.
void UndoStartUp() {
  for (std::FILE** handle : {&MConfFile, &FAreaFile, &UsersFile, &UsersSupFile}) kiv::CloseAndClear(*handle);
  ExitCleanup();
  NumberOfMessageAreas = NumberOfFileAreas = NumberOfUsers = SupplementalLength = 0;
}

Failure CountAreas() {
  if (const Failure failure = kiv::OpenForStartUp(StartUpFile::kMConf, &NumberOfMessageAreas)) return failure;
  kiv::CloseAndClear(MConfFile);
  if (const Failure failure = kiv::OpenForStartUp(StartUpFile::kFArea, &NumberOfFileAreas)) return failure;
  kiv::CloseAndClear(FAreaFile);
  const long supplementalLength =
      long(NumberOfMessageAreas) * long(sizeof(USERSSUPMESSAGE)) + long(NumberOfFileAreas) * long(sizeof(USERSSUPFILE));
  if (supplementalLength > INT16_MAX) return {"Too many conferences and file areas for USERS.SUP"};
  SupplementalLength = int16_t(supplementalLength);
  if (NumberOfMessageAreas != 0) {
    if (const Failure failure = AllocateEntries(UsersSupMessages, NumberOfMessageAreas)) return failure;
  }
  if (NumberOfFileAreas != 0) return AllocateEntries(UsersSupFiles, NumberOfFileAreas);
  return {};
}

Failure LoadUsers() {
  if (const Failure failure = kiv::OpenForStartUp(StartUpFile::kUsers, &NumberOfUsers)) return failure;
  if (NumberOfUsers == 0) return {};
  const bool aliases = SysDat1Data.AliasesEnabled != 0;
  if (const Failure failure = AllocateEntries(UsersIndex, NumberOfUsers)) return failure;
  if (aliases) {
    if (const Failure failure = AllocateEntries(AliasIndex, NumberOfUsers)) return failure;
  }
  if (const Failure failure = LoadUserIndex("USERS.IDX", UsersIndex)) return failure;
  return aliases ? LoadUserIndex("ALIAS.IDX", AliasIndex) : Failure{};
}

Failure StartUp() {
  KivCheckForShareExe();
  Failure failure = kiv::ReadSYSDAT1DAT();
  if (!failure) failure = CountAreas();
  if (!failure) failure = LoadUsers();
  if (!failure) failure = kiv::OpenForStartUp(StartUpFile::kUsersSup, nullptr);
  if (failure) UndoStartUp();
  return failure;
}

}  // namespace

void KivInitialize(void) {
  kiv::Run(StartUp);
  [[maybe_unused]] static const bool registered = std::atexit(ExitCleanup) == 0;  // once, however often it runs
}
