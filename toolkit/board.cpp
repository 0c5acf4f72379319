// The board handle of <kiv/board.h>: a board's paths and waits, the streams that each thread
// keeps of its numbered files, and the failure of each thread's last call.
//
// A transfer of a numbered file is three system calls: the lock of its bytes, one positioned
// read or write, the unlock. Each thread of a board has open files of its own: the kernel's locks
// belong to an open file, not to a thread, so the locks of one open file shared by two threads
// would not exclude them from each other; with a file each, they exclude the board's threads as
// they exclude other nodes, and a transfer takes no lock of the process's. A configuration file
// is opened for each call, as the nodes open it.
#include <kiv/board.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board_copy.h"
#include "classic.h"
#include "dos.h"
#include "internal.h"
#include "record_table.h"
#include "retry.h"

namespace {

using kiv::Direction;

constexpr long kMostRecords = INT16_MAX;  // record numbers are 16-bit

// ---- What a call came to ----

struct Outcome {
  Outcome() = default;
  Outcome(kiv_status status_, const char* prefix_, const char* name_ = "", std::string path_ = {}, int error_ = 0)
      : status(status_), prefix(prefix_), name(name_), path(std::move(path_)), error(error_) {}
  kiv_status status = KIV_OK;
  const char* prefix = "";  // the fixed message: its start and the file's name
  const char* name = "";
  std::string path;          // the host path of the file
  int error = 0;
  explicit operator bool() const { return status != KIV_OK; }
};

Outcome Misuse() { return {KIV_MISUSE, "Misuse of the board handle", ""}; }

kiv_status StatusOfRefusedOpen(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return KIV_NOT_FOUND;
    case EACCES:
    case EAGAIN: return KIV_HELD;
    case EPERM:
    case EROFS: return KIV_NO_PERMISSION;
    case EISDIR:
    case ENXIO:
    case ELOOP:
    case ENAMETOOLONG: return KIV_MALFORMED;
    case ENOMEM: return KIV_NO_MEMORY;
    default: return KIV_IO;
  }
}

// The failure of each thread's last call on each board that failed, looked up by the board's
// serial (0: the last failed open), so that a board closed and another made at its address never
// meet. A success takes its board's entry away; the entries of boards closed since are let go
// when the thread keeps its next failure.
struct Kept {
  std::uint64_t board = 0;
  std::string message;
  std::string path;
  int error = 0;
};
thread_local bool anyKept = false;  // whether an entry is kept: a success then may have one to clear
struct ThreadState;
thread_local ThreadState* threadState = nullptr;  // made at the thread's first need (StateOfThisThread)
std::vector<Kept>& KeptOfThisThread();
void KeepWithoutMemory(std::uint64_t board);

Kept* KeptFor(std::uint64_t board) {
  for (Kept& entry : KeptOfThisThread()) {
    if (entry.board == board) return &entry;
  }
  return nullptr;
}

void ForgetClosedBoards(std::vector<Kept>& entries);

void Keep(std::uint64_t board, const Outcome& outcome) {
  if (outcome.status == KIV_OK) {
    if (!anyKept) return;
    std::vector<Kept>& kept = KeptOfThisThread();
    std::erase_if(kept, [board](const Kept& entry) { return entry.board == board; });
    anyKept = !kept.empty();
    return;
  }
  try {
    Kept* entry = KeptFor(board);
    if (entry == nullptr) {
      ForgetClosedBoards(KeptOfThisThread());
      entry = &KeptOfThisThread().emplace_back();
    }
    anyKept = true;
    const std::optional<std::string> hostPath = dos::HostPath(outcome.path.c_str());
    *entry = {board, std::string(outcome.prefix) + outcome.name, hostPath.value_or(outcome.path), outcome.error};
  } catch (const std::bad_alloc&) {
    KeepWithoutMemory(board);
  }
}

// ---- Paths ----

bool IsRooted(const std::string& path) {
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive || (!path.empty() && (path[0] == '/' || path[0] == '\\'));
}

std::string Within(const std::string& directory, const std::string& name) {
  if (IsRooted(name)) return name;
  return directory + "\\" + name;
}

// What a call asks of a file's row, found once for every row.
struct RowFacts {
  const char* messageName;
  bool conference;  // a conference's file: Mnnnn.PTR, .IDX, .TXT
};
constexpr std::size_t kRows = kiv::table::kFiles.size();
constexpr std::array<RowFacts, kRows> kFacts = [] {
  std::array<RowFacts, kRows> facts{};
  for (std::size_t i = 0; i < kRows; ++i) {
    const kiv::table::File& row = kiv::table::kFiles[i];
    facts[i] = {kiv::table::MessageName(row.info), kiv::table::ConferenceExtension(row) != nullptr};
  }
  return facts;
}();

// The row of a file of the table, from 0; kRows for any other pointer.
std::size_t RowIndex(const kiv_file_info* file) {
  for (std::size_t i = 0; i < kRows; ++i) {
    if (&kiv::table::kFiles[i].info == file) return i;
  }
  return kRows;
}

const char* MessageName(const kiv_file_info& file) { return kFacts[RowIndex(&file)].messageName; }
bool IsConferenceFile(const kiv_file_info& file) { return kFacts[RowIndex(&file)].conference; }

// ---- The streams of each thread ----

struct FileKey {
  const kiv_file_info* file;
  long conference;
  bool operator==(const FileKey&) const = default;
};

}  // namespace

struct kiv_board {
  std::uint64_t serial;
  std::string node;  // node 1's directory, rooted
  std::string mainDirectory;  // as SYSDAT2.DAT names it
  std::string main;           // rooted
  sfiles::WaitPolicy wait;
  bool noLinks = false;  // KIV_BOARD_NO_LINKS
  long conferences = 0, fileAreas = 0;
  bool aliases = false;
  std::array<std::size_t, kRows> recordSizes{};  // of each row on this board, as counted at the open
  std::vector<std::FILE*> streams;  // every thread's, closed with the board; guarded by Boards::mutex

