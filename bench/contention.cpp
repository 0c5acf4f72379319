// Nodes contending for the same records, each node a process of its own, with the default one-second wait
// and with the fast hand-off (KIV_FAST_HANDOFF=1) side by side:
//
// - posting: N nodes call KivUpdateFromAndTo for the same sender and recipient on a sample board;
// - records: N nodes change records of one file of four records at random, each change a read
//   and a write under one held lock of the record;
// - hand-off: one node waits for a record that another holds for a few milliseconds, and the time
//   from the release to the waiting node's transfer is taken.
//
//   contention [--smoke] [--calls N] [--samples S]
//
// N calls in all per figure (default 4,000), shared out between the nodes; S hand-offs per wait
// (default 20 with the default wait, ten times as many with the fast hand-off). Every rate is
// given as a ratio against one node's rate under the same wait in the same run. The counts are
// checked at the end of every figure: a message or a change lost fails the run, never a figure.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one clock for every process

constexpr int16_t kConference = 2;
constexpr int16_t kRecords = 4;
constexpr uint16_t kRecordSize = 256;

struct Settings {
  std::vector<int> nodes = {1, 2, 4, 8, 16};
  long calls = 4000;
  int samples = 20;  // hand-offs with the default wait
};

struct Wait {
  const char* name;
  bool fast;
};
constexpr std::array<Wait, 2> kWaits = {{{"default", false}, {"fast hand-off", true}}};

void ChooseWait(const Wait& wait) {
  if (wait.fast) {
    setenv("KIV_FAST_HANDOFF", "1", 1);
  } else {
    unsetenv("KIV_FAST_HANDOFF");
  }
}

[[noreturn]] void EndNode(const char* message, ...) {
  std::fprintf(stderr, "contention: a node ended: %s\n", message);
  _exit(2);
}

// What a node does: `setUp(node, out)` makes it ready and gives the work that is timed; the work
// may send its result back through `out`.
using Work = std::function<void()>;
using SetUp = std::function<Work(int node, int out)>;

// Runs `count` nodes in forked processes, all let go at once when every one is set up. Returns the
// wall time from the start to the last exit, or nothing when a node failed.
std::optional<double> RunNodes(int count, const SetUp& setUp, int out) {
  int ready[2];
  if (pipe(ready) != 0) return std::nullopt;
  int start[2];
  if (pipe(start) != 0) return std::nullopt;
  std::vector<pid_t> nodes;
  for (int node = 0; node < count; ++node) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(start[1]);
      close(ready[0]);
      KivErrorRoutine = EndNode;
      const Work work = setUp(node, out);
      close(ready[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(3);  // every node starts when the pipe closes
      work();
      _exit(0);
    }
    nodes.push_back(pid);
  }
  close(start[0]);
  close(ready[1]);
  for (char none; read(ready[0], &none, 1) > 0;) {
  }  // every node has closed its end: all are set up
  close(ready[0]);
  const auto begin = Clock::now();
  close(start[1]);
  bool clean = true;
  for (const pid_t pid : nodes) {
    int status = 0;
    clean = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && clean;
  }
  const std::chrono::duration<double> elapsed = Clock::now() - begin;
  if (!clean) return std::nullopt;
  return elapsed.count();
}

template <typename Value>
bool Send(int out, const Value& value) {
  return write(out, &value, sizeof value) == ssize_t(sizeof value);
}

template <typename Value>
bool Receive(int in, Value* value) {
  return read(in, value, sizeof *value) == ssize_t(sizeof *value);
}

// ---- Posting ----

struct Counts {
  std::uint32_t posted;   // the sender's MessagesPosted
  std::int16_t waiting;   // the recipient's WaitingMessages in the conference
};

void StartToolkit(const kivboard::Board& board) {
  std::strcpy(Node1sMainDirectory, board.main.string().c_str());
  KivInitialize();
}

// The sender (user 2) and the recipient (user 4) of every message, by key.
std::pair<std::uint32_t, std::uint32_t> SenderAndRecipient() {
  std::uint32_t keys[2] = {};
  for (int16_t i = 0; i < NumberOfUsers; ++i) {
    if (UsersIndex[i].UserRecordNumber == 2) keys[0] = UsersIndex[i].UserKey;
    if (UsersIndex[i].UserRecordNumber == 4) keys[1] = UsersIndex[i].UserKey;
  }
  return {keys[0], keys[1]};
}

// The two counts as the board holds them, read by a node of their own.
std::optional<Counts> ReadCounts(const kivboard::Board& board) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return std::nullopt;
  const auto ran = RunNodes(1, [&](int, int out) -> Work {
    StartToolkit(board);
    return [out] {
      KivReadUSERSDAT(2);
      KivReadUSERSSUP(4);
      if (!Send(out, Counts{UsersData.MessagesPosted, UsersSupMessages[kConference - 1].WaitingMessages})) _exit(4);
    };
  }, pipeEnds[1]);
  close(pipeEnds[1]);
  Counts counts{};
  const bool received = Receive(pipeEnds[0], &counts);
  close(pipeEnds[0]);
  if (!ran || !received) return std::nullopt;
  return counts;
}

