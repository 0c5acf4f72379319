// Nodes contending for the same records, each node a process of its own, with the default one-second wait
// and with the fast hand-off (KIV_FAST_HANDOFF=1) side by side:
//
// - posting: N nodes call KivUpdateFromAndTo for the same sender and recipient on a sample board;
// - records: N nodes change records of one file of four records at random, each change a read
//   and a write under one held lock of the record;
// - race: N nodes each add one to the same counter in one 256-byte record, I times, each a read
//   and a write under the record's lock, in every store of stores.h: the kernel's blocking locks
//   (the floor), LMDB and SQLite where this build found them, and the toolkit with each wait;
//   with the rate, the worst single increment and the spread of the nodes' finishing times;
// - hand-off: in every store, one node waits for the lock that another holds for 2 to 10
//   milliseconds, and the time from the release to the waiting node's lock is taken.
//
//   contention [--smoke] [--stores-only] [--calls N] [--increments I] [--samples S]
//
// N calls in all per figure of posting and records (default 4,000), shared out between the nodes;
// I increments per node in the race (default 10,000), at 8 and 16 nodes; S hand-offs with the
// toolkit's default wait (default 20), ten times as many in every other store. The rates of posting
// and records are given as ratios against one node's rate under the same wait in the same run,
// those of the race against the floor's at the same number of nodes. The counts are checked at
// the end of every figure: a message, a change or an increment lost fails the run, never a figure.
// --stores-only runs the race and the hand-offs alone.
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
#include "stores.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one clock for every process

using kivbench::kRecordSize;
using kivbench::StoreKind;

constexpr int16_t kConference = 2;
constexpr int16_t kRecords = 4;

struct Settings {
  std::vector<int> nodes = {1, 2, 4, 8, 16};
  long calls = 4000;
  std::vector<int> raceNodes = {8, 16};
  long increments = 10000;  // per node in the race
  int samples = 20;  // hand-offs with the default wait
  bool storesOnly = false;  // the race and the hand-offs, without posting and records
};

struct Wait {
  const char* name;
  bool fast;
};
constexpr std::array<Wait, 2> kWaits = {{{"default", false}, {"fast hand-off", true}}};

