// Random 256-byte record transfers through the shared-file layer, against a bare loop of
// open-file-description lock + pread/pwrite + unlock over the same records; the same through the
// board handle, and runs of records through it.
//
//   record_transfer [--smoke | --transfers N] [FILE]
//
// FILE (a host path; default: a file in a fresh temporary directory) is created with 16 MiB,
// used, and removed. Prints the transfer rates of both loops, their ratio, and the system calls
// per transfer of each, counted by re-running this program under strace (skipped when strace
// is missing or cannot run); then the same for the toolkit's loop with the fast hand-off
// (KIV_FAST_HANDOFF=1) against the default wait, where no node waits: what the setting costs a
// transfer that nobody contends, beside the bare loop that asks after each unlock the one
// question that the fast hand-off's release asks (an F_OFD_GETLK): what that call alone costs.
// The toolkit's loop runs with the setting as each pass sets it, whatever this program's
// environment says.
//
// Then, on two boards made for the run in a fresh temporary directory: random kiv_record_read
// and kiv_record_write of USERS.DAT (32,767 records) against the bare loop over the same file and
// records, with the classic wait and with the fast hand-off (the board's options say which,
// whatever the environment says); and all 10,000 users of a board of 10,000 read as one
// kiv_records_read against 10,000 kiv_record_read, with the system calls of one run. Exits
// non-zero only when a transfer fails, never on a figure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <kiv/board.h>
#include <kiv/sfiles.h>

#include "board.h"
#include "strace_count.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kRecordSize = 256;
constexpr long kFileSize = 16L << 20;
constexpr std::uint32_t kFileRecords = std::uint32_t(kFileSize / kRecordSize);
// The board of the handle's transfers holds as many users as record numbers reach; the board of
// the runs holds 10,000, read whole.
constexpr int kBoardRecords = 32767;
constexpr int kRunUsers = 10000;

struct Transfer {
  off_t offset;
  bool write;
};

struct Settings {
  long transfers = 100000;  // per timed pass
  int rounds = 5;           // timed passes of each loop, interleaved; the best one counts
  long counted = 2000;      // transfers of the shorter run under strace; the longer has twice
  long runs = 200;          // runs of all users as one call, per timed pass
  long singleRuns = 10;     // runs of all users one record at a time, per timed pass
  long countedRuns = 20;    // runs of the shorter run under strace; the longer has twice
  std::string path;         // empty: a temporary file
};

// Where one run of the benchmark works.
struct Places {
  std::string file;       // the 16 MiB file of the shared-file layer's loops
  std::string transfers;  // node 1's directory of the board of the handle's transfers
  std::string users;      // that board's USERS.DAT
  std::string runs;       // node 1's directory of the board of the runs
};

// The fixed pseudo-random sequence: records all over a file of `records` records, half of them
// written.
std::vector<Transfer> Sequence(long length, std::uint32_t records) {
  std::mt19937 random(20240601);
  std::vector<Transfer> transfers(static_cast<std::size_t>(length));
  for (Transfer& t : transfers) {
    t.offset = off_t(random() % records) * kRecordSize;
    t.write = (random() & 1) != 0;
  }
  return transfers;
}

bool CreateFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 16, 'k');
  bool ok = true;
  for (long written = 0; ok && written < kFileSize; written += long(chunk.size())) {
    ok = write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
  }
  return close(fd) == 0 && ok;
}

// The two boards in `directory`; false, with the reason printed, when one cannot be made.
bool MakeBoards(const fs::path& directory, Places* places) {
  try {
    const kivboard::Board transfers =
        kivboard::MakeBoard(directory / "transfers", {.users = kBoardRecords, .conferences = 1, .fileAreas = 1});
    const kivboard::Board runs =
        kivboard::MakeBoard(directory / "runs", {.users = kRunUsers, .conferences = 1, .fileAreas = 1});
    places->transfers = transfers.node.string();
    places->users = (transfers.main / "MWORK" / "USERS.DAT").string();
    places->runs = runs.node.string();
    return true;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "record_transfer: making the boards: %s\n", failure.what());
    return false;
  }
}

// ---- The loops ----

bool ToolkitLoop(FILE* stream, std::span<const Transfer> transfers) {
  std::array<char, kRecordSize> record{};
  for (const Transfer& t : transfers) {
    if (std::fseek(stream, long(t.offset), SEEK_SET) != 0) return false;
    const uint16_t moved =
        t.write ? fswrite(record.data(), kRecordSize, 1, stream) : fsread(record.data(), kRecordSize, 1, stream);
    if (moved != 1) return false;
  }
  return true;
}

