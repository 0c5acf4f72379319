// The time of a fork and the child's exit against the streams open: 100 to 10,000 streams of
// fsopen, of one file and of as many distinct files, each measured against a fork with no stream
// open, and against the same fork with as many plain descriptors that hold the same sharing marks
// (the kernel's own cost of a child's descriptors, which every program with such files pays).
//
//   fork_streams [--smoke | --most N] [--rounds N]
//
// Works in a fresh temporary directory, removed afterwards. Prints, for each count and kind, the
// best fork + exit + wait of the rounds, its ratio to the fork with nothing open and to the plain
// descriptors, and the growth from the previous count (10 for linear in the count, 100 for its
// square), then the ratio to the plain descriptors at the largest count, with its target.
// Exits non-zero only when a stream cannot be opened or a fork fails, never on a figure.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <kiv/sfiles.h>

namespace {

struct Settings {
  int most = 10000;  // streams at most: 100, 1,000, ... up to this
  int rounds = 5;    // forks of each measure; the best one counts
};

using Clock = std::chrono::steady_clock;

// The best time in milliseconds of a fork whose child exits at once, waited for; nothing when a
// fork fails.
std::optional<double> BestFork(int rounds) {
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0 || waitpid(pid, nullptr, 0) != pid) return std::nullopt;
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

std::string FileName(const std::string& directory, int index) {
  return directory + "/F" + std::to_string(index) + ".DAT";
}

// The marks of a deny-none stream that reads and writes, placed on a plain descriptor as fsopen
// places them: shared locks of the top two mark bytes.
bool MarkAsAStreamDoes(int handle) {
  for (const long long offset : {INT64_MAX - 4, INT64_MAX - 3}) {
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = off_t(offset);
    mark.l_len = 1;
    if (fcntl(handle, F_OFD_SETLK, &mark) != 0) return false;
  }
  return true;
}

// Opens `count` streams (or, `plain`, marked descriptors), forks, and closes them again.
std::optional<double> ForkWith(const std::string& directory, int count, bool distinct, bool plain, int rounds) {
  std::vector<std::FILE*> streams;
  std::vector<int> handles;
  bool opened = true;
  for (int i = 0; i < count && opened; ++i) {
    const std::string name = FileName(directory, distinct ? i : 0);
    if (plain) {
      const int handle = open(name.c_str(), O_RDWR | O_CLOEXEC);
      opened = handle >= 0 && MarkAsAStreamDoes(handle);
      handles.push_back(handle);
    } else {
      std::FILE* stream = fsopen(name.c_str(), "r+b", KIV_SH_DENYNO);
      opened = stream != nullptr;
      if (opened) streams.push_back(stream);
    }
  }
  const std::optional<double> time = opened ? BestFork(rounds) : std::nullopt;
  for (std::FILE* stream : streams) std::fclose(stream);
  for (int handle : handles) close(handle);
  return time;
}

bool Measure(const Settings& settings, const std::string& directory) {
  const auto nothing = BestFork(settings.rounds * 4);
  if (!nothing) return false;
  std::printf("fork_streams: fork + exit + wait, best of %d; with nothing open %.3f ms\n", settings.rounds, *nothing);
  std::printf("%-9s %7s %11s %11s %11s %8s\n", "files", "streams", "ms", "/nothing", "/plain", "growth");
  std::string summary;
  for (const bool distinct : {false, true}) {
    double previous = 0;
    for (int count = 100; count <= settings.most; count *= 10) {
      const auto streams = ForkWith(directory, count, distinct, false, settings.rounds);
      const auto plain = ForkWith(directory, count, distinct, true, settings.rounds);
      if (!streams || !plain) return false;
      std::printf("%-9s %7d %11.3f %11.1f %11.2f", distinct ? "distinct" : "one", count, *streams, *streams / *nothing,
                  *streams / *plain);
      if (previous > 0) std::printf(" %8.1f", *streams / previous);
      std::printf("\n");
      previous = *streams;
      char line[160];
      std::snprintf(line, sizeof line, "fork with %d streams of %s / plain descriptors: %.2f (target <= 1.5)\n", count,
                    distinct ? "distinct files" : "one file", *streams / *plain);
      if (count * 10 > settings.most) summary += line;
    }
  }
  std::printf("%s", summary.c_str());
  return true;
}

std::optional<Settings> ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      settings.most = 1000;
      settings.rounds = 1;
    } else if (argument == "--most" && i + 1 < argc && std::atoi(argv[i + 1]) >= 100) {
      settings.most = std::atoi(argv[++i]);
    } else if (argument == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      settings.rounds = std::atoi(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  return settings;
}

// Room for twice the streams at most (the plain descriptors are opened once they are closed).
bool RaiseDescriptorLimit(int most) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, rlim_t(most) + 64));
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= rlim_t(most) + 64;
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = ParseArguments(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: %s [--smoke | --most N] [--rounds N]\n", argv[0]);
    return 2;
  }
  if (!RaiseDescriptorLimit(settings->most)) {
    std::fprintf(stderr, "fork_streams: the descriptor limit does not reach %d streams\n", settings->most);
    return 1;
  }
  IsShare = 1;
  const char* tmp = std::getenv("TMPDIR");
  std::string directory = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kiv-bench-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) {
    std::perror("fork_streams: temporary directory");
    return 1;
  }
  bool ok = true;
  for (int i = 0; i < settings->most && ok; ++i) {
    const int handle = open(FileName(directory, i).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ok = handle >= 0 && close(handle) == 0;
  }
  ok = ok && Measure(*settings, directory);
  if (!ok) std::fprintf(stderr, "fork_streams: a stream could not be opened or a fork failed\n");
  for (int i = 0; i < settings->most; ++i) std::remove(FileName(directory, i).c_str());
  rmdir(directory.c_str());
  return ok ? 0 : 1;
}
