// The board on the board handle (<kiv/board.h>): one handle per kiv.Board, opened by the path of
// node 1's directory (the process's current directory is neither used nor changed), any number
// of them open at once, each call made with the GIL released, so that threads on different boards,
// and on different records of one board, run in parallel.
//
// Waits. A call on the handle that another node keeps waiting cannot be interrupted from outside,
// so every board is opened with a wait of one second (wait_seconds 1): a call that another node
// keeps out past it comes back with KIV_HELD, having done nothing and holding nothing, and is made
// again, after the interpreter's signal handlers have run, until the nodes' minute is over. Ctrl-C
// thus ends a wait within about a second, and a wait keeps the board's way of waiting: with
// KIV_FAST_HANDOFF=1 each second of it is spent in the kernel's queue for the bytes.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <kiv/board.h>
#include <kiv/records.h>

#include "core.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kSliceSeconds = 1;  // of the handle's own wait, between two looks at the signals
constexpr auto kNodesMinute = 60s;     // the whole wait for another node, as the nodes wait
constexpr auto kCloseLook = 1ms;       // how often a close looks whether the board's calls have ended
constexpr auto kTurnLook = 100ms;      // how often a wait for an index's turn looks at the signals

const kiv_file_info& FileAt(std::size_t i) {
  const kiv_file_info* file = kiv_file_at(i);
  if (file == nullptr) throw py::value_error("no file " + std::to_string(i) + " in the library's table");
  return *file;
}

const kiv_file_info& FileNamed(const char* name) { return *kiv_file_find(name); }

// The failure of this thread's last call on the handle (null: of its last open).
ToolkitError FailureOf(const kiv_board* handle, kiv_status status) {
  return ToolkitError{kiv_board_message(handle), kiv_board_errno(handle), {}, int(status)};
}

ToolkitError Closed() { return ToolkitError{"The board is closed", 0, {}, KIV_MISUSE}; }

// A field's integer: little-endian, of its width (the table's are 2 or 4 bytes; 0 for another).
long long IntegerAt(const unsigned char* record, const kiv_field_info& field) {
  unsigned long long value = 0;
  if (field.width == 0 || field.width > sizeof value) return 0;
  for (std::size_t i = field.width; i-- > 0;) value = value << 8 | record[field.offset + i];
  if (field.kind == KIV_FIELD_SIGNED && field.width < sizeof value && (value >> (8 * field.width - 1)) != 0) {
    value |= ~0ULL << (8 * field.width);
  }
  return static_cast<long long>(value);
}

// A node directory that does not exist or is no directory: the opening names it, with the host's
// cause, rather than SYSDAT2.DAT within it. A DOS path with a drive letter is left to the handle.
ToolkitError OpeningFailure(const std::string& node, ToolkitError failure) {
  if (failure.status != KIV_NOT_FOUND || (node.size() >= 2 && node[1] == ':')) return failure;
  struct stat status;
  if (stat(node.c_str(), &status) != 0) return ToolkitError{"Unable to open: " + node, errno, {}, failure.status};
  if (S_ISDIR(status.st_mode)) return failure;
  return ToolkitError{"Unable to open: " + node, ENOTDIR, {}, failure.status};
}

