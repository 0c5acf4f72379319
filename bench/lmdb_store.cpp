// LMDB as a store of the race: the record is the value of one key, its lock the environment's
// writer lock (a write transaction). Commits are not synced to the disk (MDB_NOSYNC), as the
// toolkit's writes reach only the page cache, so that the race measures waiting, not the disk.
#include <lmdb.h>

#include <array>
#include <cstring>
#include <utility>

#include "stores.h"

namespace kivbench {
namespace {

// Keeps a counter record in LMDB, where holding the lock means holding an open write transaction.
// OpenLmdbStore sets up the environment and hands it to an LmdbStore, which closes it when
// destroyed. Lock and Unlock begin and commit the transaction in held_; Increment runs its read,
// change and write between them, while Count reads through a transaction of its own.
constexpr char kKey[] = "counter";

class LmdbStore : public CounterStore {
 public:
  LmdbStore(MDB_env* environment, MDB_dbi database) : environment_(environment), database_(database) {}
  // LMDB requires transactions to end before their environment closes, so a lock still held is
  // aborted first.
  ~LmdbStore() override {
    if (held_ != nullptr) mdb_txn_abort(held_);
    mdb_env_close(environment_);
  }
  bool Lock() override { return mdb_txn_begin(environment_, nullptr, 0, &held_) == MDB_SUCCESS; }
  // The commit frees the transaction even when it fails, so held_ is cleared first and the
  // destructor cannot abort it again.
  bool Unlock() override { return mdb_txn_commit(std::exchange(held_, nullptr)) == MDB_SUCCESS; }
  // Takes the lock itself, so it must not be called between Lock and Unlock: LMDB allows a thread
  // one write transaction at a time.
  bool Increment() override {
    if (!Lock()) return false;
    std::array<unsigned char, kRecordSize> record;
    bool changed = Get(held_, record.data());
    AddOne(record.data());
    MDB_val key{sizeof kKey, const_cast<char*>(kKey)}, value{record.size(), record.data()};
    changed = changed && mdb_put(held_, database_, &key, &value, 0) == MDB_SUCCESS;
    // Unlock comes first in the condition, so the writer lock is released even when the read or
    // the put failed.
    return Unlock() && changed;
  }
  std::optional<std::uint32_t> Count() override {
    // A read-only transaction sees the last committed record and does not wait for the writer.
    MDB_txn* reading = nullptr;
    if (mdb_txn_begin(environment_, nullptr, MDB_RDONLY, &reading) != MDB_SUCCESS) return std::nullopt;
    std::array<unsigned char, kRecordSize> record;
    const bool got = Get(reading, record.data());
    mdb_txn_abort(reading);
    if (!got) return std::nullopt;
    std::uint32_t count;
    std::memcpy(&count, record.data(), sizeof count);
    return count;
  }

 private:
  bool Get(MDB_txn* transaction, unsigned char* record) {
    MDB_val key{sizeof kKey, const_cast<char*>(kKey)}, value{};
    if (mdb_get(transaction, database_, &key, &value) != MDB_SUCCESS || value.mv_size != kRecordSize) return false;
    // LMDB's pointer is valid only within the transaction; the copy can be changed, and outlives
    // the abort in Count.
    std::memcpy(record, value.mv_data, kRecordSize);
    return true;
  }
  MDB_env* environment_;
  MDB_dbi database_;
  MDB_txn* held_ = nullptr;
};

// The database with its record of zeros.
bool Create(MDB_env* environment, MDB_dbi database) {
  MDB_txn* transaction = nullptr;
  if (mdb_txn_begin(environment, nullptr, 0, &transaction) != MDB_SUCCESS) return false;
  std::array<unsigned char, kRecordSize> zeros{};
  MDB_val key{sizeof kKey, const_cast<char*>(kKey)}, value{zeros.size(), zeros.data()};
  if (mdb_put(transaction, database, &key, &value, 0) != MDB_SUCCESS) {
    mdb_txn_abort(transaction);
    return false;
  }
  return mdb_txn_commit(transaction) == MDB_SUCCESS;
}

}  // namespace

std::unique_ptr<CounterStore> OpenLmdbStore(const std::filesystem::path& directory, bool create) {
  MDB_env* environment = nullptr;
  if (mdb_env_create(&environment) != MDB_SUCCESS) return nullptr;
  MDB_txn* opening = nullptr;
  MDB_dbi database = 0;
  // The handle must be committed before other transactions use it, and before Create begins its
  // own write transaction.
  const bool opened = mdb_env_open(environment, directory.c_str(), MDB_NOSYNC, 0644) == MDB_SUCCESS &&
                      mdb_txn_begin(environment, nullptr, 0, &opening) == MDB_SUCCESS &&
                      mdb_dbi_open(opening, nullptr, 0, &database) == MDB_SUCCESS &&
                      mdb_txn_commit(std::exchange(opening, nullptr)) == MDB_SUCCESS &&
                      (!create || Create(environment, database));
  if (opening != nullptr) mdb_txn_abort(opening);
  if (!opened) {
    mdb_env_close(environment);
    return nullptr;
  }
  return std::make_unique<LmdbStore>(environment, database);
}

}  // namespace kivbench