  void CountRecordSizes() {
    for (std::size_t i = 0; i < kRows; ++i) {
      recordSizes[i] = kiv_file_record_size(&kiv::table::kFiles[i].info, conferences, fileAreas);
    }
  }
};

namespace {

// Every open board, and the streams that its threads have opened. The mutex is taken only to
// open or close a board or a stream, never across a wait or a transfer.
struct Boards {
  std::mutex mutex;
  std::set<kiv_board*> open;
  std::atomic<std::uint64_t> closed{0};  // boards closed so far: a thread's streams of one may be stale
};
Boards& OpenBoards() {
  static Boards* boards = new Boards;  // never destroyed: a board may be closed during exit
  return *boards;
}

kiv_board* OpenBoard(std::uint64_t serial) {
  for (kiv_board* board : OpenBoards().open) {
    if (board->serial == serial) return board;
  }
  return nullptr;
}

void ForgetClosedBoards(std::vector<Kept>& entries) {
  const std::lock_guard guard(OpenBoards().mutex);
  std::erase_if(entries, [](const Kept& entry) { return entry.board != 0 && OpenBoard(entry.board) == nullptr; });
}

// A numbered file that one thread has open for one board: each thread has open files of its own,
// so that the kernel's locks, which belong to an open file, exclude the board's threads from each
// other as they exclude other nodes, and a transfer takes no lock of the process's.
struct ThreadStream {
  std::uint64_t board;
  FileKey key;
  std::FILE* stream;
  int writeRefused;  // opened for reading alone: the errno that refused writing; else 0
  std::uint64_t lastUse;
};

// A thread keeps this many files of conferences open for each board at most; one more closes the
// one that it used longest ago.
constexpr std::size_t kMostConferenceFiles = 16;

void CloseStream(kiv_board& board, std::FILE* stream) {
  std::erase(board.streams, stream);
  std::fclose(stream);
}

class ThreadStreams {
 public:
  ~ThreadStreams() {
    const std::lock_guard guard(OpenBoards().mutex);
    for (const ThreadStream& entry : streams_) {
      if (kiv_board* board = OpenBoard(entry.board)) CloseStream(*board, entry.stream);
    }
  }

  ThreadStream* Find(const kiv_board& board, const FileKey& key) {
    for (ThreadStream& entry : streams_) {
      if (entry.board == board.serial && entry.key == key) {
        entry.lastUse = ++uses_;
        return &entry;
      }
    }
    return nullptr;
  }

  // Keeps a stream that this thread opened for the board; false, the stream closed, when there is
  // no memory for it.
  bool Add(kiv_board& board, const FileKey& key, std::FILE* stream, int writeRefused) {
    const std::lock_guard guard(OpenBoards().mutex);
    ForgetClosedBoards();
    try {
      board.streams.push_back(stream);
      try {
        streams_.push_back({board.serial, key, stream, writeRefused, ++uses_});
      } catch (const std::bad_alloc&) {
        board.streams.pop_back();
        throw;
      }
    } catch (const std::bad_alloc&) {
      std::fclose(stream);
      return false;
    }
    if (IsConferenceFileKey(key)) CloseConferenceFilesBeyond(board);
    return true;
  }

 private:
  static bool IsConferenceFileKey(const FileKey& key) { return std::string_view(key.file->name).starts_with("Mnnnn."); }

  // Called with the mutex held.
  void ForgetClosedBoards() {
    const std::uint64_t closed = OpenBoards().closed.load();
    if (closed == closedSeen_) return;
    closedSeen_ = closed;
    std::erase_if(streams_, [](const ThreadStream& entry) { return OpenBoard(entry.board) == nullptr; });
  }

  // Called with the mutex held.
  void CloseConferenceFilesBeyond(kiv_board& board) {
    for (;;) {
      std::size_t count = 0;
      auto oldest = streams_.end();
      for (auto it = streams_.begin(); it != streams_.end(); ++it) {
        if (it->board != board.serial || !IsConferenceFileKey(it->key)) continue;
        ++count;
        if (oldest == streams_.end() || it->lastUse < oldest->lastUse) oldest = it;
      }
      if (count <= kMostConferenceFiles) return;
      CloseStream(board, oldest->stream);
      streams_.erase(oldest);
    }
  }

  std::vector<ThreadStream> streams_;
  std::uint64_t uses_ = 0;
  std::uint64_t closedSeen_ = 0;
};
// What a thread keeps of the boards: its streams and its failures. Made at the thread's first
// need and destroyed when it ends, through a key of the threads library rather than a
// thread_local object, whose destructor not every host's run-time runs safely at a thread's end.
struct ThreadState {
  ThreadStreams streams;
  std::vector<Kept> kept;
};

void DestroyThreadState(void* state) { delete static_cast<ThreadState*>(state); }

pthread_key_t ThreadStateKey() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    if (pthread_key_create(&made, DestroyThreadState) != 0) throw std::bad_alloc();
    return made;
  }();
  return key;
}

// This thread's state; throws std::bad_alloc where it cannot be made.
ThreadState& StateOfThisThread() {
  if (threadState == nullptr) {
    auto* made = new ThreadState;
    if (pthread_setspecific(ThreadStateKey(), made) != 0) {
      delete made;
      throw std::bad_alloc();
    }
    threadState = made;
  }
  return *threadState;
}

std::vector<Kept>& KeptOfThisThread() { return StateOfThisThread().kept; }

// The board's failure as no memory left, in an entry that is there already: nothing more can be
// made now.
void KeepWithoutMemory(std::uint64_t board) {
  if (threadState == nullptr) return;
  for (Kept& entry : threadState->kept) {
    if (entry.board == board) entry = {board, {}, {}, ENOMEM};
  }
}

#ifndef _WIN32
// A fork finds the mutex free in the child, whatever thread held it at the fork.
void BeforeFork() { OpenBoards().mutex.lock(); }
void AfterFork() { OpenBoards().mutex.unlock(); }
#endif

std::atomic<std::uint64_t> serials{0};

void Register(kiv_board* board) {
#ifndef _WIN32
  static const bool watching = pthread_atfork(BeforeFork, AfterFork, AfterFork) == 0;
  (void)watching;
#endif
  const std::lock_guard guard(OpenBoards().mutex);
  OpenBoards().open.insert(board);
}

