// Random 256-byte record transfers through the shared-file layer, against a bare loop of
// open-file-description lock + pread/pwrite + unlock over the same records.
//
//   record_transfer [--smoke | --transfers N] [FILE]
//
// FILE (a host path; default: a file in a fresh temporary directory) is created with 16 MiB,
// used, and removed. Prints the transfer rates of both loops, their ratio, and the system calls
// per transfer of each, counted by re-running this program under strace (skipped when strace
// is missing or cannot run); then the same for the toolkit's loop with the fast hand-off
// (KIV_FAST_HANDOFF=1) against the default wait, where no node waits: what the setting costs a
// transfer that nobody contends. The toolkit's loop runs with the setting as each pass sets it,
// whatever this program's environment says. Exits non-zero only when a transfer fails, never on
// a figure.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <kiv/sfiles.h>

#include "strace_count.h"

namespace {

constexpr uint16_t kRecordSize = 256;
constexpr long kFileSize = 16L << 20;
constexpr std::uint32_t kRecordCount = std::uint32_t(kFileSize / kRecordSize);

struct Transfer {
  off_t offset;
  bool write;
};

struct Settings {
  long transfers = 100000;  // per timed pass
  int rounds = 5;           // timed passes of each loop, interleaved; the best one counts
  long counted = 2000;      // transfers of the shorter run under strace; the longer has twice
  std::string path;         // empty: a temporary file
};

// The fixed pseudo-random sequence: records all over the file, half of them written.
std::vector<Transfer> Sequence(long length) {
  std::mt19937 random(20240601);
  std::vector<Transfer> transfers(static_cast<std::size_t>(length));
  for (Transfer& t : transfers) {
    t.offset = off_t(random() % kRecordCount) * kRecordSize;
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

// ---- The two loops ----

bool ToolkitLoop(FILE* stream, std::span<const Transfer> transfers) {
  std::array<char, kRecordSize> record{};
  for (const Transfer& t : transfers) {
    if (std::fseek(stream, long(t.offset), SEEK_SET) != 0) return false;
    const uint16_t moved = t.write ? fswrite(record.data(), kRecordSize, 1, stream)
                                   : fsread(record.data(), kRecordSize, 1, stream);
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

bool BareLoop(int fd, std::span<const Transfer> transfers) {
  std::array<char, kRecordSize> record{};
  for (const Transfer& t : transfers) {
    if (!SetLock(fd, F_WRLCK, t.offset)) return false;
    const ssize_t moved = t.write ? pwrite(fd, record.data(), kRecordSize, t.offset)
                                  : pread(fd, record.data(), kRecordSize, t.offset);
    if (!SetLock(fd, F_UNLCK, t.offset) || moved != kRecordSize) return false;
  }
  return true;
}

// ---- Timed passes: open, run one loop over the transfers, close; the loop alone is timed ----

using Clock = std::chrono::steady_clock;
using Pass = std::optional<double> (*)(const std::string& path, std::span<const Transfer>);

// The toolkit's loop with the wait that `setting` of KIV_FAST_HANDOFF chooses ("" for the default).
std::optional<double> ToolkitPassWith(const char* setting, const std::string& path,
                                      std::span<const Transfer> transfers) {
  setenv("KIV_FAST_HANDOFF", setting, 1);
  FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
  if (stream == nullptr) return std::nullopt;
  const auto start = Clock::now();
  const bool ok = ToolkitLoop(stream, transfers);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  if (std::fclose(stream) != 0 || !ok) return std::nullopt;
  return elapsed.count();
}

std::optional<double> ToolkitPass(const std::string& path, std::span<const Transfer> transfers) {
  return ToolkitPassWith("", path, transfers);
}

std::optional<double> FastHandOffPass(const std::string& path, std::span<const Transfer> transfers) {
  return ToolkitPassWith("1", path, transfers);
}

std::optional<double> BarePass(const std::string& path, std::span<const Transfer> transfers) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto start = Clock::now();
  const bool ok = BareLoop(fd, transfers);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  if (close(fd) != 0 || !ok) return std::nullopt;
  return elapsed.count();
}

Pass PassNamed(const std::string& name) {
  if (name == "toolkit") return ToolkitPass;
  if (name == "fast") return FastHandOffPass;
  if (name == "bare") return BarePass;
  return nullptr;
}

// ---- System calls, counted by strace ----

// System calls of this program re-run under strace for one pass of `transfers` transfers.
// On failure says why in `failure`.
std::optional<long> CountCalls(const char* pass, long transfers, const std::string& path,
                               std::string* failure) {
  const std::string self = kivbench::ThisProgram();
  if (self.empty()) {
    *failure = "cannot find this program";
    return std::nullopt;
  }
  return kivbench::CountSystemCalls({self, "--pass", pass, std::to_string(transfers), path}, "", path + ".strace",
                                    failure);
}

// Calls of the loop alone: the difference of a run with twice the transfers takes out every
// call of start-up, open and close.
std::optional<double> CallsPerTransfer(const char* pass, const Settings& settings, std::string* failure) {
  const auto once = CountCalls(pass, settings.counted, settings.path, failure);
  if (!once) return std::nullopt;
  const auto twice = CountCalls(pass, 2 * settings.counted, settings.path, failure);
  if (!twice) return std::nullopt;
  return double(*twice - *once) / double(settings.counted);
}

// ---- Reports ----

bool Measure(const Settings& settings) {
  const std::vector<Transfer> transfers = Sequence(settings.transfers);
  double toolkit = 1e300, bare = 1e300, fast = 1e300;
  for (int round = 0; round < settings.rounds; ++round) {
    const auto t = ToolkitPass(settings.path, transfers);
    const auto b = BarePass(settings.path, transfers);
    const auto f = FastHandOffPass(settings.path, transfers);
    if (!t || !b || !f) return false;
    toolkit = std::min(toolkit, *t);
    bare = std::min(bare, *b);
    fast = std::min(fast, *f);
  }
  const double count = double(settings.transfers);
  std::printf("record_transfer: %ld random %u-byte transfers (half writes) in a 16 MiB file, best of %d\n",
              settings.transfers, unsigned(kRecordSize), settings.rounds);
  std::printf("%-47s %8.0f transfers/s\n", "toolkit (fsopen, fseek + fsread/fswrite):", count / toolkit);
  std::printf("%-47s %8.0f transfers/s\n", "bare (open, OFD lock + pread/pwrite + unlock):", count / bare);
  std::printf("%-47s %8.0f transfers/s\n", "toolkit with KIV_FAST_HANDOFF=1, nobody waiting:", count / fast);
  std::printf("ratio toolkit/bare: %.2f (target >= 0.8)\n", bare / toolkit);
  std::printf("ratio fast hand-off/default: %.2f (target >= 0.9)\n", toolkit / fast);
  return true;
}

void CountSyscalls(const Settings& settings) {
  std::string failure;
  const auto toolkit = CallsPerTransfer("toolkit", settings, &failure);
  const auto bare = toolkit ? CallsPerTransfer("bare", settings, &failure) : std::nullopt;
  if (!bare) {
    std::printf("syscalls per transfer: not measured (%s)\n", failure.c_str());
    return;
  }
  std::printf("syscalls per transfer: toolkit %.1f, bare %.1f (target <= 4)\n", *toolkit, *bare);
  const auto fast = CallsPerTransfer("fast", settings, &failure);
  if (!fast) {
    std::printf("syscalls per transfer with the fast hand-off: not measured (%s)\n", failure.c_str());
    return;
  }
  // At most one call more than the default wait: the question whether any node waits.
  std::printf("syscalls per transfer with the fast hand-off: %.1f (target <= %.1f)\n", *fast, *toolkit + 1);
}

std::optional<Settings> ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      settings.transfers = 2000;
      settings.rounds = 1;
      settings.counted = 100;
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

// Runs the benchmark on the file the settings name, or on one in a temporary directory.
int Run(Settings settings) {
  std::string directory;
  if (settings.path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    directory = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kiv-bench-XXXXXX";
    if (mkdtemp(directory.data()) == nullptr) {
      std::perror("record_transfer: temporary directory");
      return 1;
    }
    settings.path = directory + "/records.dat";
  }
  bool ok = CreateFile(settings.path);
  if (!ok) {
    std::perror("record_transfer: creating the file");
  } else if (!(ok = Measure(settings))) {
    std::fprintf(stderr, "record_transfer: a transfer failed\n");
  } else {
    CountSyscalls(settings);
  }
  std::remove(settings.path.c_str());
  if (!directory.empty()) rmdir(directory.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  IsShare = 1;
  // The run that strace counts: --pass toolkit|fast|bare N FILE, one pass of the first N transfers.
  if (argc == 5 && std::strcmp(argv[1], "--pass") == 0) {
    const Pass pass = PassNamed(argv[2]);
    const long transfers = std::atol(argv[3]);
    return pass != nullptr && transfers > 0 && pass(argv[4], Sequence(transfers)) ? 0 : 1;
  }
  const auto settings = ParseArguments(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: %s [--smoke | --transfers N] [FILE]\n", argv[0]);
    return 2;
  }
  return Run(*settings);
}
