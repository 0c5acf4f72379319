// The stores that race in bench/contention: each keeps one 256-byte record with a 32-bit
// counter at its start, and changes it under the lock that it gives its users.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivbench {

inline constexpr std::size_t kRecordSize = 256;

// One process's handle on a store; opened in the process that uses it, never across a fork.
class CounterStore {
 public:
  virtual ~CounterStore() = default;
  // Takes the record's lock, waiting as the store waits for another process; true when held.
  virtual bool Lock() = 0;
  virtual bool Unlock() = 0;
  // Reads the record, adds one to its counter and writes it back, all under one hold of the lock.
  virtual bool Increment() = 0;
  // The counter as the store holds it.
  virtual std::optional<std::uint32_t> Count() = 0;
};

// How to open a store in a directory of its own; `create` makes it anew with the counter at 0.
using OpenStore = std::unique_ptr<CounterStore> (*)(const std::filesystem::path& directory, bool create);

struct StoreKind {
  const char* name;
  OpenStore open;
  bool fastHandOff;  // the toolkit's stores only: KIV_FAST_HANDOFF=1 while it runs
};

// Every kind of store that this build has: the kernel's blocking locks (the floor) first, then
// LMDB and SQLite where they were found, then the toolkit with each of its waits.
std::vector<StoreKind> StoreKinds();

// A file of `records` records of zeros.
bool MakeRecordFile(const std::string& path, std::size_t records);
// The record with its counter one higher, in place.
void AddOne(unsigned char* record);
// The toolkit's change of the record at `at` of a stream of fsopen: locked with fslock, read,
// one added, written back, unlocked. False when the lock or a transfer failed.
bool IncrementRecord(std::FILE* stream, long at);

std::unique_ptr<CounterStore> OpenBlockingLockStore(const std::filesystem::path& directory, bool create);
std::unique_ptr<CounterStore> OpenToolkitStore(const std::filesystem::path& directory, bool create);
#ifdef KIV_BENCH_LMDB
std::unique_ptr<CounterStore> OpenLmdbStore(const std::filesystem::path& directory, bool create);
#endif
#ifdef KIV_BENCH_SQLITE
std::unique_ptr<CounterStore> OpenSqliteStore(const std::filesystem::path& directory, bool create);
#endif

}  // namespace kivbench