// Takes the board out of the open ones and closes every thread's stream of it.
void Unregister(kiv_board* board) {
  const std::lock_guard guard(OpenBoards().mutex);
  if (OpenBoards().open.erase(board) == 0) return;
  for (std::FILE* stream : board->streams) std::fclose(stream);
  board->streams.clear();
  OpenBoards().closed.fetch_add(1);
}

// A file of the board as one call resolves it.
std::string PathOf(const kiv_board& board, const kiv_where& where);

// A file of the board as one call resolves it. Its path is composed only where it is needed (an
// open, a failure's report): a transfer of a file that the board keeps open needs none.
struct Target {
  FileKey key;
  const char* name;  // as the messages name it
  std::size_t recordSize;
  bool configuration;
  const kiv_board* board = nullptr;  // with `where`, what the path is composed from; null: `path` is given
  kiv_where where{};
  mutable std::string path;

  const std::string& Path() const {
    if (path.empty() && board != nullptr) path = PathOf(*board, where);
    return path;
  }
};

std::string PathOf(const kiv_board& board, const kiv_where& where) {
  const kiv_file_info& file = *where.file;
  switch (file.place) {
    case KIV_PLACE_NODE_DIRECTORY: return Within(board.node, file.name);
    case KIV_PLACE_MAIN_DIRECTORY: return Within(board.main, file.name);
    case KIV_PLACE_CALLERS_DIRECTORY: return Within(Within(board.node, where.directory), file.name);
    case KIV_PLACE_MWORK: break;
  }
  if (!IsConferenceFile(file)) return Within(board.main, std::string("MWORK\\") + file.name);
  char name[24];
  std::snprintf(name, sizeof name, "MWORK\\M%04ld.%s", where.conference, file.name + 6);
  return Within(board.main, name);
}

// The file that `where` names on the board; a misuse for a null or foreign file, a conference
// given to a file that has none, or a file in a directory of the caller's without one.
Outcome Resolve(const kiv_board* board, const kiv_where* where, Target* target) {
  const std::size_t row = where != nullptr ? RowIndex(where->file) : kRows;
  if (board == nullptr || row == kRows) return Misuse();
  const kiv_file_info& file = *where->file;
  const bool conference = kFacts[row].conference;
  if ((!conference && where->conference != 0) || (file.place == KIV_PLACE_CALLERS_DIRECTORY) != (where->directory != nullptr)) {
    return Misuse();
  }
  if (conference && (where->conference < 0 || where->conference > kMostRecords)) {
    return {KIV_OUT_OF_RANGE, "Conference out of range: ", kFacts[row].messageName};
  }
  try {
    *target = {{&file, where->conference}, kFacts[row].messageName, board->recordSizes[row],
               file.family == KIV_FAMILY_CONFIGURATION, board, *where, {}};
  } catch (const std::bad_alloc&) {
    return {KIV_NO_MEMORY, "Not enough memory!"};
  }
  return {};
}

Outcome OpenRefused(const Target& target, int error) {
  return {StatusOfRefusedOpen(error), "Unable to open: ", target.name, target.Path(), error};
}

Outcome TransferFailed(const Target& target, Direction direction, kiv_status status, int error) {
  return {status, kiv::TransferFailure(direction), target.name, target.Path(), error};
}

// The stream of an open of the target, as the board takes it: where it takes no links, refused
// (closed, null with errno ELOOP) when the file's name is not itself the file that was opened.
std::FILE* AsTaken(const kiv_board& board, const Target& target, std::FILE* stream) {
  if (stream == nullptr || !board.noLinks || dos::NamesOpenFileItself(target.Path().c_str(), fileno(stream))) {
    return stream;
  }
  std::fclose(stream);
  errno = ELOOP;
  return nullptr;
}

// The file opened for reading and writing, created when missing; where this user may only read
// it (a service that shows the board), opened for reading, with the errno that refused writing.
std::FILE* OpenToReadAtLeast(const kiv_board& board, const Target& target, int* writeRefused) {
  if (std::FILE* stream = kiv::OpenOrCreate(target.Path().c_str(), board.wait)) return AsTaken(board, target, stream);
  const int refusal = errno;
  if (refusal != EPERM && refusal != EROFS) return nullptr;
  std::FILE* stream = sfiles::OpenWithRetries(target.Path().c_str(), "rb", KIV_SH_DENYNO, board.wait);
  *writeRefused = refusal;
  if (stream == nullptr) errno = refusal;
  return AsTaken(board, target, stream);
}

// This thread's stream of a numbered file of the board, opened at its first use here (an open may
// wait for another node) and kept for the next; null, with the failure, when it cannot be opened.
const ThreadStream* StreamOf(kiv_board& board, const Target& target, Outcome* failure) {
  if (const ThreadStream* kept = StateOfThisThread().streams.Find(board, target.key)) return kept;
  int writeRefused = 0;
  std::FILE* opened = OpenToReadAtLeast(board, target, &writeRefused);
  if (opened == nullptr) {
    *failure = OpenRefused(target, errno);
    return nullptr;
  }
  if (!StateOfThisThread().streams.Add(board, target.key, opened, writeRefused)) {
    *failure = {KIV_NO_MEMORY, "Not enough memory!"};
    return nullptr;
  }
  return StateOfThisThread().streams.Find(board, target.key);
}

// The lock of [offset, offset + length) on the stream, waited for as the board waits, held
// while this lives.
class LockHeld {
 public:
  LockHeld(const sfiles::WaitPolicy& wait, std::FILE* stream, long offset, long length)
      : wait_(wait), stream_(stream), offset_(offset), length_(length) {
    locking_ = length != 0 && (IsShare != 0 || !wait.lockWhileIsShare);
    held_ = !locking_ || sfiles::LockWithRetries(stream, offset, length, wait_);
    error_ = held_ ? 0 : errno;
  }
  ~LockHeld() {
    if (held_ && locking_) sfiles::Unlock(fileno(stream_), offset_, length_, wait_);
  }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;

  bool held() const { return held_; }
  int error() const { return error_; }

