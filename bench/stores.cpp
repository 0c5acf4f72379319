// The floor (the kernel's blocking open-file-description locks) and the toolkit as stores of the
// race, and the list of every store of this build.
#include "stores.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <kiv/sfiles.h>

namespace kivbench {
namespace {

namespace fs = std::filesystem;

std::string RecordPath(const fs::path& directory) { return (directory / "RECORD.DAT").string(); }

std::uint32_t CounterOf(const unsigned char* record) {
  std::uint32_t count;
  std::memcpy(&count, record, sizeof count);  // the host is little-endian, as the board's files
  return count;
}

// The record under blocking open-file-description locks, moved with pread and pwrite: what the
// kernel gives at the least cost, and the floor that every other store is measured against.
class BlockingLockStore : public CounterStore {
 public:
  explicit BlockingLockStore(int handle) : handle_(handle) {}
  ~BlockingLockStore() override { close(handle_); }
  bool Lock() override { return Set(F_WRLCK, F_OFD_SETLKW); }
  bool Unlock() override { return Set(F_UNLCK, F_OFD_SETLK); }
  bool Increment() override {
    std::array<unsigned char, kRecordSize> record;
    if (!Lock()) return false;
    bool changed = pread(handle_, record.data(), record.size(), 0) == ssize_t(record.size());
    AddOne(record.data());
    changed = changed && pwrite(handle_, record.data(), record.size(), 0) == ssize_t(record.size());
    return Unlock() && changed;
  }
  std::optional<std::uint32_t> Count() override {
    std::array<unsigned char, kRecordSize> record;
    if (pread(handle_, record.data(), record.size(), 0) != ssize_t(record.size())) return std::nullopt;
    return CounterOf(record.data());
  }

 private:
  bool Set(short type, int command) {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_len = kRecordSize;
    int result;
    while ((result = fcntl(handle_, command, &request)) != 0 && errno == EINTR) {
    }
    return result == 0;
  }
  int handle_;
};

// The record through the toolkit: a stream of fsopen, the lock of fslock held from the read to
// the write, with the wait that KIV_FAST_HANDOFF chooses.
class ToolkitStore : public CounterStore {
 public:
  explicit ToolkitStore(std::FILE* stream) : stream_(stream) {}
  ~ToolkitStore() override { std::fclose(stream_); }
  bool Lock() override { return fslock(stream_, 0, kRecordSize) == 0; }
  bool Unlock() override {
    fsunlock(stream_, 0, kRecordSize);
    return true;
  }
  bool Increment() override { return IncrementRecord(stream_, 0); }
  std::optional<std::uint32_t> Count() override {
    std::array<unsigned char, kRecordSize> record;
    if (std::fseek(stream_, 0, SEEK_SET) != 0 || fsread(record.data(), kRecordSize, 1, stream_) != 1) {
      return std::nullopt;
    }
    return CounterOf(record.data());
  }

 private:
  std::FILE* stream_;
};

}  // namespace

bool MakeRecordFile(const std::string& path, std::size_t records) {
  const std::vector<char> zeros(records * kRecordSize, 0);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  const bool written = file != nullptr && std::fwrite(zeros.data(), 1, zeros.size(), file) == zeros.size();
  return file != nullptr && std::fclose(file) == 0 && written;
}

void AddOne(unsigned char* record) {
  const std::uint32_t count = CounterOf(record) + 1;
  std::memcpy(record, &count, sizeof count);
}

bool IncrementRecord(std::FILE* stream, long at) {
  std::array<unsigned char, kRecordSize> record;
  if (std::fseek(stream, at, SEEK_SET) != 0 || fslock(stream, at, kRecordSize) != 0) return false;
  bool changed = fsreadlocked(record.data(), kRecordSize, 1, stream) == 1;
  AddOne(record.data());
  changed = changed && std::fseek(stream, at, SEEK_SET) == 0 &&
            fswritelocked(record.data(), kRecordSize, 1, stream) == 1;
  fsunlock(stream, at, kRecordSize);
  return changed;
}

std::unique_ptr<CounterStore> OpenBlockingLockStore(const fs::path& directory, bool create) {
  const std::string path = RecordPath(directory);
  if (create && !MakeRecordFile(path, 1)) return nullptr;
  const int handle = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (handle < 0) return nullptr;
  return std::make_unique<BlockingLockStore>(handle);
}

std::unique_ptr<CounterStore> OpenToolkitStore(const fs::path& directory, bool create) {
  const std::string path = RecordPath(directory);
  if (create && !MakeRecordFile(path, 1)) return nullptr;
  KivCheckForShareExe();
  std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
  if (stream == nullptr) return nullptr;
  return std::make_unique<ToolkitStore>(stream);
}

std::vector<StoreKind> StoreKinds() {
  return {
      {"blocking OFD locks", OpenBlockingLockStore, false},
#ifdef KIV_BENCH_LMDB
      {"LMDB", OpenLmdbStore, false},
#endif
#ifdef KIV_BENCH_SQLITE
      {"SQLite WAL", OpenSqliteStore, false},
#endif
      {"toolkit, default wait", OpenToolkitStore, false},
      {"toolkit, fast hand-off", OpenToolkitStore, true},
  };
}

}  // namespace kivbench
