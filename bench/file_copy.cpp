// KivCopyFile against `cp` and against a bare loop of 61,440-byte read/write calls with a lock
// around each, on one file, in the same run. Prints the throughput of each in its fastest round
// (other work on a shared machine only ever slows a copy down) and their ratios, the read and write system calls that KivCopyFile makes per block, and its fcntl calls
// per block, counted under strace (skipped when strace is missing or cannot run).
//
//   file_copy [--mib N] [--rounds R] [--dir DIRECTORY]
//
// Defaults: a 1,024 MiB file, 3 rounds, in $TMPDIR or /tmp. The files go in a fresh directory
// there and are removed at the end. Each copy starts after sync(), with its target removed, and
// each round starts with the next method, so that write-back and a shared machine weigh on each
// alike.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "strace_count.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 61440;

struct Options {
  long mib = 1024;
  int rounds = 3;
  std::string directory = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
};

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") options->mib = std::atol(argv[i + 1]);
    else if (flag == "--rounds") options->rounds = std::atoi(argv[i + 1]);
    else if (flag == "--dir") options->directory = argv[i + 1];
    else return false;
  }
  return argc % 2 == 1 && options->mib > 0 && options->rounds > 0;
}

[[noreturn]] void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void MakeSource(const std::string& path, long mib) {
  std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB of bytes that no file system can fold
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::ofstream out(path, std::ios::binary);
  for (long m = 0; m < mib; ++m) {
    for (auto& word : chunk) word = state = state * 6364136223846793005ull + 1442695040888963407ull;
    out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 8));
  }
  if (!out) Die("writing the source");
}

void CopyWithCp(const std::string& source, const std::string& target) {
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("cp", "cp", "--reflink=never", source.c_str(), target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("cp");
  }
}

bool LockRange(int handle, short type, off_t offset, off_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = length;
  return fcntl(handle, F_OFD_SETLK, &request) == 0;
}

// The baseline: what a locked block copy costs at the least. Each block is read under a shared
// lock of its bytes (the source is open read-only) and written under an exclusive one.
void CopyWithBareLoop(const std::string& source, const std::string& target) {
  const int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int to = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (from < 0 || to < 0) Die("bare loop open");
  std::vector<char> block(kBlock);
  for (off_t offset = 0;; ) {
    if (!LockRange(from, F_RDLCK, offset, kBlock)) Die("bare loop lock");
    const ssize_t got = read(from, block.data(), kBlock);
    LockRange(from, F_UNLCK, offset, kBlock);
    if (got <= 0) break;
    if (!LockRange(to, F_WRLCK, offset, got)) Die("bare loop lock");
    if (write(to, block.data(), std::size_t(got)) != got) Die("bare loop write");
    LockRange(to, F_UNLCK, offset, got);
    offset += got;
  }
  close(from);
  close(to);
}

void CopyWithKiv(const std::string& source, const std::string& target) {
  KivCopyFile(source.c_str(), target.c_str());
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (left.read(x.data(), std::streamsize(x.size())), right.read(y.data(), std::streamsize(y.size())),
         left.gcount() > 0 || right.gcount() > 0) {
    if (left.gcount() != right.gcount() || std::memcmp(x.data(), y.data(), std::size_t(left.gcount())) != 0) {
      return false;
    }
  }
  return true;
}

// Read and write system calls of this process so far, as the kernel counts them.
std::pair<long, long> DataSystemCalls() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long value, reads = -1, writes = -1;
  while (io >> name >> value) {
    if (name == "syscr:") reads = value;
    if (name == "syscw:") writes = value;
  }
  return {reads, writes};
}

