// The command end to end over any board files: SYSDAT2.DAT and NODE.DAT in node 1's directory,
// SYSDAT1.DAT in the main directory and the six files of its MWORK, each present or missing,
// of any length and content, and any argument. Each input is one run of the command's entry in
// a child process, in a board of its own. The run must end (a child still running after
// kRunSeconds is a hang) with status 0 and the report, or with status 1 and the usage, the
// rejection or one fixed message; and no file may change but NODE.DAT (whose two bytes of the
// level alone, after a run that reports) and the MWORK files that start-up creates, empty.
//
// The input is a sequence of files: an id byte (modulo 11), a 4-byte length, a 2-byte count
// and that many bytes, all little-endian; the file holds the first `length` bytes of those,
// and zeros after them up to `length` (up to 64 MiB, left sparse so that a long file costs
// nothing). Ids 0 to 8 are the files of kFiles, 9 the argument (up to its first NUL; without
// one the command runs with no argument), 10 removes MWORK. A file not given is missing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "counters.h"
#include "dos.h"
#include "level.h"
#include "privlvl.h"
#include "privlvl_texts.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRunSeconds = 20;           // far beyond a run that waits for nothing
constexpr int kSanitizerReport = 97;      // a sanitizer's report ended the child
constexpr int kSkipped = 98;              // the input names a board outside the scratch one
constexpr std::uint32_t kLongest = 64u << 20;

struct BoardFile {
  const char* path;  // under the board's root
  bool createdByStartUp;
};
// The ids of the input. MWORK's files are created empty by start-up when missing; the two
// index files too, where USERS.DAT holds users.
constexpr std::array<BoardFile, 9> kFiles = {{
    {"NODE1/SYSDAT2.DAT", false}, {"NODE1/NODE.DAT", false}, {"BOARD/SYSDAT1.DAT", false},
    {"BOARD/MWORK/MCONF.DAT", true}, {"BOARD/MWORK/FAREA.DAT", true}, {"BOARD/MWORK/USERS.DAT", true},
    {"BOARD/MWORK/USERS.SUP", true}, {"BOARD/MWORK/USERS.IDX", true}, {"BOARD/MWORK/ALIAS.IDX", true},
}};
constexpr int kArgument = 9;
constexpr int kNoMWork = 10;

using privlvltext::kBanner;
using privlvltext::kRejection;
using privlvltext::kUsage;
using privlvltext::Report;
using privlvltext::VersionText;

// Every message that may end a run after the argument was accepted.
std::vector<std::string> FatalMessages() {
  std::vector<std::string> messages = {"Not enough memory!", "Too many conferences and file areas for USERS.SUP",
                                       "Main directory in SYSDAT2.DAT is longer than 80 characters",
                                       "Disk write error: NODE.DAT"};
  for (const char* name : {"SYSDAT2.DAT", "SYSDAT1.DAT", "NODE.DAT", "MCONF.DAT", "FAREA.DAT", "USERS.DAT",
                           "USERS.SUP", "USERS.IDX", "ALIAS.IDX"}) {
    messages.push_back(std::string("Unable to open: ") + name);
  }
  for (const char* name : {"SYSDAT2.DAT", "SYSDAT1.DAT", "NODE.DAT", "USERS.IDX", "ALIAS.IDX"}) {
    messages.push_back(std::string("Disk read error: ") + name);
  }
  return messages;
}

struct FileSpec {
  std::string bytes;
  std::uint32_t length;
};

struct Board {
  std::map<int, FileSpec> files;  // by id
  std::optional<std::string> argument;
  bool mwork = true;
};

Board Decode(const std::uint8_t* data, std::size_t size) {
  Board board;
  std::size_t at = 0;
  auto take = [&](std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count && at < size; ++i) value |= std::uint32_t(data[at++]) << (8 * i);
    return value;
  };
  while (at < size) {
    const int id = data[at++] % 11;
    const std::uint32_t length = std::min(take(4), kLongest);
    const std::size_t count = std::min<std::size_t>(take(2), size - at);
    std::string bytes(reinterpret_cast<const char*>(data + at), count);
    at += count;
    if (id == kNoMWork) {
      board.mwork = false;
    } else if (id == kArgument) {
      board.argument = bytes.substr(0, bytes.find('\0'));
    } else {
      bytes.resize(std::min<std::size_t>(bytes.size(), length));
      board.files[id] = {bytes, length};
    }
  }
  return board;
}

void Make(const fs::path& root, const Board& board) {
  fs::remove_all(root);
  fs::create_directories(root / "NODE1");
  fs::create_directories(board.mwork ? root / "BOARD/MWORK" : root / "BOARD");
  for (const auto& [id, file] : board.files) {
    const fs::path path = root / kFiles[std::size_t(id)].path;
    if (!fs::exists(path.parent_path())) continue;
    kivfuzz::WriteFile(path, file.bytes);
    if (file.length > file.bytes.size()) fs::resize_file(path, file.length);
  }
}

