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

// A heap block of `count` entries, sized in full width: a user index of 32,767 entries is
// larger than 64 KB, and nothing here wraps.
template <typename Entry>
void AllocateEntries(Entry*& block, int16_t count) {
  block = static_cast<Entry*>(std::malloc(std::size_t(count) * sizeof(Entry)));
  if (block == nullptr) kiv::Fatal("Not enough memory!");
}

template <typename Entry>
void FreeEntries(Entry*& block) {
  std::free(block);
  block = nullptr;
}

// Reads the first NumberOfUsers entries of MWORK\<name> into `entries`, in one locked read;
// the file is created empty when it is missing, and then holds too few entries.
void LoadUserIndex(const char* name, UserIndexEntry* entries) {
  kiv::PathBuffer path;
  const kiv::Stream stream(kiv::ComposeMWorkPath(path, name) ? kiv::OpenOrCreate(path) : nullptr);
  if (stream == nullptr) kiv::Fatal("Unable to open: ", name);
  const uint16_t wanted = uint16_t(NumberOfUsers);
  if (fsread(entries, sizeof(UserIndexEntry), wanted, stream.get()) != wanted) {
    kiv::Fatal("Disk read error: ", name);
  }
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

}  // namespace

void KivInitialize(void) {
  KivCheckForShareExe();
  KivReadSYSDAT1DAT();

  KivOpenMCONFDAT();
  NumberOfMessageAreas = KivNumberInMCONFDAT();
  kiv::CloseAndClear(MConfFile);
  KivOpenFAREADAT();
  NumberOfFileAreas = KivNumberInFAREADAT();
  kiv::CloseAndClear(FAreaFile);

  const long supplementalLength =
      long(NumberOfMessageAreas) * long(sizeof(USERSSUPMESSAGE)) + long(NumberOfFileAreas) * long(sizeof(USERSSUPFILE));
  if (supplementalLength > INT16_MAX) kiv::Fatal("Too many conferences and file areas for USERS.SUP");
  SupplementalLength = int16_t(supplementalLength);
  if (NumberOfMessageAreas != 0) AllocateEntries(UsersSupMessages, NumberOfMessageAreas);
  if (NumberOfFileAreas != 0) AllocateEntries(UsersSupFiles, NumberOfFileAreas);

  KivOpenUSERSDAT();
  NumberOfUsers = KivNumberInUSERSDAT();
  if (NumberOfUsers != 0) {
    const bool aliases = SysDat1Data.AliasesEnabled != 0;
    AllocateEntries(UsersIndex, NumberOfUsers);
    if (aliases) AllocateEntries(AliasIndex, NumberOfUsers);
    LoadUserIndex("USERS.IDX", UsersIndex);
    if (aliases) LoadUserIndex("ALIAS.IDX", AliasIndex);
  }

  KivOpenUSERSSUP();
  std::atexit(ExitCleanup);
}
