// Index searches against their baselines, in the same run on the same data:
// - user lookups through KivSearchUSERSIDX on a board of 10,000 users against std::lower_bound
//   over the same in-memory entries;
// - message lookups through KivSearchMnnnnIDX on an index file of 30,000 records against a bare
//   binary search with pread on the same file, and one that locks each record around its pread
//   as the toolkit does; with the records that the toolkit reads per lookup.
//
//   index_search [--smoke] [--user-lookups N] [--message-lookups N] [--rounds N]
//
// The board is made in a fresh temporary directory and removed at the end. Half the user keys
// and two thirds of the message numbers looked up are missing. Exits non-zero only when a
// search and its baseline disagree or the board cannot be made, never on a figure.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board.h"
#include "seams.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsers = 10000;
constexpr int kRecords = 30000;
constexpr int32_t kNumberStep = 3;  // record k holds message number 3k

struct Settings {
  long userLookups = 1000000;   // per timed pass
  long messageLookups = 20000;  // per timed pass
  int rounds = 5;               // timed passes of each loop, interleaved; the best one counts
};

using Clock = std::chrono::steady_clock;

// Seconds that `pass` takes, best of `rounds`, for each of the loops, run in turn.
std::vector<double> BestTimes(int rounds, const std::vector<std::function<void()>>& passes) {
  std::vector<double> best(passes.size(), 1e300);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < passes.size(); ++p) {
      const auto start = Clock::now();
      passes[p]();
      const std::chrono::duration<double> elapsed = Clock::now() - start;
      best[p] = std::min(best[p], elapsed.count());
    }
  }
  return best;
}

// ---- Users ----

int16_t LowerBoundSearch(uint32_t key) {
  const UserIndexEntry* begin = UsersIndex;
  const UserIndexEntry* end = UsersIndex + NumberOfUsers;
  const UserIndexEntry* entry = std::lower_bound(
      begin, end, key, [](const UserIndexEntry& e, uint32_t k) { return e.UserKey < k; });
  return entry != end && entry->UserKey == key ? entry->UserRecordNumber : int16_t(-1);
}

// Keys of the index, each followed by one more than itself, which is missing unless the next
// key happens to be it.
std::vector<uint32_t> UserKeys(long count) {
  std::mt19937 random(20240607);
  std::vector<uint32_t> keys(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = UsersIndex[random() % unsigned(NumberOfUsers)].UserKey + uint32_t(i & 1);
  }
  return keys;
}

bool MeasureUsers(const Settings& settings) {
  const std::vector<uint32_t> keys = UserKeys(settings.userLookups);
  for (uint32_t key : keys) {
    if (KivSearchUSERSIDX(key) != LowerBoundSearch(key)) {
      std::fprintf(stderr, "index_search: user key %u: the searches disagree\n", key);
      return false;
    }
  }
  long sink = 0;
  const auto best = BestTimes(settings.rounds, {
      [&] { for (uint32_t key : keys) sink += KivSearchUSERSIDX(key); },
      [&] { for (uint32_t key : keys) sink += LowerBoundSearch(key); },
  });
  const double count = double(keys.size());
  std::printf("%-40s %12.0f lookups/s\n", "KivSearchUSERSIDX:", count / best[0]);
  std::printf("%-40s %12.0f lookups/s\n", "std::lower_bound:", count / best[1]);
  std::printf("ratio KivSearchUSERSIDX/lower_bound: %.2f\n", best[1] / best[0]);
  return sink != 42;  // the sums are used, so no loop is optimised away
}

// ---- Messages ----

void WriteIndexFile(const fs::path& path) {
  std::vector<MIDXDATA> records(kRecords);
  for (int k = 0; k < kRecords; ++k) {
    std::memset(&records[std::size_t(k)], 0, sizeof(MIDXDATA));
    records[std::size_t(k)].MessageNumber = kNumberStep * (k + 1);
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  const bool written = file != nullptr && std::fwrite(records.data(), sizeof(MIDXDATA), records.size(), file) ==
                                              records.size();
  if (file == nullptr || std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + path.string());
}

bool LockRecord(int fd, short type, off_t offset) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = sizeof(MIDXDATA);
  return fcntl(fd, F_OFD_SETLK, &request) == 0;
}

// The same bisection as the toolkit's, reading each midpoint with pread, with or without a
// lock of its bytes around the read.
int16_t BareSearch(int fd, int count, int32_t number, bool locking) {
  int lo = 1, hi = count;
  while (hi >= lo) {
    const int mid = (lo + hi) / 2;
    const off_t offset = off_t(mid - 1) * off_t(sizeof(MIDXDATA));
    MIDXDATA record;
    if (locking && !LockRecord(fd, F_WRLCK, offset)) return -2;
    const ssize_t got = pread(fd, &record, sizeof record, offset);
    if (locking) LockRecord(fd, F_UNLCK, offset);
    if (got != ssize_t(sizeof record)) return -2;
    if (number >= record.MessageNumber) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
    if (number == record.MessageNumber) return int16_t(mid);
  }
  return -1;
}