// A file as the checks compare it: its length, its first 64 KiB and its last KiB (only the first
// 256 bytes of NODE.DAT may ever be written, and the long files are zeros after the input's bytes).
struct Contents {
  std::uintmax_t length;
  std::string head, tail;
  bool operator==(const Contents&) const = default;
};

Contents Read(const fs::path& path) {
  Contents contents{fs::file_size(path), {}, {}};
  contents.head.resize(std::min<std::uintmax_t>(contents.length, 64 << 10));
  contents.tail.resize(std::min<std::uintmax_t>(contents.length, 1 << 10));
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr || std::fread(contents.head.data(), 1, contents.head.size(), file) != contents.head.size() ||
      std::fseek(file, -long(contents.tail.size()), SEEK_END) != 0 ||
      std::fread(contents.tail.data(), 1, contents.tail.size(), file) != contents.tail.size()) {
    std::perror(path.c_str());
    std::abort();
  }
  std::fclose(file);
  return contents;
}

using Snapshot = std::map<std::string, Contents>;  // by the path under the root

Snapshot Take(const fs::path& root) {
  Snapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().string().substr(root.string().size() + 1)] = Read(entry.path());
  }
  return files;
}

// Coverage of the child, handed back to the fuzzer: the child copies the counters of the
// coverage instrumentation into a block shared with the parent as it exits, and the parent adds
// them to its own, so that the fuzzer learns which board files lead where.
std::span<std::uint8_t> childCounters;  // shared with the children

// The child's last handler at its exit, after the toolkit's: it hands the counters back and
// ends the child with the run's status, its output flushed as exit would, before the leak check,
// which would look for the threads of the parent that the child does not have.
void HandCountersBack(int status, void*) {
  std::fflush(nullptr);
  const std::span<std::uint8_t> counters = kivfuzz::CoverageCounters();
  if (!childCounters.empty()) std::copy(counters.begin(), counters.end(), childCounters.begin());
  _exit(status);
}

void TakeChildCounters() {
  const std::span<std::uint8_t> counters = kivfuzz::CoverageCounters();
  for (std::size_t i = 0; i < childCounters.size(); ++i) {
    counters[i] = std::uint8_t(std::min(255, counters[i] + childCounters[i]));
    childCounters[i] = 0;
  }
}

void SanitizerReported() { _exit(kSanitizerReport); }

// Whether the main directory that SYSDAT2.DAT names has an MWORK other than the board's own:
// the run would create files there.
bool NamesAnotherBoard(const fs::path& root, const Board& board) {
  const auto sysdat2 = board.files.find(0);
  if (sysdat2 == board.files.end()) return false;
  std::string main = sysdat2->second.bytes.substr(0, 81);
  main = main.substr(0, main.find('\0')) + "\\MWORK";
  const std::optional<std::string> host = dos::HostPath(main.c_str());
  std::error_code error;
  return host && fs::is_directory(*host, error) && !fs::equivalent(*host, root / "BOARD/MWORK", error);
}

[[noreturn]] void RunInChild(const fs::path& root, const Board& board, int output) {
  dup2(output, STDOUT_FILENO);
  close(output);
  // The child's end is the run's, not the fuzzer's: libFuzzer's handlers stand down (they go
  // by the crash state), and a sanitizer's report ends the child with a status of its own.
  __sanitizer_acquire_crash_state();
  __sanitizer_set_death_callback(SanitizerReported);
  if (chdir((root / "NODE1").c_str()) != 0) _exit(kSkipped);
  if (NamesAnotherBoard(root, board)) _exit(kSkipped);
  on_exit(HandCountersBack, nullptr);  // registered first, so it runs after the toolkit's handler
  std::string program = "PRIVLVL", argument = board.argument.value_or("");
  char* argv[] = {program.data(), board.argument ? argument.data() : nullptr, nullptr};
  std::exit(privlvl::RunPrivlvl(board.argument ? 2 : 1, argv));
}

struct Outcome {
  int status;  // -1: ended by a signal
  std::string output;
};

