// Index searches: users in the in-memory copies of the user indexes, messages in the index file
// of a conference, with the records that each message search reads traced through its locks.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using kivtest::ScopedLockRecorder;
using kivtest::TempDir;

// ---- Users ----

// In-memory copies of USERS.IDX and ALIAS.IDX, as start-up leaves them. The entry k (from 0)
// of USERS.IDX leads to record 101 + k and that of ALIAS.IDX to record 201 + k, so that a
// result tells which index and which entry gave it.
class UserSearchTest : public ::testing::Test {
 protected:
  // The toolkit's pointers lead into the vectors of this fixture, so both are set anew on each
  // call. NumberOfUsers is the one count given for both indexes; the cases with aliases therefore
  // have as many of them as users.
  void Load(const std::vector<uint32_t>& users, const std::vector<uint32_t>& aliases, bool aliasesEnabled) {
    usersIndex = Entries(users, 101);
    aliasIndex = Entries(aliases, 201);
    NumberOfUsers = int16_t(users.size());
    // An index without entries is given as a null pointer, as if no copy had been loaded, because
    // data() of an empty vector need not be null.
    UsersIndex = users.empty() ? nullptr : usersIndex.data();
    AliasIndex = aliases.empty() ? nullptr : aliasIndex.data();
    SysDat1Data.AliasesEnabled = aliasesEnabled ? 1 : 0;
  }
  void TearDown() override { kivtest::ResetToolkit(); }
  static std::vector<UserIndexEntry> Entries(const std::vector<uint32_t>& keys, int firstRecord) {
    std::vector<UserIndexEntry> entries;
    // The size before the push is the entry's position, so keys 10, 20 and 30 with 101 become
    // records 101, 102 and 103.
    for (uint32_t key : keys) entries.push_back({key, int16_t(firstRecord + int(entries.size()))});
    return entries;
  }
  std::vector<UserIndexEntry> usersIndex, aliasIndex;
};

TEST_F(UserSearchTest, KeyGivesTheRecordNumberOfTheEntryThatTheBisectionMeets) {
  const std::vector<uint32_t> tens = {10, 20, 30};
  const std::vector<uint32_t> none;
  // A record of -1 means that the key was not found. The keys from 7FFFFFFFh to 80000000h need an
  // unsigned comparison: as signed numbers the upper two would be negative and the index would
  // seem out of order. With 5/5/5 the middle entry is met first, which gives 102 rather than the
  // first of the equals.
  const struct {
    const char* what;
    std::vector<uint32_t> users, aliases;
    bool aliasesEnabled;
    uint32_t key;
    int16_t record;
  } cases[] = {
      {"10/20/30, 10", tens, none, false, 10, 101},
      {"10/20/30, 20", tens, none, false, 20, 102},
      {"10/20/30, 30", tens, none, false, 30, 103},
      {"10/20/30, 5", tens, none, false, 5, -1},
      {"10/20/30, 25", tens, none, false, 25, -1},
      {"10/20/30, 31", tens, none, false, 31, -1},
      {"5/5/5: the middle entry, met first", {5, 5, 5}, none, false, 5, 102},
      {"no users", none, none, true, 0, -1},
      {"unsigned: 7FFFFFFFh", {1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}, none, false, 0x7FFFFFFF, 102},
      {"unsigned: 80000000h after 7FFFFFFFh", {1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}, none, false, 0x80000000,
       103},
      {"unsigned: FFFFFFFFh last", {1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}, none, false, 0xFFFFFFFF, 104},
      {"only in ALIAS.IDX, aliases on", tens, {15, 25, 35}, true, 25, 202},
      {"only in ALIAS.IDX, aliases off", tens, {15, 25, 35}, false, 25, -1},
      {"aliases on but no alias copy loaded", tens, none, true, 25, -1},
      {"in both: USERS.IDX wins", tens, {20, 40, 60}, true, 20, 102},
      {"in neither", tens, {15, 25, 35}, true, 40, -1},
      {"one entry, its key", {42}, none, false, 42, 101},
      {"one entry, a lower key", {42}, none, false, 41, -1},
      {"one entry, a higher key", {42}, none, false, 43, -1},
  };
  for (const auto& c : cases) {
    Load(c.users, c.aliases, c.aliasesEnabled);
    EXPECT_EQ(KivSearchUSERSIDX(c.key), c.record) << c.what;
  }
}