 private:
  const sfiles::WaitPolicy& wait_;
  std::FILE* stream_;
  long offset_, length_;
  bool locking_;
  bool held_;
  int error_;
};

using dos::ReadAt;
using dos::WriteAt;

// What a read of `length` bytes that moved `moved` means: a record the file does not hold, a
// partial one (every configuration file holds its record whole), or the host's failure.
Outcome ReadOutcome(const Target& target, long moved, std::size_t length, int error) {
  if (moved < 0) return TransferFailed(target, Direction::kRead, KIV_IO, error);
  if (std::size_t(moved) == length) return {};
  const bool partial = target.configuration || std::size_t(moved) % target.recordSize != 0;
  return TransferFailed(target, Direction::kRead, partial ? KIV_MALFORMED : KIV_OUT_OF_RANGE, 0);
}

// The stream of the target for one call, opened and locked at [offset, offset + length), given
// to `work` (the stream and its descriptor); the lock released, a configuration file closed, and
// the claim let go before the outcome is given back.
template <typename Work>
Outcome UnderLock(kiv_board& board, const Target& target, long offset, long length, Direction direction, bool writes,
                  Work work) {
  const auto locked = [&](std::FILE* stream) -> Outcome {
    const int handle = fileno(stream);
    if (!dos::OwnsHandle(handle)) return TransferFailed(target, direction, KIV_IO, errno);
    const LockHeld lock(board.wait, stream, offset, length);
    if (!lock.held()) {
      return TransferFailed(target, direction, lock.error() == EACCES ? KIV_HELD : KIV_IO, lock.error());
    }
    return work(handle);
  };
  if (target.configuration) {
    const kiv::Stream stream(AsTaken(
        board, target, sfiles::OpenWithRetries(target.Path().c_str(), writes ? "r+b" : "rb", KIV_SH_DENYNO, board.wait)));
    if (!stream) return OpenRefused(target, errno);
    return locked(stream.get());
  }
  Outcome failure;
  const ThreadStream* file = StreamOf(board, target, &failure);
  if (file == nullptr) return failure;
  if (writes && file->writeRefused != 0) return OpenRefused(target, file->writeRefused);
  return locked(file->stream);
}

// Records first to first + count - 1 of the target: their bytes, or a failure when they are
// not records that the file can have.
Outcome RunBytes(const Target& target, long first, long count, std::size_t size, Direction direction, long* offset,
                 long* length) {
  if (target.recordSize == 0) return Misuse();
  const long most = target.configuration ? 1 : kMostRecords;
  if (first < 1 || count < 1 || first > most || count > most - first + 1) {
    return TransferFailed(target, direction, KIV_OUT_OF_RANGE, 0);
  }
  if (size != std::size_t(count) * target.recordSize) return Misuse();
  *offset = (first - 1) * long(target.recordSize);
  *length = long(size);
  return {};
}

Outcome Transfer(kiv_board* board, const kiv_where* where, long first, long count, void* records, std::size_t size,
                 Direction direction) {
  Target target;
  if (Outcome outcome = Resolve(board, where, &target)) return outcome;
  long offset = 0, length = 0;
  if (Outcome outcome = RunBytes(target, first, count, size, direction, &offset, &length)) return outcome;
  if (records == nullptr) return Misuse();
  return UnderLock(*board, target, offset, length, direction, direction == Direction::kWrite, [&](int handle) -> Outcome {
    if (direction == Direction::kRead) {
      const long moved = ReadAt(handle, records, size, offset);
      return ReadOutcome(target, moved, size, errno);
    }
    if (WriteAt(handle, records, size, offset) != long(size)) {
      return TransferFailed(target, Direction::kWrite, KIV_IO, errno);
    }
    return {};
  });
}

// Reads record n, lets `change` alter its bytes and writes it back, under one lock of the
// record, so that no other node's change between the read and the write is lost.
template <typename Change>
Outcome ChangeRecord(kiv_board& board, const Target& target, long n, Change change) {
  long offset = 0, length = 0;
  if (Outcome outcome = RunBytes(target, n, 1, target.recordSize, Direction::kRead, &offset, &length)) return outcome;
  std::vector<unsigned char> record;
  try {
    record.resize(target.recordSize);
  } catch (const std::bad_alloc&) {
    return {KIV_NO_MEMORY, "Not enough memory!"};
  }
  return UnderLock(board, target, offset, length, Direction::kRead, true, [&](int handle) -> Outcome {
    if (Outcome outcome = ReadOutcome(target, ReadAt(handle, record.data(), record.size(), offset), record.size(), errno)) {
      return outcome;
    }
    change(record.data());
    if (WriteAt(handle, record.data(), record.size(), offset) != length) {
      return TransferFailed(target, Direction::kWrite, KIV_IO, errno);
    }
    return {};
  });
}

Outcome Count(kiv_board& board, const Target& target, long* count) {
  if (target.recordSize == 0) return Misuse();
  const auto counted = [&](std::FILE* stream) -> Outcome {
    const long length = dos::filelength(fileno(stream));
    if (length < 0) return TransferFailed(target, Direction::kRead, KIV_IO, errno);
    *count = std::min(length / long(target.recordSize), target.configuration ? 1L : kMostRecords);
    return {};
  };
  if (target.configuration) {
    const kiv::Stream stream(
        AsTaken(board, target, sfiles::OpenWithRetries(target.Path().c_str(), "rb", KIV_SH_DENYNO, board.wait)));
    if (!stream) return OpenRefused(target, errno);
    return counted(stream.get());
  }
  Outcome failure;
  const ThreadStream* file = StreamOf(board, target, &failure);
  return file != nullptr ? counted(file->stream) : failure;
}

// ---- Searches ----

// Searches the records of a file of keys under one lock of all of them: `keyOf(handle, record,
// &key)` reads one key; `search(count, keyOf)` bisects.
template <typename Search>
Outcome SearchUnderLock(kiv_board& board, const Target& target, Search search) {
  long count = 0;
  if (Outcome outcome = Count(board, target, &count)) return outcome;
  if (count == 0) return {};
  return UnderLock(board, target, 0, count * long(target.recordSize), Direction::kRead, false,
                   [&](int handle) { return search(handle, int(count)); });
}

