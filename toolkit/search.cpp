// Binary searches: users by key in the in-memory copies of USERS.IDX and ALIAS.IDX, messages by
// number in the index file of a conference, one record read per probe.
//
// Bounds and midpoints are kept in full-width integers: lo + hi of an index of 32,767 records
// does not fit in 16 bits, and every midpoint stays between lo and hi.
#include <cstdint>
#include <cstdio>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "internal.h"

namespace {

// UserRecordNumber of the entry with `key` among the first NumberOfUsers entries, or -1.
// Keys are compared as unsigned 32-bit numbers, the order of the index files.
int16_t SearchUserIndex(const UserIndexEntry* entries, uint32_t key) {
  if (entries == nullptr) return -1;
  const kiv::Bisection bisection = kiv::Bisect(key, NumberOfUsers, [&](int record, uint32_t* there) {
    *there = entries[record - 1].UserKey;
    return true;
  });
  return bisection.found ? entries[bisection.last - 1].UserRecordNumber : int16_t(-1);
}

// The message number of index record n, read into MIdxData (message numbers are signed and
// compared as such); false, with the failure, when it cannot be read.
auto MessageNumbers(kiv::Failure* failure) {
  return [failure](int record, int32_t* there) {
    *failure = kiv::ReadMnnnnIDX(int16_t(record));
    *there = MIdxData.MessageNumber;
    return !*failure;
  };
}

kiv::Failure SearchMessage(int32_t number, int16_t* record) {
  // The count of the file (at most 32,767, the records that 16-bit numbers reach), with the
  // stream left at the end of the file when no record is read.
  int16_t count = 0;
  if (const kiv::Failure failure = kiv::CountMnnnnIDX(&count)) return failure;
  fsseek(MIdxFile, 0, SEEK_END);
  kiv::Failure failure;
  const kiv::Bisection bisection = kiv::Bisect(number, count, MessageNumbers(&failure));
  *record = bisection.found ? int16_t(bisection.last) : int16_t(-1);
  return failure;
}

kiv::Failure NextMessage(int32_t number, int16_t* record) {
  int16_t count = 0;
  if (const kiv::Failure failure = kiv::CountMnnnnIDX(&count)) return failure;
  if (count == 0) return {};
  // The first record at or after `number` lies at the bisection's last record or just after it;
  // the scan starts on that record and reads it again.
  kiv::Failure failure;
  const kiv::Bisection bisection = kiv::Bisect(number, count, MessageNumbers(&failure));
  if (!bisection.read) return failure;
  const int first = kiv::FirstAtLeast(number, bisection.last, count, MessageNumbers(&failure));
  if (first > 0) *record = int16_t(first);
  return failure;
}

}  // namespace

namespace kiv {

int16_t FindUser(uint32_t key) {
  const int16_t record = SearchUserIndex(UsersIndex, key);
  if (record != -1 || SysDat1Data.AliasesEnabled == 0) return record;
  return SearchUserIndex(AliasIndex, key);
}

}  // namespace kiv

int16_t KivSearchUSERSIDX(uint32_t key) {
  int16_t record = -1;
  kiv::Run([&] {
    record = kiv::FindUser(key);
    return kiv::Failure{};
  });
  return record;
}

int16_t KivSearchMnnnnIDX(int32_t number) {
  int16_t record = -1;
  kiv::Run([&] { return SearchMessage(number, &record); });
  return record;
}

int16_t KivGetNextMnnnnIDX(int32_t number) {
  int16_t record = -1;
  kiv::Run([&] { return NextMessage(number, &record); });
  return record;
}