TEST_F(UserSearchTest, IndexOf32767EntriesIsSearchedToItsEnds) {
  // Entry k holds 2k, so an even key is found at half its value and an odd one is missing. The
  // count is the largest int16_t, and the sum of two positions near the end no longer fits in 16
  // bits.
  for (int k = 1; k <= 32767; ++k) usersIndex.push_back({uint32_t(2 * k), int16_t(k)});
  NumberOfUsers = 32767;
  // Taken after the last push_back, since a vector that grows moves its entries and would leave
  // the pointer stale.
  UsersIndex = usersIndex.data();
  const struct {
    uint32_t key;
    int16_t record;
  } cases[] = {{2, 1}, {32768, 16384}, {65534, 32767}, {65535, -1}, {65536, -1}, {3, -1}, {0, -1}};
  for (const auto& c : cases) EXPECT_EQ(KivSearchUSERSIDX(c.key), c.record) << c.key;
}

// ---- Messages ----

// The index file of conference 7, holding the given numbers in records 1, 2, ...; byte 0 of
// each record holds its record number, so that the record in MIdxData shows.
class MessageSearchTest : public kivtest::MainDirectoryTest {
 protected:
  // Writes the file (none at all when `numbers` is empty and `partial` is 0) and opens it.
  void Open(const std::vector<int32_t>& numbers, std::size_t partial = 0) {
    const std::string path = MWork("M0007.IDX");
    if (MIdxFile != nullptr) std::fclose(MIdxFile);  // before the file goes: Windows removes no open file
    MIdxFile = nullptr;
    fs::remove(path);
    if (!numbers.empty() || partial != 0) {
      std::string bytes;
      for (std::size_t k = 0; k < numbers.size(); ++k) {
        MIDXDATA record;
        std::memset(&record, 0, sizeof record);
        record.Reserved1[0] = static_cast<unsigned char>(k + 1);
        record.MessageNumber = numbers[k];
        bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
      }
      kivtest::WriteFile(path, bytes + std::string(partial, 'p'));
    }
    KivOpenMnnnnIDX(7);
  }
  // The records that a search read, in order, seen through the lock of each read.
  static ScopedLockRecorder::Describe RecordNumbers() {
    return [](int, long offset, long length) { return std::to_string(offset / length + 1); };
  }
  kivtest::ScopedThrowingErrorRoutine throwing;  // a read of a record that is not there fails the test
};

// kExact looks for the number itself, kNext also accepts the nearest higher one.
enum class Search { kExact, kNext };

int16_t SearchFor(Search search, int32_t number) {
  return search == Search::kExact ? KivSearchMnnnnIDX(number) : KivGetNextMnnnnIDX(number);
}