std::vector<int32_t> MessageNumbers(long count) {
  std::mt19937 random(20240608);
  std::vector<int32_t> numbers(static_cast<std::size_t>(count));
  for (int32_t& number : numbers) number = int32_t(random() % unsigned(kNumberStep * kRecords + kNumberStep));
  return numbers;
}

// Records read per lookup, counted through the lock that each read takes.
long locksTaken = 0;
dos::seam::LockFunction hostLock = nullptr;
int CountingLock(int handle, long offset, long length, dos::LockHint hint) {
  ++locksTaken;
  return hostLock(handle, offset, length, hint);
}

void CountReads(const std::vector<int32_t>& numbers) {
  if (IsShare == 0) {
    std::printf("records read per lookup: not measured (this host gives no locks to count them by)\n");
    return;
  }
  const dos::seam::ScopedLock counting(CountingLock);
  hostLock = counting.replaced();
  long total = 0, most = 0;
  for (int32_t number : numbers) {
    locksTaken = 0;
    KivSearchMnnnnIDX(number);
    total += locksTaken;
    most = std::max(most, locksTaken);
  }
  std::printf("records read per lookup: max %ld, mean %.2f (target <= 16)\n", most,
              double(total) / double(numbers.size()));
}

bool MeasureMessages(const Settings& settings, const fs::path& indexFile) {
  const std::vector<int32_t> numbers = MessageNumbers(settings.messageLookups);
  const int fd = open(indexFile.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("index_search: opening the index file");
    return false;
  }
  const int count = KivNumberInMnnnnIDX();
  for (int32_t number : numbers) {
    const int16_t toolkit = KivSearchMnnnnIDX(number);
    if (toolkit != BareSearch(fd, count, number, false) || toolkit != BareSearch(fd, count, number, true)) {
      std::fprintf(stderr, "index_search: message number %d: the searches disagree\n", number);
      close(fd);
      return false;
    }
  }
  long sink = 0;
  const auto best = BestTimes(settings.rounds, {
      [&] { for (int32_t number : numbers) sink += KivSearchMnnnnIDX(number); },
      [&] { for (int32_t number : numbers) sink += BareSearch(fd, count, number, false); },
      [&] { for (int32_t number : numbers) sink += BareSearch(fd, count, number, true); },
  });
  close(fd);
  const double lookups = double(numbers.size());
  std::printf("%-40s %12.0f lookups/s\n", "KivSearchMnnnnIDX:", lookups / best[0]);
  std::printf("%-40s %12.0f lookups/s\n", "bare pread search:", lookups / best[1]);
  std::printf("%-40s %12.0f lookups/s\n", "bare search, OFD lock + pread + unlock:", lookups / best[2]);
  std::printf("ratio KivSearchMnnnnIDX/bare pread: %.2f\n", best[1] / best[0]);
  std::printf("ratio KivSearchMnnnnIDX/bare locked pread: %.2f\n", best[2] / best[0]);
  CountReads(numbers);
  return sink != 42;
}

// ---- Run ----

bool ParseArguments(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      settings->userLookups = 20000;
      settings->messageLookups = 500;
      settings->rounds = 1;
    } else if (argument == "--user-lookups" && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
      settings->userLookups = std::atol(argv[++i]);
    } else if (argument == "--message-lookups" && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
      settings->messageLookups = std::atol(argv[++i]);
    } else if (argument == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      settings->rounds = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return true;
}

fs::path TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kiv-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  return pattern;
}

bool Run(const Settings& settings, const fs::path& root) {
  const kivboard::Board board =
      kivboard::MakeBoard(root, {.users = kUsers, .conferences = 1, .fileAreas = 1, .aliases = false});
  const fs::path indexFile = board.main / "MWORK" / "M0001.IDX";
  WriteIndexFile(indexFile);
  std::snprintf(Node1sMainDirectory, sizeof Node1sMainDirectory, "%s", board.main.c_str());
  KivInitialize();
  KivOpenMnnnnIDX(1);
  std::printf("index_search: %d users in memory, %d records in M0001.IDX; %ld user and %ld message lookups, best of %d\n",
              NumberOfUsers, KivNumberInMnnnnIDX(), settings.userLookups, settings.messageLookups, settings.rounds);
  return MeasureUsers(settings) && MeasureMessages(settings, indexFile);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, &settings)) {
    std::fprintf(stderr, "usage: %s [--smoke] [--user-lookups N] [--message-lookups N] [--rounds N]\n", argv[0]);
    return 2;
  }
  bool ok = false;
  fs::path root;
  try {
    root = TemporaryDirectory();
    ok = Run(settings, root);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "index_search: %s\n", error.what());
  }
  std::error_code ignored;
  if (!root.empty()) fs::remove_all(root, ignored);
  return ok ? 0 : 1;
}