// Calls per second of `nodes` nodes posting, or nothing when a message was lost or a node failed.
std::optional<double> Posting(const fs::path& root, int nodes, long calls) {
  fs::remove_all(root);
  const kivboard::Board board = kivboard::MakeBoard(root, {.users = 10, .conferences = 4, .fileAreas = 3});
  const auto before = ReadCounts(board);
  const long each = calls / nodes;
  const auto seconds = RunNodes(nodes, [&](int, int) -> Work {
    StartToolkit(board);
    return [each, users = SenderAndRecipient()] {
      for (long call = 0; call < each; ++call) KivUpdateFromAndTo(users.first, users.second, kConference);
    };
  }, -1);
  const auto after = ReadCounts(board);
  const long total = each * nodes;
  if (!before || !seconds || !after || after->posted - before->posted != std::uint32_t(total) ||
      after->waiting - before->waiting != total) {
    std::fprintf(stderr, "contention: posting with %d nodes lost a message or a node\n", nodes);
    return std::nullopt;
  }
  return double(total) / *seconds;
}

// ---- Records ----

using RecordCounts = std::array<std::uint32_t, kRecords>;

bool MakeRecordFile(const std::string& path) {
  std::vector<char> zeros(std::size_t(kRecords) * kRecordSize, 0);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  const bool written = file != nullptr && std::fwrite(zeros.data(), 1, zeros.size(), file) == zeros.size();
  return file != nullptr && std::fclose(file) == 0 && written;
}

// One change: adds one to the count at the start of the record, read and written under one lock.
bool Change(std::FILE* stream, int16_t record) {
  const long at = long(record) * kRecordSize;
  std::array<char, kRecordSize> bytes;
  std::uint32_t count;
  if (std::fseek(stream, at, SEEK_SET) != 0 || fslock(stream, at, kRecordSize) != 0) return false;
  bool changed = fsreadlocked(bytes.data(), kRecordSize, 1, stream) == 1;
  std::memcpy(&count, bytes.data(), sizeof count);
  ++count;
  std::memcpy(bytes.data(), &count, sizeof count);
  changed = changed && std::fseek(stream, at, SEEK_SET) == 0 && fswritelocked(bytes.data(), kRecordSize, 1, stream) == 1;
  fsunlock(stream, at, kRecordSize);
  return changed;
}

// Changes per second of `nodes` nodes, or nothing when a change was lost or a node failed.
std::optional<double> Records(const std::string& path, int nodes, long calls) {
  int counts[2];
  if (!MakeRecordFile(path) || pipe(counts) != 0) return std::nullopt;
  const long each = calls / nodes;
  const auto seconds = RunNodes(nodes, [&](int node, int out) -> Work {
    KivCheckForShareExe();
    std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
    if (stream == nullptr) _exit(4);
    return [=] {
      std::mt19937 random(unsigned(node) * 7919u + 1u);
      RecordCounts changed{};
      for (long call = 0; call < each; ++call) {
        const int16_t record = int16_t(random() % kRecords);
        if (!Change(stream, record)) _exit(5);
        ++changed[std::size_t(record)];
      }
      if (!Send(out, changed)) _exit(6);
    };
  }, counts[1]);
  close(counts[1]);
  RecordCounts expected{};
  for (RecordCounts one; Receive(counts[0], &one);) {
    for (std::size_t r = 0; r < one.size(); ++r) expected[r] += one[r];
  }
  close(counts[0]);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  bool exact = file != nullptr && seconds.has_value();
  for (std::size_t r = 0; exact && r < expected.size(); ++r) {
    std::uint32_t stored = 0;
    exact = std::fseek(file, long(r) * kRecordSize, SEEK_SET) == 0 && std::fread(&stored, sizeof stored, 1, file) == 1 &&
            stored == expected[r];
  }
  if (file != nullptr) std::fclose(file);
  if (!exact) {
    std::fprintf(stderr, "contention: records with %d nodes lost a change or a node\n", nodes);
    return std::nullopt;
  }
  return double(each * nodes) / *seconds;
}

// ---- Hand-off ----

double Microseconds(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(t.time_since_epoch()).count();
}

struct Spread {
  double median, percentile95;  // milliseconds
};