// fcntl calls per block of KivCopyFile: the difference of a copy of 512 blocks and one of 256 takes
// out every call of the opens and the closes.
std::optional<double> FcntlPerBlock(const fs::path& work, std::string* failure) {
  constexpr long kCountedMib = 15;  // 256 blocks exactly
  std::optional<long> calls[2];
  for (int size = 0; size < 2; ++size) {
    const std::string source = work / ("COUNTED" + std::to_string(size) + ".DAT"), target = work / "COUNTED.CPY";
    MakeSource(source, kCountedMib * (size + 1));
    calls[size] = kivbench::CountSystemCalls({kivbench::ThisProgram(), "--copy", source, target}, "fcntl",
                                             (work / "strace.txt").string(), failure);
    fs::remove(source);
    fs::remove(target);
    if (!calls[size]) return std::nullopt;
  }
  return double(*calls[1] - *calls[0]) / double(kCountedMib * 1024 * 1024 / long(kBlock));
}

struct Method {
  const char* name;
  std::function<void(const std::string&, const std::string&)> copy;
  std::vector<double> seconds;
};

double Fastest(const std::vector<double>& seconds) { return *std::min_element(seconds.begin(), seconds.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--copy") == 0) {  // the copy that strace counts
    KivCheckForShareExe();
    KivCopyFile(argv[2], argv[3]);
    return 0;
  }
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr, "usage: file_copy [--mib N] [--rounds R] [--dir DIRECTORY]\n");
    return 2;
  }
  std::string pattern = (fs::path(options.directory) / "kiv-file-copy-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
  const fs::path work = pattern;
  const std::string source = work / "SOURCE.DAT", target = work / "TARGET.DAT";
  MakeSource(source, options.mib);
  const double bytes = double(options.mib) * 1024 * 1024;
  KivCheckForShareExe();  // every block locked, as on a board with the sharing service

  std::vector<Method> methods = {{"cp", CopyWithCp, {}},
                                 {"bare locked loop", CopyWithBareLoop, {}},
                                 {"KivCopyFile", CopyWithKiv, {}}};
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t turn = 0; turn < methods.size(); ++turn) {
      Method& method = methods[(round + turn) % methods.size()];
      fs::remove(target);
      sync();
      const auto start = std::chrono::steady_clock::now();
      method.copy(source, target);
      method.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (fs::file_size(target) != fs::file_size(source)) {
        std::fprintf(stderr, "%s made a copy of the wrong length\n", method.name);
        return 1;
      }
    }
  }
  const bool kivCopyIsExact = SameBytes(source, target);  // KivCopyFile ran last

  fs::remove(target);
  const auto first = DataSystemCalls(), second = DataSystemCalls();
  KivCopyFile(source.c_str(), target.c_str());
  const auto third = DataSystemCalls();
  // Less the calls that reading the counts makes.
  const long reads = (third.first - second.first) - (second.first - first.first);
  const long writes = (third.second - second.second) - (second.second - first.second);
  const double blocks = std::ceil(bytes / kBlock);
  std::string failure;
  const auto fcntlPerBlock = FcntlPerBlock(work, &failure);
  fs::remove_all(work);

  std::printf("file %ld MiB, %d rounds, in %s (the fastest round of each)\n", options.mib, options.rounds,
              options.directory.c_str());
  for (const Method& method : methods) {
    std::printf("  %-17s %8.1f MiB/s\n", method.name, options.mib / Fastest(method.seconds));
  }
  const double cp = Fastest(methods[0].seconds), bare = Fastest(methods[1].seconds),
               kiv = Fastest(methods[2].seconds);
  std::printf("throughput ratios: KivCopyFile/bare loop %.3f   KivCopyFile/cp %.3f   bare loop/cp %.3f\n",
              bare / kiv, cp / kiv, cp / bare);
  std::printf("KivCopyFile system calls per block: %.3f read, %.3f write; copy byte for byte: %s\n",
              double(reads) / blocks, double(writes) / blocks, kivCopyIsExact ? "yes" : "NO");
  std::printf("ratio KivCopyFile/bare loop: %.3f (target >= 0.95)\n", bare / kiv);
  std::printf("data calls per block: %.3f (target = 2)\n", double(reads + writes) / blocks);
  if (fcntlPerBlock) {
    std::printf("fcntl per block: %.3f (target = 4)\n", *fcntlPerBlock);
  } else {
    std::printf("fcntl per block: not measured (%s)\n", failure.c_str());
  }
  return kivCopyIsExact ? 0 : 1;
}
