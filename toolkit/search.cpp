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
  int lo = 1;
  int hi = NumberOfUsers;
  while (hi >= lo) {
    const int mid = (lo + hi) / 2;
    const UserIndexEntry& entry = entries[mid - 1];
    if (entry.UserKey <= key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
    if (entry.UserKey == key) return entry.UserRecordNumber;
  }
  return -1;
}

// Where a bisection of records 1 to count for a number ended.
struct Bisection {
  bool found;  // the last record read holds the number
  int last;    // the last record read, its last midpoint; 0 when none was read
  kiv::Failure failure;  // a record that could not be read, which ends the bisection
};

// Bisects records 1 to count for `number`, reading each midpoint into MIdxData (message numbers
// are signed and compared as such), and stops on the first record that holds it.
Bisection Bisect(int32_t number, int count) {
  int lo = 1;
  int hi = count;
  Bisection bisection = {false, 0, {}};
  while (hi >= lo && !bisection.found) {
    const int mid = (lo + hi) / 2;
    bisection.failure = kiv::ReadMnnnnIDX(int16_t(mid));
    if (bisection.failure) return bisection;
    const int32_t found = MIdxData.MessageNumber;
    if (number >= found) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
    bisection = {number == found, mid, {}};
  }
  return bisection;
}

kiv::Failure SearchMessage(int32_t number, int16_t* record) {
  // The count of the file (at most 32,767, the records that 16-bit numbers reach), with the
  // stream left at the end of the file when no record is read.
  int16_t count = 0;
  if (const kiv::Failure failure = kiv::CountMnnnnIDX(&count)) return failure;
  fsseek(MIdxFile, 0, SEEK_END);
  const Bisection bisection = Bisect(number, count);
  *record = bisection.found ? int16_t(bisection.last) : int16_t(-1);
  return bisection.failure;
}

kiv::Failure NextMessage(int32_t number, int16_t* record) {
  int16_t count = 0;
  if (const kiv::Failure failure = kiv::CountMnnnnIDX(&count)) return failure;
  if (count == 0) return {};
  // The first record at or after `number` lies at the bisection's last record or just after it;
  // the scan starts on that record and reads it again.
  const Bisection bisection = Bisect(number, count);
  if (bisection.failure) return bisection.failure;
  for (int p = bisection.last; p <= count; ++p) {
    if (const kiv::Failure failure = kiv::ReadMnnnnIDX(int16_t(p))) return failure;
    if (MIdxData.MessageNumber >= number) {
      *record = int16_t(p);
      return {};
    }
  }
  return {};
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