Target TargetOf(const kiv_board& board, const char* name, long conference = 0) {
  const kiv_where where = {kiv_file_find(name), conference, nullptr};
  Target target;
  Resolve(&board, &where, &target);
  return target;
}

Outcome FindUser(kiv_board& board, std::uint32_t key, long* record) {
  *record = 0;
  for (const char* index : {"USERS.IDX", "ALIAS.IDX"}) {
    if (*index == 'A' && !board.aliases) break;
    const Target target = TargetOf(board, index);
    Outcome outcome = SearchUnderLock(board, target, [&](int handle, int count) -> Outcome {
      Outcome failure;
      UserIndexEntry entry{};
      const auto keyOf = [&](int n, std::uint32_t* there) {
        const long at = long(n - 1) * long(sizeof entry);
        failure = ReadOutcome(target, ReadAt(handle, &entry, sizeof entry, at), sizeof entry, errno);
        *there = entry.UserKey;
        return !failure;
      };
      const kiv::Bisection bisection = kiv::Bisect(key, count, keyOf);
      if (bisection.found) *record = entry.UserRecordNumber;
      return failure;
    });
    if (outcome || *record != 0) return outcome;
  }
  return {KIV_NOT_FOUND, "User not found"};
}

Outcome FindMessage(kiv_board& board, long conference, std::int32_t number, bool exact, long* record) {
  *record = 0;
  const kiv_where where = {kiv_file_find("Mnnnn.IDX"), conference, nullptr};
  Target target;
  if (Outcome outcome = Resolve(&board, &where, &target)) return outcome;
  Outcome outcome = SearchUnderLock(board, target, [&](int handle, int count) -> Outcome {
    Outcome failure;
    const auto keyOf = [&](int n, std::int32_t* there) {
      MIDXDATA entry{};
      const long at = long(n - 1) * long(sizeof entry);
      failure = ReadOutcome(target, ReadAt(handle, &entry, sizeof entry, at), sizeof entry, errno);
      *there = entry.MessageNumber;
      return !failure;
    };
    const kiv::Bisection bisection = kiv::Bisect(number, count, keyOf);
    if (!bisection.read) return failure;
    if (exact) {
      if (bisection.found) *record = bisection.last;
      return {};
    }
    const int first = kiv::FirstAtLeast(number, bisection.last, count, keyOf);
    if (first > 0) *record = first;
    return failure;
  });
  if (outcome || *record != 0) return outcome;
  return {KIV_NOT_FOUND, "Message not found: ", target.name, target.Path()};
}

// ---- The counters ----

// The record of the user with the key, 0 when no index holds it.
Outcome Counted(kiv_board& board, std::uint32_t user, long* record) {
  Outcome outcome = FindUser(board, user, record);
  if (outcome.status == KIV_NOT_FOUND) *record = 0;
  return outcome.status == KIV_NOT_FOUND ? Outcome{} : outcome;
}

Outcome OutOfConferences(kiv_board& board, long conference) {
  if (conference >= 1 && conference <= board.conferences) return {};
  return {KIV_OUT_OF_RANGE, "Conference out of range: ", "USERS.SUP"};
}

// One more message posted by the user, stopping at the largest count that the field holds.
Outcome CountPosted(kiv_board& board, std::uint32_t user) {
  long record = 0;
  if (Outcome outcome = Counted(board, user, &record)) return outcome;
  if (record == 0) return {};
  constexpr long at = long(offsetof(USERSDATA, MessagesPosted));
  return ChangeRecord(board, TargetOf(board, "USERS.DAT"), record, [&](unsigned char* bytes) {
    std::uint32_t posted;
    std::memcpy(&posted, bytes + at, sizeof posted);
    if (posted < std::numeric_limits<std::uint32_t>::max()) ++posted;
    std::memcpy(bytes + at, &posted, sizeof posted);
  });
}

// Adds `change` to the user's waiting messages of the conference, kept from 0 to 32,767.
Outcome ChangeWaiting(kiv_board& board, long record, long conference, long change) {
  const long at = (conference - 1) * long(sizeof(USERSSUPMESSAGE)) + long(offsetof(USERSSUPMESSAGE, WaitingMessages));
  return ChangeRecord(board, TargetOf(board, "USERS.SUP"), record, [&](unsigned char* bytes) {
    std::int16_t waiting;
    std::memcpy(&waiting, bytes + at, sizeof waiting);
    waiting = std::int16_t(std::clamp<long>(waiting + change, 0, INT16_MAX));
    std::memcpy(bytes + at, &waiting, sizeof waiting);
  });
}

// ---- The open ----

Outcome ReadConfiguration(kiv_board& board, const char* name, void* record) {
  const kiv_where where = {kiv_file_find(name), 0, nullptr};
  return Transfer(&board, &where, 1, 1, record, 256, Direction::kRead);
}

// The path taken from the current directory now; empty, with errno, when that cannot be had.
std::string Rooted(const char* path) {
  std::string rooted = path;
  if (IsRooted(rooted)) return rooted;
  std::error_code failure;
  const std::filesystem::path here = std::filesystem::current_path(failure);
  if (failure) {
    errno = failure.value();
    return {};
  }
  return here.string() + "/" + rooted;
}

sfiles::WaitPolicy WaitOf(const kiv_board_options* options) {
  sfiles::WaitPolicy wait;
  wait.programSleeps = false;
  wait.lockWhileIsShare = false;
  const auto covers = [options](std::size_t offset, std::size_t size) {
    return options != nullptr && options->size >= offset + size;
  };
  const kiv_wait kind = covers(offsetof(kiv_board_options, wait), sizeof(kiv_wait)) ? options->wait : KIV_WAIT_SETTING;
  const bool fast = kind == KIV_WAIT_FAST_HANDOFF || (kind == KIV_WAIT_SETTING && sfiles::kClassicWait.FastHandOff());
  wait.handOff = fast ? sfiles::WaitPolicy::HandOff::kOn : sfiles::WaitPolicy::HandOff::kOff;
  if (covers(offsetof(kiv_board_options, wait_seconds), sizeof(unsigned)) && options->wait_seconds != 0) {
    wait.boundMilliseconds = unsigned(std::min<unsigned long>(options->wait_seconds, UINT_MAX / 1000) * 1000);
  }
  return wait;
}