bool SetLock(int fd, short type, off_t offset) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = kRecordSize;
  return fcntl(fd, F_OFD_SETLK, &request) == 0;
}

// The question that the fast hand-off's release asks: whether another open file holds a byte
// far above the records (nobody does here).
bool AskWhetherHeld(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = std::numeric_limits<off_t>::max() - 4096;
  probe.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
}

// With `ask`, each unlock followed by the fast hand-off's question: what that one call costs is
// the least that the fast hand-off can cost a transfer.
bool BareLoop(int fd, std::span<const Transfer> transfers, bool ask) {
  std::array<char, kRecordSize> record{};
  for (const Transfer& t : transfers) {
    if (!SetLock(fd, F_WRLCK, t.offset)) return false;
    const ssize_t moved =
        t.write ? pwrite(fd, record.data(), kRecordSize, t.offset) : pread(fd, record.data(), kRecordSize, t.offset);
    if (!SetLock(fd, F_UNLCK, t.offset) || moved != kRecordSize) return false;
    if (ask && !AskWhetherHeld(fd)) return false;
  }
  return true;
}

kiv_where UsersFile() { return {kiv_file_find("USERS.DAT"), 0, nullptr}; }

bool HandleLoop(kiv_board* board, std::span<const Transfer> transfers) {
  const kiv_where users = UsersFile();
  std::array<char, kRecordSize> record{};
  for (const Transfer& t : transfers) {
    const long n = long(t.offset / kRecordSize) + 1;
    const kiv_status status = t.write ? kiv_record_write(board, &users, n, record.data(), record.size())
                                      : kiv_record_read(board, &users, n, record.data(), record.size());
    if (status != KIV_OK) return false;
  }
  return true;
}

// All users of the board of the runs: in one call, or one record at a time.
bool ReadWhole(kiv_board* board, std::span<char> users) {
  const kiv_where where = UsersFile();
  return kiv_records_read(board, &where, 1, kRunUsers, users.data(), users.size()) == KIV_OK;
}

bool ReadEach(kiv_board* board, std::span<char> users) {
  const kiv_where where = UsersFile();
  for (long n = 1; n <= kRunUsers; ++n) {
    if (kiv_record_read(board, &where, n, &users[std::size_t(n - 1) * kRecordSize], kRecordSize) != KIV_OK) {
      return false;
    }
  }
  return true;
}

// ---- Timed passes: open, run one loop `count` times or over `count` transfers, close; the loop
// alone is timed ----

using Clock = std::chrono::steady_clock;
using Pass = std::optional<double> (*)(const std::string& path, long count);

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The toolkit's loop with the wait that `setting` of KIV_FAST_HANDOFF chooses ("" for the default).
std::optional<double> ToolkitPassWith(const char* setting, const std::string& path, long count) {
  const std::vector<Transfer> transfers = Sequence(count, kFileRecords);
  setenv("KIV_FAST_HANDOFF", setting, 1);
  FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
  if (stream == nullptr) return std::nullopt;
  const auto start = Clock::now();
  const bool ok = ToolkitLoop(stream, transfers);
  const double elapsed = SecondsSince(start);
  if (std::fclose(stream) != 0 || !ok) return std::nullopt;
  return elapsed;
}

std::optional<double> ToolkitPass(const std::string& path, long count) { return ToolkitPassWith("", path, count); }

std::optional<double> FastHandOffPass(const std::string& path, long count) { return ToolkitPassWith("1", path, count); }

// Over every record of the file, whichever file it is.
std::optional<double> BarePassWith(bool ask, const std::string& path, long count) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool sized = fstat(fd, &st) == 0 && st.st_size >= kRecordSize;
  const std::vector<Transfer> transfers = Sequence(sized ? count : 0, std::uint32_t(st.st_size / kRecordSize));
  const auto start = Clock::now();
  const bool ok = sized && BareLoop(fd, transfers, ask);
  const double elapsed = SecondsSince(start);
  if (close(fd) != 0 || !ok) return std::nullopt;
  return elapsed;
}

std::optional<double> BarePass(const std::string& path, long count) { return BarePassWith(false, path, count); }

std::optional<double> AskingBarePass(const std::string& path, long count) { return BarePassWith(true, path, count); }

