// The index searches over any index contents, against a model of their rules.
//
// Messages: a conference's index file of any bytes (a partial last record included), or the
// same records sorted with no number twice. Every record that a search reads is seen through
// the lock of its 16 bytes: each lies within records 1 to the count, the reads are those of the
// bisection (at most as many as the count has binary digits) and of the scan after it (at most
// two more in a sorted index), the result is -1 or a record from 1 to the count that holds the
// number, and MIdxData and the stream's position are left as the rules say.
// Users: copies of USERS.IDX and ALIAS.IDX of any entries, in heap blocks of exactly their
// size, so that a probe outside them is seen; the result is -1 or the record number of an
// entry with the key, the one that the bisection meets first, and in indexes whose entries hold
// record numbers from 1 to NumberOfUsers it lies in that range.
//
// The input, as FuzzedDataProvider takes it: from its end, the choices and the queries; from
// its front, the index file's bytes, then the entries of the two user indexes.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "scratch.h"
#include "seams.h"

namespace {

constexpr long kRecord = sizeof(MIDXDATA);
constexpr int kQueries = 4;

[[noreturn]] void Fail(const char* what, long long query) {
  std::fprintf(stderr, "search_fuzz: %s (query %lld)\n", what, query);
  std::abort();
}

// ---- Messages ----

// The offsets of the records read since the last Clear, from the locks of fsread.
std::vector<long> recordReads;
dos::seam::LockFunction hostLock = nullptr;

int RecordingLock(int handle, long offset, long length, dos::LockHint hint) {
  if (length == kRecord) recordReads.push_back(offset);
  return hostLock(handle, offset, length, hint);
}

// What a search gives and reads by the rules: bisect from lo = 1, hi = count, reading each
// midpoint; the exact search returns the midpoint that holds the number; the search at or
// after it stops there instead and scans on from the last midpoint for the first record whose
// number is at least the one sought.
struct Expected {
  int16_t result = -1;
  std::vector<long> reads;  // offsets, in order
};

Expected ModelSearch(const std::vector<int32_t>& numbers, int32_t number, bool atOrAfter) {
  Expected expected;
  const int count = int(numbers.size());
  if (atOrAfter && count == 0) return expected;
  int lo = 1, hi = count, last = 0;
  bool found = false;
  while (hi >= lo && !found) {
    const int mid = lo + (hi - lo) / 2;
    expected.reads.push_back(long(mid - 1) * kRecord);
    const int32_t at = numbers[std::size_t(mid - 1)];
    if (number >= at) lo = mid + 1; else hi = mid - 1;
    found = number == at;
    last = mid;
  }
  if (!atOrAfter) {
    if (found) expected.result = int16_t(last);
    return expected;
  }
  for (int p = last; p <= count; ++p) {
    expected.reads.push_back(long(p - 1) * kRecord);
    if (numbers[std::size_t(p - 1)] >= number) {
      expected.result = int16_t(p);
      break;
    }
  }
  return expected;
}

struct IndexFile {
  std::string bytes;
  std::vector<int32_t> numbers;  // of the whole records, at most 32,767
};

IndexFile MakeIndexFile(std::string bytes, bool sorted) {
  const std::size_t records = std::min<std::size_t>(bytes.size() / kRecord, 32767);
  std::vector<std::string> all;
  for (std::size_t r = 0; r < records; ++r) all.push_back(bytes.substr(r * kRecord, kRecord));
  auto number = [](const std::string& record) {
    int32_t n;
    std::memcpy(&n, record.data() + offsetof(MIDXDATA, MessageNumber), sizeof n);
    return n;
  };
  if (sorted) {  // ascending with no number twice, as the board keeps them
    std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
    all.erase(std::unique(all.begin(), all.end(), [&](const auto& a, const auto& b) { return number(a) == number(b); }),
              all.end());
    bytes.clear();
    for (const std::string& record : all) bytes += record;
  }
  IndexFile file{bytes, {}};
  for (std::size_t r = 0; r < std::min(all.size(), records); ++r) file.numbers.push_back(number(all[r]));
  return file;
}

int32_t Query(FuzzedDataProvider& input, const std::vector<int32_t>& numbers) {
  const uint8_t how = input.ConsumeIntegral<uint8_t>();
  const int32_t raw = input.ConsumeIntegral<int32_t>();
  if (how % 4 == 0 || numbers.empty()) return raw;
  // Near a number of the file: one below it, itself or one above it.
  const int32_t near = numbers[uint32_t(raw) % numbers.size()];
  return int32_t(uint32_t(near) + uint32_t(how % 4) - 2u);
}

void CheckMessageSearch(const IndexFile& file, int32_t number, bool atOrAfter, bool sorted) {
  const MIDXDATA sentinel = [] {
    MIDXDATA record;
    std::memset(&record, 0x5A, sizeof record);
    return record;
  }();
  MIdxData = sentinel;
  recordReads.clear();
  const int16_t result = atOrAfter ? KivGetNextMnnnnIDX(number) : KivSearchMnnnnIDX(number);
  const Expected expected = ModelSearch(file.numbers, number, atOrAfter);
  const int count = int(file.numbers.size());

  for (const long offset : recordReads) {
    if (offset < 0 || offset % kRecord != 0 || offset / kRecord >= count) Fail("a read outside the records", number);
  }
  const std::size_t bisection = std::size_t(std::bit_width(unsigned(count)));
  if (recordReads.size() > bisection + (atOrAfter ? std::size_t(count) : 0)) Fail("more reads than the bound", number);
  if (sorted && recordReads.size() > bisection + 2) Fail("more reads than the bound of a sorted index", number);
  if (result != -1 && (result < 1 || result > count || file.numbers[std::size_t(result - 1)] < number)) {
    Fail("a result outside the records or below the number", number);
  }
  if (!atOrAfter && result != -1 && file.numbers[std::size_t(result - 1)] != number) Fail("a wrong record", number);
  if (sorted && atOrAfter) {
    const auto first = std::lower_bound(file.numbers.begin(), file.numbers.end(), number);
    const int16_t lowest = first == file.numbers.end() ? -1 : int16_t(first - file.numbers.begin() + 1);
    if (result != lowest) Fail("not the lowest record at or after the number", number);
  }
  if (result != expected.result || recordReads != expected.reads) Fail("not the model's result or reads", number);

  // MIdxData: the record found, else the last one read (the exact search) or the file's last
  // (the other); unchanged when nothing was read.
  if (expected.reads.empty()) {
    if (std::memcmp(&MIdxData, &sentinel, sizeof sentinel) != 0) Fail("MIdxData changed with nothing read", number);
  } else {
    const long held = result != -1 ? long(result - 1) * kRecord : atOrAfter ? long(count - 1) * kRecord
                                                                            : expected.reads.back();
    if (std::memcmp(&MIdxData, file.bytes.data() + held, kRecord) != 0) Fail("MIdxData holds another record", number);
  }
  if (!atOrAfter) {
    const long end = expected.reads.empty() ? long(file.bytes.size()) : expected.reads.back() + kRecord;
    if (std::ftell(MIdxFile) != end) Fail("the stream is not after the last record read", number);
  }
}

void CheckMessageSearches(FuzzedDataProvider& input, const IndexFile& file, bool sorted) {
  const std::filesystem::path path = kivfuzz::ScratchDirectory() / "BOARD" / "MWORK" / "M0001.IDX";
  kivfuzz::WriteFile(path, file.bytes);
  KivOpenMnnnnIDX(1);
  for (int q = 0; q < kQueries; ++q) {
    const int32_t number = Query(input, file.numbers);
    CheckMessageSearch(file, number, false, sorted);
    CheckMessageSearch(file, number, true, sorted);
  }
  std::fclose(MIdxFile);
  MIdxFile = nullptr;
}

// ---- Users ----

struct UserIndex {
  std::vector<UserIndexEntry> entries;
  UserIndexEntry* copy = nullptr;  // a heap block of exactly the entries
};

UserIndex MakeUserIndex(const std::string& bytes, int16_t users, bool inRange) {
  UserIndex index;
  if (users == 0) return index;
  index.entries.resize(std::size_t(users));
  const std::size_t length = index.entries.size() * sizeof(UserIndexEntry);
  std::memcpy(index.entries.data(), bytes.data(), std::min(bytes.size(), length));
  for (UserIndexEntry& entry : index.entries) {
    if (inRange) entry.UserRecordNumber = int16_t(1 + uint16_t(entry.UserRecordNumber) % uint16_t(users));
  }
  index.copy = static_cast<UserIndexEntry*>(std::malloc(length));
  std::memcpy(index.copy, index.entries.data(), length);
  return index;
}

// The entry that the bisection meets first with the key, by the rules.
std::optional<int16_t> ModelUserSearch(const std::vector<UserIndexEntry>& entries, uint32_t key) {
  int lo = 1, hi = int(entries.size());
  while (hi >= lo) {
    const int mid = lo + (hi - lo) / 2;
    const UserIndexEntry& entry = entries[std::size_t(mid - 1)];
    if (entry.UserKey <= key) lo = mid + 1; else hi = mid - 1;
    if (entry.UserKey == key) return entry.UserRecordNumber;
  }
  return std::nullopt;
}

void CheckUserSearches(FuzzedDataProvider& input, const std::string& bytes) {
  const uint8_t choices = input.ConsumeIntegral<uint8_t>();
  const bool aliases = choices & 1, inRange = choices & 2;
  const int16_t users = int16_t(std::min<std::size_t>(bytes.size() / (2 * sizeof(UserIndexEntry)), 32767));
  const UserIndex usersIndex = MakeUserIndex(bytes, users, inRange);
  const UserIndex aliasIndex = MakeUserIndex(bytes.substr(bytes.size() / 2), users, inRange);
  NumberOfUsers = users;
  UsersIndex = usersIndex.copy;
  AliasIndex = aliases ? aliasIndex.copy : nullptr;  // loaded only when aliases are enabled
  SysDat1Data.AliasesEnabled = aliases ? int16_t(choices >> 2 | 1) : 0;

  for (int q = 0; q < kQueries; ++q) {
    const uint8_t how = input.ConsumeIntegral<uint8_t>();
    uint32_t key = input.ConsumeIntegral<uint32_t>();
    const std::vector<UserIndexEntry>& pick = how & 1 ? aliasIndex.entries : usersIndex.entries;
    if (how & 2 && !pick.empty()) key = pick[key % pick.size()].UserKey + uint32_t(how >> 2) % 3 - 1;
    std::optional<int16_t> expected = ModelUserSearch(usersIndex.entries, key);
    if ((!expected || *expected == -1) && aliases) expected = ModelUserSearch(aliasIndex.entries, key);
    const int16_t result = KivSearchUSERSIDX(key);
    if (result != expected.value_or(-1)) Fail("not the entry that the bisection meets first", key);
    if (inRange && result != -1 && (result < 1 || result > users)) Fail("a user record out of range", key);
  }
  std::free(usersIndex.copy);
  std::free(aliasIndex.copy);
  NumberOfUsers = 0;
  UsersIndex = AliasIndex = nullptr;
  SysDat1Data.AliasesEnabled = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path main = kivfuzz::ScratchDirectory() / "BOARD";
  std::filesystem::create_directories(main / "MWORK");
  std::snprintf(Node1sMainDirectory, sizeof Node1sMainDirectory, "%s", main.c_str());
  IsShare = 1;  // every record read under a lock of its bytes, which shows it
  hostLock = dos::seam::ReplaceLock(RecordingLock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool sorted = input.ConsumeBool();
  const std::string fileBytes = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, size));
  const IndexFile file = MakeIndexFile(fileBytes, sorted);
  CheckMessageSearches(input, file, sorted);
  CheckUserSearches(input, input.ConsumeRemainingBytesAsString());
  return 0;
}