class Board {
 public:
  explicit Board(const std::string& nodeDirectory) : generation_(ForkGeneration()) {
    const kiv_board_options options = {sizeof options, KIV_WAIT_SETTING, kSliceSeconds, 0};
    kiv_board* opened = nullptr;
    Waited([&] { return kiv_board_open(nodeDirectory.c_str(), &options, &opened); },
           [&](ToolkitError failure) { return OpeningFailure(nodeDirectory, std::move(failure)); });
    handle_.reset(opened);
  }
  ~Board() { CloseFromDestructor([this] { close(); }, "kiv.Board's close"); }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Refuses the calls that follow, waits for those running (each ends within a slice of its
  // wait), then closes the handle. At the interpreter's exit a call that will never end (its
  // thread sleeps until the process ends) leaves the handle to the end of the process.
  void close() {
    if (closed_.exchange(true)) return;
    const GilReleased released;
    while (Running() > 0) {
      if (InterpreterIsExiting()) throw InterpreterExiting{};
      std::this_thread::sleep_for(kCloseLook);
    }
    handle_.reset();
  }
  bool closed() const { return closed_; }

  // The counts of the start-up, in the nodes' order after the open's (SYSDAT2.DAT, SYSDAT1.DAT,
  // MCONF.DAT and FAREA.DAT): USERS.DAT's records, USERS.IDX's first entries as many, ALIAS.IDX's
  // when SYSDAT1.DAT enables aliases, and USERS.SUP opened (created empty when missing).
  py::dict StartUp() {
    const InUse use(*this);
    py::dict counts;
    conferences_ = Count(FileNamed("MCONF.DAT"), 0);
    counts["conferences"] = conferences_;
    counts["file_areas"] = Count(FileNamed("FAREA.DAT"), 0);
    const long users = Count(FileNamed("USERS.DAT"), 0);
    counts["users"] = users;
    counts["supplemental_length"] = kiv_board_record_size(handle_.get(), &FileNamed("USERS.SUP"));
    counts["is_share"] = 1;  // every transfer of a board locks its bytes
    const bool aliases = AliasesEnabled();
    keys_ = Index("USERS.IDX", users);
    aliasKeys_ = aliases ? Index("ALIAS.IDX", users) : py::list();
    if (kiv_board_record_size(handle_.get(), &FileNamed("USERS.SUP")) != 0) Count(FileNamed("USERS.SUP"), 0);
    return counts;
  }

  // The entries of USERS.IDX (or ALIAS.IDX) as the start-up read them.
  py::list keys(bool aliases) {
    const InUse use(*this);
    return py::reinterpret_steal<py::list>(PySequence_List((aliases ? aliasKeys_ : keys_).ptr()));
  }

  long count(std::size_t file, long conference) {
    const InUse use(*this);
    return Count(FileAt(file), conference);
  }

  // Moves record n between its file and `buffer`, which the read fills and the write sends; a
  // file in a directory of the caller's (DOORS.TMP) is in `directory`.
  void transfer(std::size_t file, long conference, const std::string& directory, long n, const py::buffer& buffer,
                bool write) {
    Transfer(FileAt(file), conference, directory.c_str(), n, buffer, write);
  }

  // The record moves of transfer, read_record and write_record.
  void Transfer(const kiv_file_info& file, long conference, const char* directory, long n, const py::buffer& buffer,
                bool write) {
    const BufferBytes bytes(buffer, !write);
    const InUse use(*this);
    bytes.RequireRecordOf(kiv_board_record_size(handle_.get(), &file));
    const kiv_where where = WhereOf(file, conference, directory);
    Waited([&] {
      return write ? kiv_record_write(handle_.get(), &where, n, bytes.data(), bytes.size())
                   : kiv_record_read(handle_.get(), &where, n, bytes.data(), bytes.size());
    });
  }


  // Puts `value` at `offset` of record n under the record's lock; returns the bytes it replaced.
  py::bytes change(std::size_t file, long conference, const std::string& directory, long n, std::size_t offset,
                   const std::string& value) {
    const kiv_file_info& info = FileAt(file);
    const InUse use(*this);
    const kiv_where where = WhereOf(info, conference, directory.c_str());
    std::string previous(value.size(), '\0');
    Waited([&] {
      return kiv_record_change(handle_.get(), &where, n, offset, value.size(), value.data(), previous.data());
    });
    return py::bytes(previous);
  }

  // The record number of the user with the key, or None.
  py::object findUser(std::uint32_t key) {
    const InUse use(*this);
    const IndexTurn turn(*this);
    long record = 0;
    Waited([&] { return Found(kiv_user_find(handle_.get(), key, &record)); });
    return Number(record);
  }

  // In the conference's index, the message with the number (or the first at or after it: `next`).
  py::object findMessage(long conference, std::int32_t number, bool next) {
    const InUse use(*this);
    long record = 0;
    Waited([&] {
      return Found((next ? kiv_message_next : kiv_message_find)(handle_.get(), conference, number, &record));
    });
    return Number(record);
  }

  // The message counters: the sender's change and then the recipient's, each of one record, each
  // made again after a refusal (a refused change has changed nothing), so that no wait counts a
  // user twice. A conference that the start-up did not count changes nothing, as the classic face
  // has it.
  void countMessage(std::uint32_t sender, std::uint32_t recipient, long conference) {
    const InUse use(*this);
    if (!OfTheBoard(conference)) return;
    const IndexTurn turn(*this);
    Waited([&] { return kiv_message_posted(handle_.get(), sender); });
    Waited([&] { return kiv_waiting_adjust(handle_.get(), recipient, conference, 1); });
  }

  void adjustWaiting(std::uint32_t user, long conference, int change) {
    const InUse use(*this);
    if (!OfTheBoard(conference)) return;
    const IndexTurn turn(*this);
    Waited([&] { return kiv_waiting_adjust(handle_.get(), user, conference, change); });
  }

 private:
  // One call on the board, counted while it runs so that a close waits for it; refused once the
  // board is closed. A child forked while calls ran in other threads of the parent has none.
  class InUse {
   public:
    explicit InUse(Board& board) : board_(board) {
      ++board.Calls();
      if (board.closed_) {
        --board.Calls();
        throw Closed();
      }
    }
    ~InUse() { --board_.Calls(); }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    Board& board_;
  };

  // The turn of one of the board's calls that lock the user indexes (the searches by key and the
  // counters), held while it runs: the board's threads lock the indexes as other nodes do, and one
  // that another thread of the board keeps out of an index for a moment comes back from the
  // library kept out. Waited for with the GIL released, and Ctrl-C ends the wait.
  class IndexTurn {
   public:
    explicit IndexTurn(Board& board) : lock_(board.indexes_.get(), std::defer_lock) {
      for (;;) {
        {
          const GilReleased released;
          if (lock_.try_lock_for(kTurnLook)) return;
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (board.closed_) throw Closed();
      }
    }

   private:
    std::unique_lock<std::timed_mutex> lock_;
  };

  std::atomic<int>& Calls() {
    unsigned generation = generation_;
    if (generation != ForkGeneration() && generation_.compare_exchange_strong(generation, ForkGeneration())) calls_ = 0;
    return calls_;
  }
  int Running() { return Calls(); }

  // Makes `attempt` on the handle with the GIL released, again after each KIV_HELD that `retried`
  // allows, with the interpreter's signal handlers run in between, until it succeeds or the
  // nodes' minute has passed; throws the failure, as `named` names it, or a handler's exception
  // (KeyboardInterrupt). The failure is taken in the calling thread at once, as the handle keeps
  // it for each thread.
  template <typename Attempt, typename Named = ToolkitError (*)(ToolkitError),
            typename Retried = bool (*)(const ToolkitError&)>
  void Waited(Attempt attempt, Named named = Unnamed, Retried retried = Always) {
    std::optional<std::chrono::steady_clock::time_point> until;  // from the first refusal: none costs nothing
    for (;;) {
      std::optional<ToolkitError> failure;
      {
        const GilReleased released;
        const kiv_status status = attempt();
        if (status != KIV_OK) failure = FailureOf(handle_.get(), status);
      }
      if (!failure) return;
      const auto now = std::chrono::steady_clock::now();
      if (!until) until = now + kNodesMinute;
      if (failure->status != KIV_HELD || now >= *until || !retried(*failure)) throw named(std::move(*failure));
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (closed_) throw Closed();
    }
  }
  static ToolkitError Unnamed(ToolkitError failure) { return failure; }
  static bool Always(const ToolkitError&) { return true; }

  // A search that finds nothing has done what it was asked.
  static kiv_status Found(kiv_status status) { return status == KIV_NOT_FOUND ? KIV_OK : status; }
  static py::object Number(long record) { return record != 0 ? py::object(py::int_(record)) : py::object(py::none()); }

  static kiv_where WhereOf(const kiv_file_info& file, long conference, const char* directory) {
    return {&file, conference, file.place == KIV_PLACE_CALLERS_DIRECTORY ? directory : nullptr};
  }


  bool OfTheBoard(long conference) const { return conference >= 1 && conference <= conferences_; }

  long Count(const kiv_file_info& file, long conference) {
    const kiv_where where = {&file, conference, nullptr};
    long count = 0;
    Waited([&] { return kiv_record_count(handle_.get(), &where, &count); });
    return count;
  }

  bool AliasesEnabled() {
    const kiv_file_info& sysdat1 = FileNamed("SYSDAT1.DAT");
    std::vector<unsigned char> record(sysdat1.record_size);
    const kiv_where where = {&sysdat1, 0, nullptr};
    Waited([&] { return kiv_record_read(handle_.get(), &where, 1, record.data(), record.size()); });
    return IntegerAt(record.data(), *kiv_field_find(&sysdat1, "AliasesEnabled")) != 0;
  }

  // The first `count` entries of a user index, read in one locked transfer: (key, record) pairs.
  py::list Index(const char* name, long count) {
    py::list pairs;
    if (count == 0) return pairs;
    const kiv_file_info& index = FileNamed(name);
    const std::size_t size = kiv_board_record_size(handle_.get(), &index);
    std::vector<unsigned char> entries(std::size_t(count) * size);
    const kiv_where where = {&index, 0, nullptr};
    Waited([&] {
      return kiv_records_read(handle_.get(), &where, 1, count, entries.data(), entries.size());
    });
    const kiv_field_info& key = *kiv_field_find(&index, "UserKey");
    const kiv_field_info& record = *kiv_field_find(&index, "UserRecordNumber");
    for (std::size_t at = 0; at < entries.size(); at += size) {
      pairs.append(py::make_tuple(IntegerAt(&entries[at], key), IntegerAt(&entries[at], record)));
    }
    return pairs;
  }

  std::unique_ptr<kiv_board, decltype(&kiv_board_close)> handle_{nullptr, kiv_board_close};
  ForkSafeMutex indexes_;  // the turn of IndexTurn
  long conferences_ = 0;  // MCONF.DAT's records at the start-up
  py::list keys_, aliasKeys_;
  std::atomic<bool> closed_{false};
  std::atomic<int> calls_{0};
  std::atomic<unsigned> generation_;
};

// Record n of a numbered file moved between it and a buffer: read_record(board, file, conference,
// n, buffer) and write_record. The Python face calls these once for every record that a loop
// reads or writes: they are functions of the interpreter's own calling convention, without the
// binding's dispatch, which costs a third as much as the library's transfer.
template <bool Write>
PyObject* MoveRecord(PyObject*, PyObject* const* arguments, Py_ssize_t count) {
  if (count != 5) {
    PyErr_SetString(PyExc_TypeError, "the arguments are (board, file, conference, n, buffer)");
    return nullptr;
  }
  try {
    Board& board = py::cast<Board&>(py::handle(arguments[0]));
    const std::size_t file = PyLong_AsSize_t(arguments[1]);
    const long conference = PyLong_AsLong(arguments[2]);
    const long n = PyLong_AsLong(arguments[3]);
    if (PyErr_Occurred() != nullptr) return nullptr;
    board.Transfer(FileAt(file), conference, "", n, py::reinterpret_borrow<py::buffer>(arguments[4]), Write);
    Py_RETURN_NONE;
  } catch (...) {
    RaiseInPython();
    return nullptr;
  }
}

PyMethodDef kRecordMoves[] = {
    {"read_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MoveRecord<false>)), METH_FASTCALL,
     "Reads record n of a numbered file into the buffer."},
    {"write_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MoveRecord<true>)), METH_FASTCALL,
     "Writes record n of a numbered file from the buffer."},
};

}  // namespace

void DefineBoard(py::module_& module) {
  py::class_<Board>(module, "Board", "A board open on the library's board handle.")
      .def(py::init<const std::string&>())
      .def("close", &Board::close, "Closes the board's files.")
      .def_property_readonly("closed", &Board::closed)
      .def("keys", &Board::keys)
      .def("count", &Board::count)
      .def("transfer", &Board::transfer)
      .def("change", &Board::change)
      .def("find_user", &Board::findUser)
      .def("find_message", &Board::findMessage)
      .def("count_message", &Board::countMessage)
      .def("adjust_waiting", &Board::adjustWaiting);
  module.def("counts", [](Board& board) { return board.StartUp(); }, "The counts of the board's start-up.");
  for (PyMethodDef& move : kRecordMoves) {
    PyObject* function = PyCFunction_NewEx(&move, nullptr, nullptr);
    if (function == nullptr) throw py::error_already_set();
    module.add_object(move.ml_name, py::reinterpret_steal<py::object>(function));
  }
}

}  // namespace core