// The board of node 1's directory `node` with that wait; null, with the reason printed, when it
// cannot be opened or its USERS.DAT does not hold `users` records (which opens USERS.DAT, so that
// the loop does not).
kiv_board* OpenBoard(const std::string& node, kiv_wait wait, long users) {
  kiv_board_options options{};
  options.size = sizeof options;
  options.wait = wait;
  kiv_board* board = nullptr;
  if (kiv_board_open(node.c_str(), &options, &board) != KIV_OK) {
    std::fprintf(stderr, "record_transfer: %s: %s\n", node.c_str(), kiv_board_message(nullptr));
    return nullptr;
  }
  const kiv_where where = UsersFile();
  long count = 0;
  if (kiv_record_count(board, &where, &count) != KIV_OK || count != users) {
    std::fprintf(stderr, "record_transfer: USERS.DAT of %s: %s (%ld records)\n", node.c_str(), kiv_board_message(board),
                 count);
    kiv_board_close(board);
    return nullptr;
  }
  return board;
}

// Closes the board after its loop, saying why the loop failed where it did.
std::optional<double> Closed(kiv_board* board, bool ok, double elapsed) {
  if (!ok) std::fprintf(stderr, "record_transfer: %s %s\n", kiv_board_message(board), kiv_board_path(board));
  kiv_board_close(board);
  return ok ? std::optional(elapsed) : std::nullopt;
}

std::optional<double> HandlePassWith(kiv_wait wait, const std::string& node, long count) {
  const std::vector<Transfer> transfers = Sequence(count, kBoardRecords);
  kiv_board* board = OpenBoard(node, wait, kBoardRecords);
  if (board == nullptr) return std::nullopt;
  const auto start = Clock::now();
  const bool ok = HandleLoop(board, transfers);
  return Closed(board, ok, SecondsSince(start));
}

std::optional<double> HandlePass(const std::string& node, long count) {
  return HandlePassWith(KIV_WAIT_CLASSIC, node, count);
}

std::optional<double> HandleFastHandOffPass(const std::string& node, long count) {
  return HandlePassWith(KIV_WAIT_FAST_HANDOFF, node, count);
}

// `count` runs of all users, each read as `read` reads them.
std::optional<double> RunsPassWith(bool (*read)(kiv_board*, std::span<char>), const std::string& node, long count) {
  std::vector<char> users(std::size_t(kRunUsers) * kRecordSize);
  kiv_board* board = OpenBoard(node, KIV_WAIT_CLASSIC, kRunUsers);
  if (board == nullptr) return std::nullopt;
  const auto start = Clock::now();
  bool ok = true;
  for (long run = 0; ok && run < count; ++run) ok = read(board, users);
  return Closed(board, ok, SecondsSince(start));
}

std::optional<double> WholeRunsPass(const std::string& node, long count) {
  return RunsPassWith(ReadWhole, node, count);
}

std::optional<double> SingleRunsPass(const std::string& node, long count) {
  return RunsPassWith(ReadEach, node, count);
}

struct NamedPass {
  const char* name;
  Pass pass;
};
constexpr std::array<NamedPass, 7> kPasses = {{
    {"toolkit", ToolkitPass},
    {"fast", FastHandOffPass},
    {"bare", BarePass},
    {"handle", HandlePass},
    {"handle-fast", HandleFastHandOffPass},
    {"runs", WholeRunsPass},
    {"single-runs", SingleRunsPass},
}};

Pass PassNamed(const std::string& name) {
  for (const NamedPass& named : kPasses) {
    if (name == named.name) return named.pass;
  }
  return nullptr;
}

// ---- System calls, counted by strace ----

// System calls of this program re-run under strace for one pass of `count` on `path`.
// On failure says why in `failure`.
std::optional<long> CountCalls(const char* pass, long count, const std::string& path, std::string* failure) {
  const std::string self = kivbench::ThisProgram();
  if (self.empty()) {
    *failure = "cannot find this program";
    return std::nullopt;
  }
  return kivbench::CountSystemCalls({self, "--pass", pass, std::to_string(count), path}, "", path + ".strace", failure);
}

// Calls of the loop alone, per transfer or run: the difference of a pass with twice the count
// takes out every call of start-up, open and close.
std::optional<double> CallsPerStep(const char* pass, long counted, const std::string& path, std::string* failure) {
  const auto once = CountCalls(pass, counted, path, failure);
  if (!once) return std::nullopt;
  const auto twice = CountCalls(pass, 2 * counted, path, failure);
  if (!twice) return std::nullopt;
  return double(*twice - *once) / double(counted);
}

