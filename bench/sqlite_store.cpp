// SQLite as a store of the race: the record is a blob in a table of one row, in a database in WAL
// mode whose writers wait for each other through a busy timeout of the same minute as the
// toolkit's. Its lock is a write transaction (BEGIN IMMEDIATE). Commits are not synced to the disk
// (synchronous=OFF), as the toolkit's writes reach only the page cache.
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <string>

#include "stores.h"

namespace kivbench {
namespace {

constexpr int kBusyTimeoutMilliseconds = 60000;
static_assert(kRecordSize == 256, "the table is made with a zeroblob(256)");

class SqliteStore : public CounterStore {
 public:
  explicit SqliteStore(sqlite3* database) : database_(database) {}
  ~SqliteStore() override {
    sqlite3_finalize(select_);
    sqlite3_finalize(update_);
    sqlite3_close(database_);
  }
  bool Prepare() {
    return sqlite3_prepare_v2(database_, "SELECT record FROM counter WHERE id = 1", -1, &select_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(database_, "UPDATE counter SET record = ?1 WHERE id = 1", -1, &update_, nullptr) ==
               SQLITE_OK;
  }
  bool Lock() override { return Execute("BEGIN IMMEDIATE"); }
  bool Unlock() override { return Execute("COMMIT"); }
  bool Increment() override {
    if (!Lock()) return false;
    std::array<unsigned char, kRecordSize> record;
    bool changed = Read(record.data());
    AddOne(record.data());
    changed = changed && sqlite3_bind_blob(update_, 1, record.data(), int(record.size()), SQLITE_STATIC) == SQLITE_OK &&
              sqlite3_step(update_) == SQLITE_DONE;
    sqlite3_reset(update_);
    return Unlock() && changed;
  }
  std::optional<std::uint32_t> Count() override {
    std::array<unsigned char, kRecordSize> record;
    if (!Read(record.data())) return std::nullopt;
    std::uint32_t count;
    std::memcpy(&count, record.data(), sizeof count);
    return count;
  }

 private:
  bool Execute(const char* statement) {
    return sqlite3_exec(database_, statement, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool Read(unsigned char* record) {
    const bool got = sqlite3_step(select_) == SQLITE_ROW && sqlite3_column_bytes(select_, 0) == int(kRecordSize);
    if (got) std::memcpy(record, sqlite3_column_blob(select_, 0), kRecordSize);
    sqlite3_reset(select_);
    return got;
  }
  sqlite3* database_;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
};

}  // namespace

std::unique_ptr<CounterStore> OpenSqliteStore(const std::filesystem::path& directory, bool create) {
  sqlite3* database = nullptr;
  const std::string path = (directory / "counter.db").string();
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &database, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(database);
    return nullptr;
  }
  auto store = std::make_unique<SqliteStore>(database);
  const char* setUp = create ? "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;"
                               "CREATE TABLE counter (id INTEGER PRIMARY KEY, record BLOB);"
                               "INSERT INTO counter VALUES (1, zeroblob(256));"
                             : "PRAGMA synchronous = OFF;";
  if (sqlite3_busy_timeout(database, kBusyTimeoutMilliseconds) != SQLITE_OK ||
      sqlite3_exec(database, setUp, nullptr, nullptr, nullptr) != SQLITE_OK || !store->Prepare()) {
    return nullptr;
  }
  return store;
}

}  // namespace kivbench