void ChooseWait(bool fast) {
  if (fast) {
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

struct Run {
  Clock::time_point begin;  // when the nodes were let go
  double seconds;           // from then to the last exit
};

// Runs `count` nodes in forked processes, all let go at once when every one is set up. The
// descriptors `nodesOnly` are the nodes' alone: closed here once they are forked, so that a node
// that ends early ends what its partners read from it. Returns nothing when a node failed.
std::optional<Run> RunNodes(int count, const SetUp& setUp, int out, const std::vector<int>& nodesOnly = {}) {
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
  for (const int handle : nodesOnly) close(handle);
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
  return Run{begin, elapsed.count()};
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
  const auto run = RunNodes(nodes, [&](int, int) -> Work {
    StartToolkit(board);
    return [each, users = SenderAndRecipient()] {
      for (long call = 0; call < each; ++call) KivUpdateFromAndTo(users.first, users.second, kConference);
    };
  }, -1);
  const auto after = ReadCounts(board);
  const long total = each * nodes;
  if (!before || !run || !after || after->posted - before->posted != std::uint32_t(total) ||
      after->waiting - before->waiting != total) {
    std::fprintf(stderr, "contention: posting with %d nodes lost a message or a node\n", nodes);
    return std::nullopt;
  }
  return double(total) / run->seconds;
}

// ---- Records ----

using RecordCounts = std::array<std::uint32_t, kRecords>;

// Changes per second of `nodes` nodes, or nothing when a change was lost or a node failed.
std::optional<double> Records(const std::string& path, int nodes, long calls) {
  int counts[2];
  if (!kivbench::MakeRecordFile(path, kRecords) || pipe(counts) != 0) return std::nullopt;
  const long each = calls / nodes;
  const auto run = RunNodes(nodes, [&](int node, int out) -> Work {
    KivCheckForShareExe();
    std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
    if (stream == nullptr) _exit(4);
    return [=] {
      std::mt19937 random(unsigned(node) * 7919u + 1u);
      RecordCounts changed{};
      for (long call = 0; call < each; ++call) {
        const int16_t record = int16_t(random() % kRecords);
        if (!kivbench::IncrementRecord(stream, long(record) * kRecordSize)) _exit(5);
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
  bool exact = file != nullptr && run.has_value();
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
  return double(each * nodes) / run->seconds;
}

// ---- Race ----

double Microseconds(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(t.time_since_epoch()).count();
}

// What one node of the race sends back.
struct NodeRun {
  double worst;     // microseconds of its longest increment
  double finished;  // when it was done, in microseconds of the clock that every process shares
};

struct RaceResult {
  double rate;     // increments per second of all nodes
  double worst;    // milliseconds of the longest single increment of any node
  double spread;   // the last node's finishing time over the first's, both from the start
};

// A fresh store of the kind in `directory`; false when it cannot be made.
bool FreshStore(const fs::path& directory, const StoreKind& kind) {
  fs::remove_all(directory);
  fs::create_directories(directory);
  ChooseWait(kind.fastHandOff);
  return kind.open(directory, true) != nullptr;
}

// `nodes` nodes each add one to the store's counter `increments` times; nothing when a node
// failed or the counter is not exactly the sum of their increments.
std::optional<RaceResult> Race(const fs::path& directory, const StoreKind& kind, int nodes, long increments) {
  int results[2];
  if (!FreshStore(directory, kind) || pipe(results) != 0) return std::nullopt;
  const auto run = RunNodes(nodes, [&](int, int out) -> Work {
    std::shared_ptr<kivbench::CounterStore> store = kind.open(directory, false);
    if (store == nullptr) _exit(4);
    return [=] {
      NodeRun node{0, 0};
      for (long increment = 0; increment < increments; ++increment) {
        const auto start = Clock::now();
        if (!store->Increment()) _exit(5);
        node.worst = std::max(node.worst, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      node.finished = Microseconds(Clock::now());
      if (!Send(out, node)) _exit(6);
    };
  }, results[1]);
  close(results[1]);
  std::vector<NodeRun> runs;
  for (NodeRun one; Receive(results[0], &one);) runs.push_back(one);
  close(results[0]);
  const auto count = run ? kind.open(directory, false)->Count() : std::nullopt;
  if (!run || int(runs.size()) != nodes || count != std::uint32_t(nodes * increments)) {
    std::fprintf(stderr, "contention: the race of %s with %d nodes lost an increment or a node\n", kind.name, nodes);
    return std::nullopt;
  }
  const double begin = Microseconds(run->begin);
  const auto [first, last] = std::minmax_element(runs.begin(), runs.end(), [](const NodeRun& a, const NodeRun& b) {
    return a.finished < b.finished;
  });
  const auto worst = std::max_element(runs.begin(), runs.end(), [](const NodeRun& a, const NodeRun& b) {
    return a.worst < b.worst;
  });
  return RaceResult{double(nodes * increments) / run->seconds, worst->worst / 1000,
                    (last->finished - begin) / (first->finished - begin)};
}

// ---- Hand-off ----

struct Spread {
  double median, percentile95;  // milliseconds
};

// One node holds the store's lock for 2 to 10 milliseconds while another waits for it; the time
// from each release to the waiting node's lock, `samples` times.
std::optional<Spread> HandOff(const fs::path& directory, const StoreKind& kind, int samples) {
  int go[2], locked[2], delays[2];
  if (!FreshStore(directory, kind) || pipe(go) != 0 || pipe(locked) != 0 || pipe(delays) != 0) return std::nullopt;
  const auto run = RunNodes(2, [&](int node, int out) -> Work {
    std::shared_ptr<kivbench::CounterStore> store = kind.open(directory, false);
    if (store == nullptr) _exit(4);
    for (const int theirs : node == 1 ? std::array{go[1], locked[0]} : std::array{go[0], locked[1]}) close(theirs);
    if (node == 1) {  // the waiter: takes the lock when told that the holder has it, and gives it back
      return [=] {
        for (int sample = 0; sample < samples; ++sample) {
          char told;
          if (!Receive(go[0], &told) || !store->Lock()) _exit(5);
          const double at = Microseconds(Clock::now());
          if (!store->Unlock() || !Send(locked[1], at)) _exit(6);
        }
      };
    }
    return [=] {
      std::mt19937 random(20261223);
      for (int sample = 0; sample < samples; ++sample) {
        if (!store->Lock() || !Send(go[1], 'g')) _exit(5);
        usleep(useconds_t(2000 + random() % 8000));
        const double released = Microseconds(Clock::now());
        double at;
        if (!store->Unlock() || !Receive(locked[0], &at) || !Send(out, (at - released) / 1000)) _exit(6);
      }
    };
  }, delays[1], {go[0], go[1], locked[0], locked[1], delays[1]});
  std::vector<double> milliseconds;
  for (double one; Receive(delays[0], &one);) milliseconds.push_back(one);
  close(delays[0]);
  if (!run || int(milliseconds.size()) != samples) {
    std::fprintf(stderr, "contention: the hand-off of %s lost a node\n", kind.name);
    return std::nullopt;
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  return Spread{milliseconds[milliseconds.size() / 2],
                milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 95 / 100)]};
}

// ---- Report ----

struct Row {
  const char* figure;
  int nodes;
  std::array<double, kWaits.size()> rate;
};

struct RaceRow {
  int nodes;
  std::vector<std::optional<RaceResult>> results;  // one for each store kind, in their order
};

std::optional<Settings> Parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      settings.nodes = {1, 2};
      settings.calls = 400;
      settings.raceNodes = {2};
      settings.increments = 200;
      settings.samples = 2;
    } else if (argument == "--stores-only") {
      settings.storesOnly = true;
    } else if (argument == "--calls" && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
      settings.calls = std::atol(argv[++i]);
    } else if (argument == "--increments" && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
      settings.increments = std::atol(argv[++i]);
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

void PrintRace(const std::vector<StoreKind>& kinds, const std::vector<RaceRow>& rows, long increments) {
  std::printf("\nrace: each node %ld increments of one counter in one %zu-byte record under its lock; "
              "rates against the floor (blocking OFD locks)\n", increments, kRecordSize);
  std::printf("%5s  %-24s %14s %8s %12s %12s\n", "nodes", "store", "increments/s", "ratio", "worst ms", "last/first");
  for (const RaceRow& row : rows) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const auto& result = row.results[k];
      if (!result) continue;
      const double floor = row.results[0] ? row.results[0]->rate : 0;
      std::printf("%5d  %-24s %14.0f %8.3f %12.2f %12.2f\n", row.nodes, kinds[k].name, result->rate,
                  result->rate / floor, result->worst, result->spread);
    }
  }
}

void PrintHandOffs(const std::vector<StoreKind>& kinds, const std::vector<std::optional<Spread>>& handOffs) {
  std::printf("\nhand-off: a holder keeps the lock 2 to 10 ms; from its release to the waiter's lock\n");
  std::printf("%-24s %10s %10s %8s\n", "store", "median ms", "95th ms", "ratio");
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (!handOffs[k]) continue;
    const double floor = handOffs[0] ? handOffs[0]->median : 0;
    std::printf("%-24s %10.3f %10.3f %8.3f\n", kinds[k].name, handOffs[k]->median, handOffs[k]->percentile95,
                handOffs[k]->median / floor);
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

// The index of the store kind of that name, or nothing where this build lacks it.
std::optional<std::size_t> KindNamed(const std::vector<StoreKind>& kinds, const char* name) {
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (std::strcmp(kinds[k].name, name) == 0) return k;
  }
  return std::nullopt;
}

// The fast hand-off's goals: a rate at least LMDB's, a worst increment and a hand-off median at
// most twice the floor's.
void PrintGoals(const std::vector<StoreKind>& kinds, const std::vector<RaceRow>& rows,
                const std::vector<std::optional<Spread>>& handOffs) {
  const std::size_t fast = *KindNamed(kinds, "toolkit, fast hand-off");
  const auto lmdb = KindNamed(kinds, "LMDB");
  for (const RaceRow& row : rows) {
    const auto& mine = row.results[fast];
    const auto& floor = row.results[0];
    if (lmdb && mine && row.results[*lmdb]) {
      std::printf("ratio race %d nodes, fast hand-off/LMDB: %.3f (target >= 1)\n", row.nodes,
                  mine->rate / row.results[*lmdb]->rate);
    }
    if (mine && floor) {
      std::printf("ratio worst increment %d nodes, fast hand-off/floor: %.3f (target <= 2)\n", row.nodes,
                  mine->worst / floor->worst);
    }
  }
  if (handOffs[fast] && handOffs[0]) {
    std::printf("ratio hand-off median, fast hand-off/floor: %.3f (target <= 2)\n",
                handOffs[fast]->median / handOffs[0]->median);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = Parse(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: contention [--smoke] [--stores-only] [--calls N] [--increments I] [--samples S]\n");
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
  for (const char* figure : {"posting", "records"}) {
    for (int nodes : settings->storesOnly ? std::vector<int>{} : settings->nodes) {
      Row row{figure, nodes, {}};
      for (std::size_t w = 0; w < kWaits.size(); ++w) {
        ChooseWait(kWaits[w].fast);
        const auto rate = std::strcmp(figure, "posting") == 0 ? Posting(work / "board", nodes, settings->calls)
                                                              : Records(records, nodes, settings->calls);
        exact = exact && rate.has_value();
        row.rate[w] = rate.value_or(0);
      }
      rows.push_back(row);
    }
  }
  const std::vector<StoreKind> kinds = kivbench::StoreKinds();
  std::vector<RaceRow> races;
  for (int nodes : settings->raceNodes) {
    RaceRow row{nodes, {}};
    for (const StoreKind& kind : kinds) {
      row.results.push_back(Race(work / "store", kind, nodes, settings->increments));
      exact = exact && row.results.back().has_value();
    }
    races.push_back(row);
  }
  std::vector<std::optional<Spread>> handOffs;
  for (const StoreKind& kind : kinds) {
    const bool slow = std::strcmp(kind.name, "toolkit, default wait") == 0;
    handOffs.push_back(HandOff(work / "store", kind, slow ? settings->samples : 10 * settings->samples));
    exact = exact && handOffs.back().has_value();
  }
  fs::remove_all(work);

  std::printf("contention: %ld calls in all per figure, shared out between the nodes; ratios against one node\n",
              settings->calls);
  PrintTable(rows);
  PrintRace(kinds, races, settings->increments);
  PrintHandOffs(kinds, handOffs);
  std::printf("\n");
  PrintFigures(rows);
  PrintGoals(kinds, races, handOffs);
  std::printf("counts exact: %s\n", exact ? "yes" : "NO");
  return exact ? 0 : 1;
}
