// The buffered text reader against the standard stream functions on the same text file with
// CR LF line ends: bgets against fgets, bgetc as a program writes it and (bgetc), the library's
// function, against getc, as ratios of throughput; with the library linked statically, and then
// with libkiv.so by the same program built against it, on the same file.
//
//   reader_bench [--mib N] [--rounds R]
//
// Defaults: a 256 MiB file, 3 rounds; `--mib 1 --rounds 1` is the smoke run. The file is
// generated in a fresh directory under $TMPDIR or /tmp and removed at the end. The baseline and
// the reader run by turns, R times each, and the best time of each counts: both read the file
// from the page cache, and a shared machine weighs on both alike.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <kiv/sfiles.h>

namespace {

namespace fs = std::filesystem;

constexpr int kLineBufferSize = 256;

// Lines of 0 to 99 printable characters, each ended by CR LF.
void WriteTextFile(const std::string& path, std::uint64_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string block;
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    block.clear();
    while (block.size() < (1u << 20)) {
      const std::uint64_t length = next() % 100;
      for (std::uint64_t i = 0; i < length; ++i) block += char(' ' + next() % 95);
      block += "\r\n";
    }
    std::fwrite(block.data(), 1, block.size(), file);
  }
  std::fclose(file);
}

// Each reader counts the lines that it read, to show that it read the whole file.
using Read = std::uint64_t (*)(const std::string& path);

std::uint64_t WithFgets(const std::string& path) {
  std::uint64_t lines = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  char line[kLineBufferSize];
  while (std::fgets(line, sizeof line, file) != nullptr) ++lines;
  std::fclose(file);
  return lines;
}

std::uint64_t WithBgets(const std::string& path) {
  std::uint64_t lines = 0;
  BFILE* reader = bopen(path.c_str());
  char line[kLineBufferSize];
  while (bgets(line, sizeof line, reader) != nullptr) ++lines;
  bclose(reader);
  return lines;
}

std::uint64_t WithGetc(const std::string& path) {
  std::uint64_t lines = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  for (int c; (c = getc(file)) != EOF;) lines += c == '\n';
  std::fclose(file);
  return lines;
}

std::uint64_t WithBgetc(const std::string& path) {
  std::uint64_t lines = 0;
  BFILE* reader = bopen(path.c_str());
  for (int c; (c = bgetc(reader)) != -1;) lines += c == '\n';
  bclose(reader);
  return lines;
}

std::uint64_t WithBgetcCalled(const std::string& path) {
  std::uint64_t lines = 0;
  BFILE* reader = bopen(path.c_str());
  for (int c; (c = (bgetc)(reader)) != -1;) lines += c == '\n';
  bclose(reader);
  return lines;
}

int rounds = 3;

double SecondsFor(Read read, const std::string& path, std::uint64_t& lines) {
  const auto start = std::chrono::steady_clock::now();
  lines = read(path);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A reader and its baseline; a target of 0 is none.
struct Comparison {
  const char* name;
  const char* baselineName;
  double target;
  Read reader, baseline;
};

const Comparison kComparisons[] = {
    {"bgets", "fgets", 1.2, WithBgets, WithFgets},
    {"bgetc", "getc", 1.5, WithBgetc, WithGetc},
    {"(bgetc)", "getc", 0, WithBgetcCalled, WithGetc},
};

// Runs a reader and its baseline by turns; prints the best throughput of each and their ratio.
// False when they did not see the same lines.
bool Compare(const Comparison& c, const std::string& path, double mebibytes) {
  std::uint64_t readerLines = 0, baselineLines = 0;
  double readerSeconds = 1e300, baselineSeconds = 1e300;
  for (int round = 0; round < rounds; ++round) {
    baselineSeconds = std::min(baselineSeconds, SecondsFor(c.baseline, path, baselineLines));
    readerSeconds = std::min(readerSeconds, SecondsFor(c.reader, path, readerLines));
  }
  const double ratio = baselineSeconds / readerSeconds;
  std::printf("%-7s %8.0f MiB/s   %-6s %8.0f MiB/s   ratio %.2f\n", c.name, mebibytes / readerSeconds, c.baselineName,
              mebibytes / baselineSeconds, ratio);
  std::printf("ratio %s/%s, %s: %.2f", c.name, c.baselineName, KIV_BENCH_LINKAGE, ratio);
  if (c.target > 0) std::printf(" (target >= %.1f)", c.target);
  std::printf("\n");
  return readerLines == baselineLines && readerLines != 0;
}

bool CompareAll(const std::string& path) {
  KivCheckForShareExe();  // each refill takes its lock, as on a board
  const double size = double(fs::file_size(path)) / (1 << 20);
  std::printf("%.0f MiB of text with CR LF line ends, the library linked %s, file-sharing service %s\n", size,
              KIV_BENCH_LINKAGE, IsShare ? "on" : "off");
  bool linesAgree = true;
  for (const Comparison& c : kComparisons) linesAgree = Compare(c, path, size) && linesAgree;
  std::fflush(stdout);
  return linesAgree;
}

#ifdef KIV_BENCH_SHARED_PATH
// The same comparisons by this program built against libkiv.so, on the same file.
bool CompareShared(const std::string& path) {
  const std::string roundsText = std::to_string(rounds);
  const char* arguments[] = {KIV_BENCH_SHARED_PATH, "--text", path.c_str(), "--rounds", roundsText.c_str(), nullptr};
  pid_t child = 0;
  if (const int error = posix_spawn(&child, arguments[0], nullptr, nullptr, const_cast<char**>(arguments), environ)) {
    std::fprintf(stderr, "%s: %s\n", arguments[0], std::strerror(error));
    return false;
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  long mebibytes = 256;
  std::string text;  // --text: a file made already, by the run that started this one
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") mebibytes = std::strtol(argv[i + 1], nullptr, 10);
    else if (flag == "--rounds") rounds = int(std::strtol(argv[i + 1], nullptr, 10));
    else if (flag == "--text") text = argv[i + 1];
    else rounds = 0;
  }
  if (!text.empty() && rounds > 0) return CompareAll(text) ? 0 : 1;
  if (argc % 2 == 0 || mebibytes <= 0 || mebibytes > 2047 || rounds <= 0) {
    std::fprintf(stderr, "usage: reader_bench [--mib N, 1 to 2047] [--rounds R]\n");
    return 2;
  }
  std::string directory = (fs::temp_directory_path() / "kiv-bench-XXXXXX").string();
  if (mkdtemp(directory.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = directory + "/TEXT.TXT";
  WriteTextFile(path, std::uint64_t(mebibytes) << 20);
  bool linesAgree = CompareAll(path);
#ifdef KIV_BENCH_SHARED_PATH
  linesAgree = CompareShared(path) && linesAgree;
#endif
  fs::remove_all(directory);
  if (!linesAgree) {
    std::fprintf(stderr, "the readers did not see the same lines\n");
    return 1;
  }
  return 0;
}