TEST_F(MessageSearchTest, ProbesTheMidpointsAndLeavesTheLastRecordReadInMIdxData) {
  using enum Search;
  // The numbers are signed here, unlike the users' keys, so -5 and -1 come before 0.
  const std::vector<int32_t> tens = {10, 20, 30}, fives = {5, 5, 5}, signs = {-5, -1, 0, 7}, one = {42};
  const struct {
    std::vector<int32_t> numbers;
    Search search;
    int32_t number;
    int16_t result;
    // The next-search bisects first and then goes forward from the last record probed, reading
    // that one again. For 15 among 10, 20 and 30 it probes 2 and 1, reads 1 again, finds 10 too
    // low and ends at 2.
    std::vector<std::string> reads;  // the records read, in order
    int held;                        // the record in MIdxData afterwards; 0: as it was
  } cases[] = {
      {tens, kExact, 20, 2, {"2"}, 2},
      {tens, kExact, 10, 1, {"2", "1"}, 1},
      {tens, kExact, 30, 3, {"2", "3"}, 3},
      {tens, kExact, 25, -1, {"2", "3"}, 3},
      {tens, kExact, 15, -1, {"2", "1"}, 1},
      {tens, kExact, 5, -1, {"2", "1"}, 1},
      {tens, kExact, 31, -1, {"2", "3"}, 3},
      {tens, kNext, 5, 1, {"2", "1", "1"}, 1},
      {tens, kNext, 10, 1, {"2", "1", "1"}, 1},
      {tens, kNext, 15, 2, {"2", "1", "1", "2"}, 2},
      {tens, kNext, 20, 2, {"2", "2"}, 2},
      {tens, kNext, 25, 3, {"2", "3", "3"}, 3},
      {tens, kNext, 30, 3, {"2", "3", "3"}, 3},
      {tens, kNext, 31, -1, {"2", "3", "3"}, 3},
      {fives, kExact, 5, 2, {"2"}, 2},
      {fives, kNext, 5, 2, {"2", "2"}, 2},
      {{}, kExact, 5, -1, {}, 0},
      {{}, kNext, 5, -1, {}, 0},
      {signs, kExact, -1, 2, {"2"}, 2},
      {signs, kExact, 0, 3, {"2", "3"}, 3},
      {signs, kNext, -3, 2, {"2", "1", "1", "2"}, 2},
      {signs, kNext, 1, 4, {"2", "3", "4", "4"}, 4},
      {one, kExact, 42, 1, {"1"}, 1},
      {one, kExact, 7, -1, {"1"}, 1},
      {one, kNext, 7, 1, {"1", "1"}, 1},
      {one, kNext, 43, -1, {"1", "1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.numbers.size()) + " records from " +
                 (c.numbers.empty() ? "none" : std::to_string(c.numbers[0])) +
                 (c.search == kExact ? ", KivSearchMnnnnIDX " : ", KivGetNextMnnnnIDX ") + std::to_string(c.number));
    Open(c.numbers);
    // A pattern that no record of the cases has, so that a search that reads nothing is seen to
    // leave MIdxData alone.
    std::memset(&MIdxData, 0xEE, sizeof MIdxData);
    // Set up after Open, so the list starts with the first read of the search.
    ScopedLockRecorder recorder(RecordNumbers());
    EXPECT_EQ(SearchFor(c.search, c.number), c.result);
    EXPECT_EQ(recorder.locks(), c.reads);
    if (c.held == 0) {
      EXPECT_EQ(MIdxData.Reserved1[0], 0xEE);
      EXPECT_EQ(MIdxData.MessageNumber, int32_t(0xEEEEEEEE));
    } else {
      EXPECT_EQ(MIdxData.Reserved1[0], c.held);
      EXPECT_EQ(MIdxData.MessageNumber, c.numbers[std::size_t(c.held - 1)]);
    }
  }
}

TEST_F(MessageSearchTest, ExactSearchLeavesTheStreamAfterTheLastRecordReadOrAtTheEnd) {
  Open({10, 20, 30});
  KivSearchMnnnnIDX(15);  // reads 2, then 1
  // Record 1 was read last, and a record has 16 bytes, so the stream stands at the start of record
  // 2.
  EXPECT_EQ(std::ftell(MIdxFile), 16);
  // 15 bytes are one short of a record, so the file counts as having none.
  Open({}, 15);  // a partial record only: nothing to read
  std::memset(&MIdxData, 0xEE, sizeof MIdxData);
  EXPECT_EQ(KivSearchMnnnnIDX(5), -1);
  EXPECT_EQ(KivGetNextMnnnnIDX(5), -1);
  EXPECT_EQ(MIdxData.MessageNumber, int32_t(0xEEEEEEEE));
  // The next-search ran in between, so the exact search is repeated before its final position is
  // checked.
  KivSearchMnnnnIDX(5);
  EXPECT_EQ(std::ftell(MIdxFile), 15);
}

TEST_F(MessageSearchTest, IndexOf32767RecordsIsSearchedToItsEndsAndALongerOneOverItsFirst32767) {
  using enum Search;
  // Results are int16_t, so 32767 is the last record that can be named. In the file of 40000 the
  // number 65536 does stand in record 32768, yet both searches give -1 for what lies beyond 65534.
  const struct {
    int records;  // holding 2, 4, 6, ...
    Search search;
    int32_t number;
    int16_t result;
  } cases[] = {
      {32767, kExact, 2, 1},          {32767, kExact, 65534, 32767}, {32767, kExact, 32768, 16384},
      {32767, kExact, 3, -1},         {32767, kExact, 0, -1},        {32767, kExact, 65536, -1},
      {32767, kNext, 1, 1},           {32767, kNext, 65533, 32767},  {32767, kNext, 65535, -1},
      {40000, kExact, 65534, 32767},  {40000, kExact, 65536, -1},    {40000, kNext, 65535, -1},
  };
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, " + (c.search == kExact ? "exact " : "next ") +
                 std::to_string(c.number));
    // The file is written again only when the number of records changes, so cases of the same size
    // stand together in the table.
    if (opened != c.records) {
      std::vector<int32_t> numbers;
      for (int k = 1; k <= c.records; ++k) numbers.push_back(2 * k);
      Open(numbers);
      opened = c.records;
    }
    ScopedLockRecorder recorder(RecordNumbers());
    EXPECT_EQ(SearchFor(c.search, c.number), c.result);
    // 32767 is 2 to the 15th less 1, so halving ends after at most 15 probes. The next-search may
    // add two reads: the last probed record again and the one after it.
    EXPECT_LE(recorder.locks().size(), c.search == kExact ? 15u : 17u);
    for (const std::string& read : recorder.locks()) EXPECT_LE(std::stoi(read), 32767);
  }
}

}  // namespace