// Runs the board in a child and takes its output until it ends. The fuzzer's alarm for slow
// inputs interrupts the waits here now and then: they go on until the deadline.
Outcome Run(const fs::path& root, const Board& board) {
  int pipe[2];
  if (::pipe(pipe) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(pipe[0]);
    RunInChild(root, board, pipe[1]);
  }
  close(pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
  std::string output;
  for (pollfd ready = {pipe[0], POLLIN, 0};;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    const int polled = poll(&ready, 1, int(std::max<long>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      std::fprintf(stderr, "privlvl_fuzz: the run did not end within %d s\n", kRunSeconds);
      std::abort();
    }
    char chunk[4096];
    const ssize_t got = read(pipe[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(chunk, std::size_t(got));
  }
  close(pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  TakeChildCounters();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

[[noreturn]] void Fail(const char* what, const Outcome& outcome) {
  std::fprintf(stderr, "privlvl_fuzz: %s; status %d, output:\n%s\n", what, outcome.status, outcome.output.c_str());
  std::abort();
}

const std::string kNode = "NODE1/NODE.DAT";

// The level stored in the whole NODE.DAT record of the snapshot, if there is one.
std::optional<int16_t> StoredLevel(const Snapshot& files) {
  const auto node = files.find(kNode);
  if (node == files.end() || node->second.length < 256) return std::nullopt;
  const std::string& bytes = node->second.head;
  return int16_t(std::uint8_t(bytes[119]) | std::uint8_t(bytes[120]) << 8);
}

void StoreLevel(Contents& node, int16_t level) {
  node.head[119] = char(std::uint16_t(level) & 0xFF);
  node.head[120] = char(std::uint16_t(level) >> 8);
  if (node.length <= node.head.size()) node.tail = node.head.substr(node.head.size() - node.tail.size());
}

// After the run, every file as it was, but NODE.DAT with the level `stored` after a report, and
// the files that start-up creates, empty.
void CheckFiles(const Snapshot& before, const Snapshot& after, const Outcome& outcome, std::optional<int16_t> stored) {
  Snapshot expected = before;
  if (stored) StoreLevel(expected.at(kNode), *stored);
  for (const auto& file : after) {
    const std::string& path = file.first;
    const Contents& contents = file.second;
    const auto was = expected.find(path);
    if (was != expected.end()) {
      if (!(contents == was->second)) Fail(("the run changed " + path).c_str(), outcome);
      continue;
    }
    const bool startUpFile = std::any_of(kFiles.begin(), kFiles.end(), [&](const BoardFile& made) {
      return made.createdByStartUp && path == made.path;
    });
    if (!startUpFile || contents.length != 0) Fail(("the run made " + path).c_str(), outcome);
  }
  for (const auto& [path, contents] : expected) {
    if (after.find(path) == after.end()) Fail(("the run removed " + path).c_str(), outcome);
  }
  // A run that reports has been through start-up, which leaves these four in MWORK.
  for (const char* name : {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP"}) {
    const std::string path = std::string("BOARD/MWORK/") + name;
    if (stored && after.find(path) == after.end()) Fail(("no " + path).c_str(), outcome);
  }
}

}  // namespace

// A small quarantine keeps the fuzzer's memory small, and with it the cost of every fork.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::size_t count = kivfuzz::CoverageCounters().size();
  if (count != 0) {
    void* block = mmap(nullptr, count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED) childCounters = {static_cast<std::uint8_t*>(block), count};
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Board board = Decode(data, size);
  const fs::path root = kivfuzz::ScratchDirectory() / "run";
  Make(root, board);
  const Snapshot before = Take(root);
  const Outcome outcome = Run(root, board);
  if (outcome.status == kSkipped) return -1;  // not kept in the corpus
  if (outcome.status == kSanitizerReport) Fail("a sanitizer reported a fault (above)", outcome);

  if (board.argument == "--version") {
    if (outcome.status != 0 || outcome.output != VersionText()) Fail("--version, and not the version alone", outcome);
    CheckFiles(before, Take(root), outcome, std::nullopt);
    return 0;
  }
  const std::optional<int16_t> level = board.argument ? privlvl::ConvertLevel(board.argument->c_str()) : 0;
  if (outcome.output.rfind(kBanner, 0) != 0) Fail("the banner is not first", outcome);
  const std::string said = outcome.output.substr(kBanner.size());
  const std::vector<std::string> messages = FatalMessages();
  if (!board.argument || board.argument == "--help") {
    const int status = board.argument ? 0 : 1;
    if (outcome.status != status || said != kUsage) Fail("no argument or --help, and no usage", outcome);
  } else if (!level) {
    if (outcome.status != 1 || said != kRejection) Fail("an argument that is no level, and no rejection", outcome);
  } else if (outcome.status == 0) {
    const std::optional<int16_t> old = StoredLevel(before);
    if (!old) Fail("a report without a NODE.DAT record", outcome);
    if (outcome.output != Report(*old, *level)) Fail("a wrong report", outcome);
  } else if (outcome.status != 1 || std::find(messages.begin(), messages.end(), said) == messages.end()) {
    Fail("neither a report nor a fixed message with status 1", outcome);
  }
  CheckFiles(before, Take(root), outcome, outcome.status == 0 ? level : std::nullopt);
  return 0;
}