Outcome Open(kiv_board& board, const char* directory, const kiv_board_options* options) {
  if (options != nullptr && options->size < sizeof(std::size_t)) return Misuse();
  if (options != nullptr && options->size >= offsetof(kiv_board_options, wait) + sizeof(kiv_wait) &&
      (options->wait < KIV_WAIT_SETTING || options->wait > KIV_WAIT_FAST_HANDOFF)) {
    return Misuse();
  }
  board.wait = WaitOf(options);
  board.noLinks = options != nullptr && options->size >= offsetof(kiv_board_options, flags) + sizeof(unsigned) &&
                  (options->flags & KIV_BOARD_NO_LINKS) != 0;
  board.CountRecordSizes();
  board.node = Rooted(directory);
  if (board.node.empty()) return {KIV_IO, "Unable to open: ", "SYSDAT2.DAT", directory, errno};
  SYSDAT2DATA sysdat2;
  if (Outcome outcome = ReadConfiguration(board, "SYSDAT2.DAT", &sysdat2)) return outcome;
  const char* end = static_cast<const char*>(std::memchr(sysdat2.Node1sMainDirectory, '\0', sizeof sysdat2.Node1sMainDirectory));
  // A main directory that its 81 bytes cannot hold names no directory: SYSDAT1.DAT there cannot
  // be opened, as the classic face finds.
  if (end == nullptr) return {KIV_MALFORMED, "Unable to open: ", "SYSDAT1.DAT"};
  board.mainDirectory.assign(static_cast<const char*>(sysdat2.Node1sMainDirectory), end);
  board.main = Within(board.node, board.mainDirectory);
  SYSDAT1DATA sysdat1;
  if (Outcome outcome = ReadConfiguration(board, "SYSDAT1.DAT", &sysdat1)) return outcome;
  board.aliases = sysdat1.AliasesEnabled != 0;
  for (auto [name, count] : {std::pair{"MCONF.DAT", &board.conferences}, std::pair{"FAREA.DAT", &board.fileAreas}}) {
    if (Outcome outcome = Count(board, TargetOf(board, name), count)) return outcome;
  }
  board.CountRecordSizes();
  if (kiv_board_record_size(&board, kiv_file_find("USERS.SUP")) > std::size_t(INT16_MAX)) {
    return {KIV_MALFORMED, "Too many conferences and file areas for USERS.SUP"};
  }
  return {};
}

// The outcome of a call on the board, kept for its thread, and its status.
kiv_status Done(const kiv_board* board, const Outcome& outcome) {
  if (board != nullptr) Keep(board->serial, outcome);
  return outcome.status;
}

template <typename Call>
kiv_status Guarded(const kiv_board* board, Call call) {
  if (board == nullptr) return Done(board, Misuse());
  try {
    return Done(board, call());
  } catch (const std::bad_alloc&) {
    return Done(board, {KIV_NO_MEMORY, "Not enough memory!"});
  }
}

}  // namespace

kiv_status kiv_board_open(const char* node_directory, const kiv_board_options* options, kiv_board** board) {
  if (board == nullptr) return KIV_MISUSE;
  *board = nullptr;
  if (node_directory == nullptr) {
    Keep(0, Misuse());
    return KIV_MISUSE;
  }
  kiv_board* opened = new (std::nothrow) kiv_board;
  if (opened == nullptr) {
    Keep(0, {KIV_NO_MEMORY, "Not enough memory!"});
    return KIV_NO_MEMORY;
  }
  opened->serial = serials.fetch_add(1) + 1;
  Outcome outcome;
  try {
    Register(opened);
    outcome = Open(*opened, node_directory, options);
  } catch (const std::bad_alloc&) {
    outcome = {KIV_NO_MEMORY, "Not enough memory!"};
  }
  if (outcome) {
    kiv_board_close(opened);
    Keep(0, outcome);
    return outcome.status;
  }
  Keep(0, {});
  *board = opened;
  return KIV_OK;
}

void kiv_board_close(kiv_board* board) {
  if (board == nullptr) return;
  Unregister(board);
  Keep(board->serial, {});
  delete board;
}

const char* kiv_board_message(const kiv_board* board) {
  const Kept* entry = KeptFor(board != nullptr ? board->serial : 0);
  return entry != nullptr ? entry->message.c_str() : "";
}

const char* kiv_board_path(const kiv_board* board) {
  const Kept* entry = KeptFor(board != nullptr ? board->serial : 0);
  return entry != nullptr ? entry->path.c_str() : "";
}

int kiv_board_errno(const kiv_board* board) {
  const Kept* entry = KeptFor(board != nullptr ? board->serial : 0);
  return entry != nullptr ? entry->error : 0;
}

const char* kiv_status_text(kiv_status status) {
  switch (status) {
    case KIV_OK: return "done";
    case KIV_HELD: return "held past the wait";
    case KIV_NOT_FOUND: return "not found";
    case KIV_NO_PERMISSION: return "no permission";
    case KIV_OUT_OF_RANGE: return "out of range";
    case KIV_MALFORMED: return "malformed file";
    case KIV_IO: return "I/O error";
    case KIV_NO_MEMORY: return "no memory";
    case KIV_MISUSE: return "misuse";
  }
  return "unknown status";
}

const char* kiv_board_main_directory(const kiv_board* board) {
  return board != nullptr ? board->mainDirectory.c_str() : "";
}