// ---- Reports ----

// The best time of each pass over `rounds` rounds, the passes taking turns in each round;
// nothing when one fails.
struct Timed {
  Pass pass;
  std::string path;
  long count;
};
template <std::size_t N>
std::optional<std::array<double, N>> Best(const std::array<Timed, N>& passes, int rounds) {
  std::array<double, N> best;
  best.fill(1e300);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < N; ++i) {
      const auto seconds = passes[i].pass(passes[i].path, passes[i].count);
      if (!seconds) return std::nullopt;
      best[i] = std::min(best[i], *seconds);
    }
  }
  return best;
}

// The bare loop with the fast hand-off's question after each unlock against the bare loop: what
// that one call costs a transfer, the floor of any fast hand-off/default ratio on this machine.
void PrintQuestion(double bare, double asking, double count, const char* file) {
  std::printf("%-47s %8.0f transfers/s\n", "bare, and F_OFD_GETLK after each unlock:", count / asking);
  std::printf("ratio bare with the question/bare%s: %.2f (%.0f ns a transfer)\n", file, bare / asking,
              (asking - bare) / count * 1e9);
}

bool MeasureFile(const Settings& settings, const Places& places) {
  const long n = settings.transfers;
  const auto best = Best<4>({{{ToolkitPass, places.file, n},
                              {BarePass, places.file, n},
                              {FastHandOffPass, places.file, n},
                              {AskingBarePass, places.file, n}}},
                            settings.rounds);
  if (!best) return false;
  const auto [toolkit, bare, fast, asking] = *best;
  const double count = double(n);
  std::printf("record_transfer: %ld random %u-byte transfers (half writes) in a 16 MiB file, best of %d\n", n,
              unsigned(kRecordSize), settings.rounds);
  std::printf("%-47s %8.0f transfers/s\n", "toolkit (fsopen, fseek + fsread/fswrite):", count / toolkit);
  std::printf("%-47s %8.0f transfers/s\n", "bare (open, OFD lock + pread/pwrite + unlock):", count / bare);
  std::printf("%-47s %8.0f transfers/s\n", "toolkit with KIV_FAST_HANDOFF=1, nobody waiting:", count / fast);
  std::printf("ratio toolkit/bare: %.2f (target >= 0.8)\n", bare / toolkit);
  std::printf("ratio fast hand-off/default: %.2f (target >= 0.9)\n", toolkit / fast);
  PrintQuestion(bare, asking, count, "");
  return true;
}

bool MeasureBoard(const Settings& settings, const Places& places) {
  const long n = settings.transfers;
  const auto best = Best<4>({{{HandlePass, places.transfers, n},
                              {BarePass, places.users, n},
                              {HandleFastHandOffPass, places.transfers, n},
                              {AskingBarePass, places.users, n}}},
                            settings.rounds);
  if (!best) return false;
  const auto [handle, bare, fast, asking] = *best;
  const double count = double(n);
  std::printf("board handle: %ld random %u-byte transfers (half writes) of USERS.DAT's %d records, best of %d\n", n,
              unsigned(kRecordSize), kBoardRecords, settings.rounds);
  std::printf("%-47s %8.0f transfers/s\n", "handle (kiv_record_read/kiv_record_write):", count / handle);
  std::printf("%-47s %8.0f transfers/s\n", "bare over the same file and records:", count / bare);
  std::printf("%-47s %8.0f transfers/s\n", "handle, KIV_WAIT_FAST_HANDOFF, nobody waiting:", count / fast);
  std::printf("ratio handle/bare: %.3f (target >= 0.97)\n", bare / handle);
  std::printf("ratio handle fast hand-off/classic wait: %.2f (target >= 0.9)\n", handle / fast);
  PrintQuestion(bare, asking, count, " over USERS.DAT");
  return true;
}

bool MeasureRuns(const Settings& settings, const Places& places) {
  const auto best =
      Best<2>({{{WholeRunsPass, places.runs, settings.runs}, {SingleRunsPass, places.runs, settings.singleRuns}}},
              settings.rounds);
  if (!best) return false;
  const double whole = double(settings.runs) / (*best)[0], single = double(settings.singleRuns) / (*best)[1];
  std::printf("board handle: all %d users of a board of %d read, best of %d\n", kRunUsers, kRunUsers, settings.rounds);
  std::printf("%-47s %8.1f runs/s\n", "as one kiv_records_read:", whole);
  std::printf("%-47s %8.1f runs/s\n", "as 10000 kiv_record_read:", single);
  std::printf("ratio one run/single records: %.1f (target >= 20)\n", whole / single);
  return true;
}