// This process holds record 1 for 2 to 10 milliseconds while a node waits to read it; the time
// from each release to that node's read, `samples` times.
std::optional<Spread> HandOff(const std::string& path, int samples) {
  KivCheckForShareExe();
  int go[2], done[2];
  std::FILE* holder = MakeRecordFile(path) ? fsopen(path.c_str(), "r+b", KIV_SH_DENYNO) : nullptr;
  if (holder == nullptr || pipe(go) != 0 || pipe(done) != 0) return std::nullopt;
  const pid_t waiter = fork();
  if (waiter == 0) {
    close(go[1]);
    close(done[0]);
    KivErrorRoutine = EndNode;
    std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
    std::array<char, kRecordSize> bytes;
    for (char sample; stream != nullptr && Receive(go[0], &sample);) {
      std::fseek(stream, kRecordSize, SEEK_SET);
      if (fsread(bytes.data(), kRecordSize, 1, stream) != 1) _exit(4);
      if (!Send(done[1], Microseconds(Clock::now()))) _exit(5);
    }
    _exit(stream != nullptr ? 0 : 6);
  }
  std::mt19937 random(20261223);
  std::vector<double> delays;
  for (int sample = 0; sample < samples; ++sample) {
    if (fslock(holder, kRecordSize, kRecordSize) != 0 || !Send(go[1], char('g'))) break;
    usleep(useconds_t(2000 + random() % 8000));
    const double released = Microseconds(Clock::now());
    fsunlock(holder, kRecordSize, kRecordSize);
    double transferred;
    if (!Receive(done[0], &transferred)) break;
    delays.push_back((transferred - released) / 1000);
  }
  close(go[1]);
  int status = 0;
  waitpid(waiter, &status, 0);
  for (int end : {go[0], done[0], done[1]}) close(end);
  std::fclose(holder);
  if (int(delays.size()) != samples || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::sort(delays.begin(), delays.end());
  return Spread{delays[delays.size() / 2], delays[std::min(delays.size() - 1, delays.size() * 95 / 100)]};
}

// ---- Report ----

struct Row {
  const char* figure;
  int nodes;
  std::array<double, kWaits.size()> rate;
};

std::optional<Settings> Parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      settings.nodes = {1, 2};
      settings.calls = 400;
      settings.samples = 2;
    } else if (argument == "--calls" && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
      settings.calls = std::atol(argv[++i]);
    } else if (argument == "--samples" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      settings.samples = std::atoi(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  return settings;
}

// A row's rate under the given wait against one node's rate of the same figure and wait.
double Ratio(const std::vector<Row>& rows, const Row& row, std::size_t wait) {
  for (const Row& one : rows) {
    if (one.nodes == 1 && std::strcmp(one.figure, row.figure) == 0) return row.rate[wait] / one.rate[wait];
  }
  return 0;
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf("%-8s %5s", "figure", "nodes");
  for (const Wait& wait : kWaits) std::printf("  %15s calls/s  ratio", wait.name);
  std::printf("\n");
  for (const Row& row : rows) {
    std::printf("%-8s %5d", row.figure, row.nodes);
    for (std::size_t w = 0; w < kWaits.size(); ++w) std::printf("  %23.0f  %5.3f", row.rate[w], Ratio(rows, row, w));
    std::printf("\n");
  }
}

// The figures of eight nodes in the form that tools/run-benchmarks collects, the goal beside the
// fast hand-off's.
void PrintFigures(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    if (row.nodes != 8) continue;
    for (std::size_t w = 0; w < kWaits.size(); ++w) {
      std::printf("ratio %s 8 nodes/1 node, %s: %.3f%s\n", row.figure, kWaits[w].name, Ratio(rows, row, w),
                  kWaits[w].fast && std::strcmp(row.figure, "posting") == 0 ? " (target >= 0.5)" : "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = Parse(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: contention [--smoke] [--calls N] [--samples S]\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string directory = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kiv-contention-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) {
    std::perror("contention: temporary directory");
    return 1;
  }
  const fs::path work = directory;
  const std::string records = (work / "RECORDS.DAT").string();
  bool exact = true;
  std::vector<Row> rows;
  std::array<std::optional<Spread>, kWaits.size()> handOffs;
  for (const char* figure : {"posting", "records"}) {
    for (int nodes : settings->nodes) {
      Row row{figure, nodes, {}};
      for (std::size_t w = 0; w < kWaits.size(); ++w) {
        ChooseWait(kWaits[w]);
        const auto rate = std::strcmp(figure, "posting") == 0 ? Posting(work / "board", nodes, settings->calls)
                                                              : Records(records, nodes, settings->calls);
        exact = exact && rate.has_value();
        row.rate[w] = rate.value_or(0);
      }
      rows.push_back(row);
    }
  }
  for (std::size_t w = 0; w < kWaits.size(); ++w) {
    ChooseWait(kWaits[w]);
    handOffs[w] = HandOff(records, kWaits[w].fast ? 10 * settings->samples : settings->samples);
    exact = exact && handOffs[w].has_value();
  }
  fs::remove_all(work);

  std::printf("contention: %ld calls in all per figure, shared out between the nodes; ratios against one node\n",
              settings->calls);
  PrintTable(rows);
  for (std::size_t w = 0; w < kWaits.size(); ++w) {
    if (!handOffs[w]) continue;
    std::printf("hand-off, %s: median %.2f ms, 95th percentile %.2f ms\n", kWaits[w].name, handOffs[w]->median,
                handOffs[w]->percentile95);
  }
  PrintFigures(rows);
  if (handOffs[1]) std::printf("hand-off median, fast hand-off: %.2f ms (target <= 5)\n", handOffs[1]->median);
  std::printf("counts exact: %s\n", exact ? "yes" : "NO");
  return exact ? 0 : 1;
}