size_t kiv_board_file_path(const kiv_board* board, const kiv_where* where, char* path, size_t size) {
  Target target;
  try {
    if (Resolve(board, where, &target)) return 0;
    const std::string host = dos::HostPath(target.Path().c_str()).value_or(target.Path());
    if (path != nullptr && size > 0) std::snprintf(path, size, "%s", host.c_str());
    return host.size();
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

size_t kiv_board_record_size(const kiv_board* board, const kiv_file_info* file) {
  const std::size_t row = RowIndex(file);
  return board != nullptr && row != kRows ? board->recordSizes[row] : 0;
}

kiv_status kiv_record_count(kiv_board* board, const kiv_where* where, long* count) {
  return Guarded(board, [&] {
    Target target;
    if (Outcome outcome = Resolve(board, where, &target)) return outcome;
    if (count == nullptr) return Misuse();
    *count = 0;
    return Count(*board, target, count);
  });
}

kiv_status kiv_record_read(kiv_board* board, const kiv_where* where, long n, void* record, size_t size) {
  return Guarded(board, [&] { return Transfer(board, where, n, 1, record, size, Direction::kRead); });
}

kiv_status kiv_record_write(kiv_board* board, const kiv_where* where, long n, const void* record, size_t size) {
  return Guarded(board, [&] {
    return Transfer(board, where, n, 1, const_cast<void*>(record), size, Direction::kWrite);
  });
}

kiv_status kiv_records_read(kiv_board* board, const kiv_where* where, long first, long count, void* records,
                            size_t size) {
  return Guarded(board, [&] { return Transfer(board, where, first, count, records, size, Direction::kRead); });
}

kiv_status kiv_records_write(kiv_board* board, const kiv_where* where, long first, long count, const void* records,
                             size_t size) {
  return Guarded(board, [&] {
    return Transfer(board, where, first, count, const_cast<void*>(records), size, Direction::kWrite);
  });
}

kiv_status kiv_record_change(kiv_board* board, const kiv_where* where, long n, size_t offset, size_t length,
                             const void* value, void* previous) {
  return Guarded(board, [&] {
    Target target;
    if (Outcome outcome = Resolve(board, where, &target)) return outcome;
    if (target.recordSize == 0 || (value == nullptr && length != 0)) return Misuse();
    if (offset > target.recordSize || length > target.recordSize - offset) {
      return Outcome{KIV_OUT_OF_RANGE, "Field outside the record: ", target.name, target.Path()};
    }
    // Taken before the read, so that `value` and `previous` may overlap.
    const std::vector<unsigned char> incoming(static_cast<const unsigned char*>(value),
                                              static_cast<const unsigned char*>(value) + length);
    return ChangeRecord(*board, target, n, [&](unsigned char* record) {
      if (previous != nullptr) std::memcpy(previous, record + offset, length);
      std::copy(incoming.begin(), incoming.end(), record + offset);
    });
  });
}

kiv_status kiv_user_find(kiv_board* board, uint32_t key, long* record) {
  return Guarded(board, [&] { return record == nullptr ? Misuse() : FindUser(*board, key, record); });
}

kiv_status kiv_message_find(kiv_board* board, long conference, int32_t number, long* record) {
  return Guarded(board, [&] {
    return record == nullptr ? Misuse() : FindMessage(*board, conference, number, true, record);
  });
}

kiv_status kiv_message_next(kiv_board* board, long conference, int32_t number, long* record) {
  return Guarded(board, [&] {
    return record == nullptr ? Misuse() : FindMessage(*board, conference, number, false, record);
  });
}

kiv_status kiv_messages_counted(kiv_board* board, uint32_t sender, uint32_t recipient, long conference) {
  return Guarded(board, [&] {
    if (Outcome outcome = OutOfConferences(*board, conference)) return outcome;
    if (Outcome outcome = CountPosted(*board, sender)) return outcome;
    long record = 0;
    if (Outcome outcome = Counted(*board, recipient, &record)) return outcome;
    return record != 0 ? ChangeWaiting(*board, record, conference, 1) : Outcome{};
  });
}

kiv_status kiv_message_posted(kiv_board* board, uint32_t user) {
  return Guarded(board, [&] { return CountPosted(*board, user); });
}

kiv_status kiv_waiting_adjust(kiv_board* board, uint32_t user, long conference, int change) {
  return Guarded(board, [&] {
    if (Outcome outcome = OutOfConferences(*board, conference)) return outcome;
    long record = 0;
    if (Outcome outcome = Counted(*board, user, &record)) return outcome;
    return record != 0 ? ChangeWaiting(*board, record, conference, change) : Outcome{};
  });
}

kiv_status kiv_file_copy(kiv_board* board, const char* source, const char* target) {
  return Guarded(board, [&] {
    if (source == nullptr || target == nullptr) return Misuse();
    const std::string from = Within(board->node, source), to = Within(board->node, target);
    const kiv::CopyOutcome copied = kiv::CopyFile(from.c_str(), to.c_str(), board->wait);
    if (copied.status == KIV_OK) return Outcome{};
    const bool ofSource = copied.file == kiv::CopyOutcome::kSource;
    return Outcome{copied.status, copied.prefix, ofSource ? source : target, ofSource ? from : to, copied.error};
  });
}

// ---- The classic face's record functions ----

namespace {

using kiv::classic::Part;
using kiv::classic::Place;

// A path as the classic face composes it, in 81 characters at most: a bare name in the current
// directory, a name in Node1sMainDirectory or in MWORK there, or in the caller's directory.
bool ClassicPath(const kiv_file_info& file, const Place& place, kiv::PathBuffer& path) {
  switch (file.place) {
    case KIV_PLACE_NODE_DIRECTORY: return kiv::FormatPath(path, "%s", file.name);
    case KIV_PLACE_MAIN_DIRECTORY:
      return kiv::MainDirectory() != nullptr && kiv::FormatPath(path, "%s\\%s", kiv::MainDirectory(), file.name);
    case KIV_PLACE_CALLERS_DIRECTORY:
      return place.directory != nullptr && kiv::FormatPath(path, "%s\\%s", place.directory, file.name);
    case KIV_PLACE_MWORK: break;
  }
  if (!IsConferenceFile(file)) return kiv::ComposeMWorkPath(path, file.name);
  char name[16];  // "M-32768.PTR" at the most
  std::snprintf(name, sizeof name, "M%04d.%s", int(std::int16_t(place.conference)), file.name + 6);
  return kiv::ComposeMWorkPath(path, name);
}

kiv::Failure ClassicFailure(const Outcome& outcome) {
  const std::string_view prefix = outcome.prefix;
  const bool transfer = prefix == kiv::TransferFailure(Direction::kRead) || prefix == kiv::TransferFailure(Direction::kWrite);
  return {.prefix = outcome.prefix, .name = outcome.name, .refusedOpen = prefix == "Unable to open: ",
          .transfer = transfer, .error = outcome.error};
}

// The stream of the file for one round: a numbered file's handle, opened into it when null, or
// a configuration file opened for the round.
class ClassicStream {
 public:
  ClassicStream(const Target& target, const Place& place) : handle_(place.handle) {
    if (handle_ == nullptr) {
      own_.reset(sfiles::OpenWithRetries(target.Path().c_str(), "r+b", KIV_SH_DENYNO, sfiles::kClassicWait));
      stream_ = own_.get();
    } else {
      if (*handle_ == nullptr) *handle_ = kiv::OpenOrCreate(target.Path().c_str());
      stream_ = *handle_;
    }
  }
  std::FILE* get() const { return stream_; }
  // Closes the file, so that the next round opens it afresh.
  void Close() {
    if (handle_ != nullptr) kiv::CloseAndClear(*handle_);
    own_.reset();
  }

 private:
  std::FILE** handle_;
  kiv::Stream own_;
  std::FILE* stream_;
};

// Runs `attempt` on the file's stream, holding the lock of [offset, offset + length), in rounds:
// a lock that another node keeps through the wait closes the file and repeats.
template <typename Attempt>
kiv::Failure InRounds(const Target& target, const Place& place, long offset, long length, Direction direction,
                      Attempt attempt) {
  for (;;) {
    ClassicStream stream(target, place);
    if (stream.get() == nullptr) return kiv::OpenRefused(target.name);
    const int handle = fileno(stream.get());
    if (!dos::OwnsHandle(handle)) return kiv::TransferFailed(direction, target.name);
    Outcome outcome;
    {
      const LockHeld lock(sfiles::kClassicWait, stream.get(), offset, length);
      if (lock.held()) {
        outcome = attempt(stream.get(), handle);
      } else if (lock.error() != EACCES) {
        outcome = TransferFailed(target, direction, KIV_IO, lock.error());
      } else {
        outcome.status = KIV_HELD;
      }
    }
    if (outcome.status != KIV_HELD) return outcome ? ClassicFailure(outcome) : kiv::Failure{};
    stream.Close();
  }
}

// Moves the parts from `offset` on, leaving the stream after the bytes moved.
Outcome MoveParts(const Target& target, std::FILE* stream, int handle, long offset, std::span<const Part> parts,
                  Direction direction) {
  long at = offset;
  Outcome outcome;
  for (const Part& part : parts) {
    const long moved = direction == Direction::kRead ? ReadAt(handle, part.buffer, part.length, at)
                                                     : WriteAt(handle, part.buffer, part.length, at);
    const int error = errno;
    if (moved > 0) at += moved;
    outcome = direction == Direction::kRead ? ReadOutcome(target, moved, part.length, error)
              : moved == long(part.length) ? Outcome{}
                                           : TransferFailed(target, direction, KIV_IO, error);
    if (outcome) break;
  }
  if (!target.configuration) std::fseek(stream, at, SEEK_SET);
  return outcome;
}

std::size_t LengthOf(std::span<const Part> parts) {
  std::size_t length = 0;
  for (const Part& part : parts) length += part.length;
  return length;
}

// The target of a classic call, or the failure of a path that does not fit.
kiv::Failure ClassicTarget(const kiv_file_info& file, const Place& place, std::size_t recordSize, Target* target) {
  kiv::PathBuffer path;
  if (!ClassicPath(file, place, path)) return kiv::PathUnfit(MessageName(file));
  *target = {{&file, place.conference}, MessageName(file), recordSize, file.family == KIV_FAMILY_CONFIGURATION,
             nullptr, {}, path};
  return {};
}

}  // namespace

namespace kiv::classic {

Failure Move(const kiv_file_info& file, const Place& place, long n, std::span<const Part> parts, Direction direction) {
  if (n < 1) return kiv::TransferFailed(direction, MessageName(file));
  const std::size_t length = LengthOf(parts);
  Target target;
  if (const Failure failure = ClassicTarget(file, place, length, &target)) return failure;
  long offset = (n - 1) * long(length);
  for (const Part& part : parts) {
    if (part.length == 0) continue;
    const Part one[] = {part};
    const Failure failure = InRounds(target, place, offset, long(part.length), direction,
                                     [&](std::FILE* stream, int handle) {
                                       return MoveParts(target, stream, handle, offset, one, direction);
                                     });
    if (failure) return failure;
    offset += long(part.length);
  }
  return {};
}

Failure Change(const kiv_file_info& file, const Place& place, long n, std::span<const Part> parts,
               const std::function<void()>& change) {
  if (n < 1) return kiv::TransferFailed(Direction::kRead, MessageName(file));
  const std::size_t length = LengthOf(parts);
  Target target;
  if (const Failure failure = ClassicTarget(file, place, length, &target)) return failure;
  const long offset = (n - 1) * long(length);
  return InRounds(target, place, offset, long(length), Direction::kRead, [&](std::FILE* stream, int handle) {
    if (Outcome outcome = MoveParts(target, stream, handle, offset, parts, Direction::kRead)) return outcome;
    change();
    return MoveParts(target, stream, handle, offset, parts, Direction::kWrite);
  });
}

Failure Count(const kiv_file_info& file, const Place& place, std::size_t recordLength, std::int16_t* count) {
  Target target;
  if (const Failure failure = ClassicTarget(file, place, recordLength, &target)) return failure;
  const ClassicStream stream(target, place);
  if (stream.get() == nullptr) return kiv::OpenRefused(target.name);
  const long length = dos::filelength(fileno(stream.get()));
  const long records = length < 0 || recordLength == 0 ? 0 : length / long(recordLength);
  *count = std::int16_t(std::min(records, kMostRecords));
  return {};
}

}  // namespace kiv::classic