void CountFileCalls(const Settings& settings, const Places& places) {
  std::string failure;
  const auto toolkit = CallsPerStep("toolkit", settings.counted, places.file, &failure);
  const auto bare = toolkit ? CallsPerStep("bare", settings.counted, places.file, &failure) : std::nullopt;
  if (!bare) {
    std::printf("syscalls per transfer: not measured (%s)\n", failure.c_str());
    return;
  }
  std::printf("syscalls per transfer: toolkit %.1f, bare %.1f (target <= 4)\n", *toolkit, *bare);
  const auto fast = CallsPerStep("fast", settings.counted, places.file, &failure);
  if (!fast) {
    std::printf("syscalls per transfer with the fast hand-off: not measured (%s)\n", failure.c_str());
    return;
  }
  // At most one call more than the default wait: the question whether any node waits.
  std::printf("syscalls per transfer with the fast hand-off: %.1f (target <= %.1f)\n", *fast, *toolkit + 1);
}

void CountBoardCalls(const Settings& settings, const Places& places) {
  std::string failure;
  const auto handle = CallsPerStep("handle", settings.counted, places.transfers, &failure);
  const auto bare = handle ? CallsPerStep("bare", settings.counted, places.users, &failure) : std::nullopt;
  if (!bare) {
    std::printf("syscalls per handle transfer: not measured (%s)\n", failure.c_str());
    return;
  }
  std::printf("syscalls per handle transfer: %.1f, bare %.1f (target = 3)\n", *handle, *bare);
  const auto fast = CallsPerStep("handle-fast", settings.counted, places.transfers, &failure);
  const auto runs = fast ? CallsPerStep("runs", settings.countedRuns, places.runs, &failure) : std::nullopt;
  if (!runs) {
    std::printf("syscalls of the handle's fast hand-off and runs: not measured (%s)\n", failure.c_str());
    return;
  }
  std::printf("syscalls per handle transfer with the fast hand-off: %.1f (target <= %.1f)\n", *fast, *handle + 1);
  std::printf("syscalls per run of %d records: %.1f (target = 3)\n", kRunUsers, *runs);
}

std::optional<Settings> ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      settings.transfers = 2000;
      settings.rounds = 1;
      settings.counted = 100;
      settings.runs = 3;
      settings.singleRuns = 1;
      settings.countedRuns = 2;
    } else if (argument == "--transfers" && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
      settings.transfers = std::atol(argv[++i]);
    } else if (argument[0] != '-' && settings.path.empty()) {
      settings.path = argument;
    } else {
      return std::nullopt;
    }
  }
  return settings;
}

// Runs the benchmark on the file the settings name, or on one in a temporary directory, and on
// boards in a temporary directory.
int Run(const Settings& settings) {
  const char* tmp = std::getenv("TMPDIR");
  std::string directory = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kiv-bench-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) {
    std::perror("record_transfer: temporary directory");
    return 1;
  }
  Places places;
  places.file = settings.path.empty() ? directory + "/records.dat" : settings.path;
  bool ok = CreateFile(places.file);
  if (!ok) {
    std::perror("record_transfer: creating the file");
  } else if (!(ok = MeasureFile(settings, places))) {
    std::fprintf(stderr, "record_transfer: a transfer failed\n");
  } else {
    CountFileCalls(settings, places);
  }
  std::remove(places.file.c_str());
  if (ok && (ok = MakeBoards(directory, &places))) {
    ok = MeasureBoard(settings, places) && MeasureRuns(settings, places);
    if (ok) {
      CountBoardCalls(settings, places);
    } else {
      std::fprintf(stderr, "record_transfer: a transfer through the board handle failed\n");
    }
  }
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  IsShare = 1;
  // The run that strace counts: --pass NAME N PATH, one pass of N transfers or runs on PATH.
  if (argc == 5 && std::strcmp(argv[1], "--pass") == 0) {
    const Pass pass = PassNamed(argv[2]);
    const long count = std::atol(argv[3]);
    return pass != nullptr && count > 0 && pass(argv[4], count) ? 0 : 1;
  }
  const auto settings = ParseArguments(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: %s [--smoke | --transfers N] [FILE]\n", argv[0]);
    return 2;
  }
  return Run(*settings);
}
