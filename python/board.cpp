// The board's state in this process: start-up from the node's directory and close, and the counts
// that start-up took. One board is open at a time, for the toolkit's records and handles are one
// per process; the calls on it (configuration.cpp, numbered.cpp, users.cpp) name it by number and
// go through BoardCall.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board.h"
#include "core.h"

namespace core {
namespace {

ForkSafeMutex& Toolkit() {
  static ForkSafeMutex* mutex = new ForkSafeMutex();  // never destroyed: threads may outlive exit
  return *mutex;
}

bool boardOpen = false;
unsigned openBoard = 0;   // the number of the board that is open, counting those opened before it
int previousDirectory = -1;  // the directory that the process left for the node's

// What the toolkit's exit handler does and the end of the process would add: every handle closed
// and every heap block freed, so that the process may start the toolkit again.
void CloseToolkit() {
  for (std::FILE** handle : {&MConfFile, &MPtrFile, &MIdxFile, &MTxtFile, &FAreaFile, &UsersFile, &UsersSupFile}) {
    if (*handle != nullptr) std::fclose(*handle);
    *handle = nullptr;
  }
  std::free(UsersSupMessages);
  std::free(UsersSupFiles);
  std::free(UsersIndex);
  std::free(AliasIndex);
  UsersSupMessages = nullptr;
  UsersSupFiles = nullptr;
  UsersIndex = AliasIndex = nullptr;
  NumberOfMessageAreas = NumberOfFileAreas = NumberOfUsers = SupplementalLength = 0;
  std::memset(Node1sMainDirectory, 0, sizeof Node1sMainDirectory);
}

void ReturnToPreviousDirectory() {
  if (previousDirectory < 0) return;
  // A directory that has gone meanwhile cannot be returned to: the process stays where it is.
  [[maybe_unused]] const int returned = fchdir(previousDirectory);
  close(previousDirectory);
  previousDirectory = -1;
}

// The start-up in its order, from the node's directory, which stays the current one while the
// board is open; what fails leaves the toolkit closed and the process where it was. A node
// directory that cannot be entered fails as the toolkit's files do ("Unable to open: " and the
// directory), with the host's cause.
unsigned Start(const std::string& nodeDirectory) {
  const Call call(Toolkit());
  if (boardOpen) throw std::runtime_error("a board is open in this process already: the toolkit has one board's state");
  previousDirectory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previousDirectory < 0) throw ToolkitError{"Unable to open: the current directory", errno};
  if (chdir(nodeDirectory.c_str()) != 0) {
    const int error = errno;
    ReturnToPreviousDirectory();
    throw ToolkitError{"Unable to open: " + nodeDirectory, error};
  }
  try {
    KivReadSYSDAT2DAT();
    // The toolkit refuses a main directory whose 81 bytes hold no NUL ("Unable to open: SYSDAT1.DAT").
    std::memcpy(Node1sMainDirectory, SysDat2Data.Node1sMainDirectory, sizeof Node1sMainDirectory);
    KivInitialize();
  } catch (...) {
    CloseToolkit();
    ReturnToPreviousDirectory();
    throw;
  }
  boardOpen = true;
  return ++openBoard;
}

void Stop(unsigned board) {
  const Call call(Toolkit());
  if (!boardOpen || board != openBoard) return;
  CloseToolkit();
  ReturnToPreviousDirectory();
  boardOpen = false;
}

// A board that start-up opened, closed when its object goes unclosed: whatever ends the opening
// before the Python face holds it (Ctrl-C just after start-up, say) gives back what it took.
class OpenBoard {
 public:
  explicit OpenBoard(const std::string& nodeDirectory) : number_(Start(nodeDirectory)) {}
  ~OpenBoard() { CloseFromDestructor([this] { close(); }, "kiv.Board's close"); }
  OpenBoard(const OpenBoard&) = delete;
  OpenBoard& operator=(const OpenBoard&) = delete;

  void close() {
    if (closed_) return;
    Stop(number_);
    closed_ = true;
  }

  unsigned number() const { return number_; }
  bool closed() const { return closed_; }

 private:
  unsigned number_;
  bool closed_ = false;
};

py::dict Counts(unsigned board) {
  std::array<int16_t, 5> counts;
  {
    const BoardCall call(board);
    counts = {NumberOfUsers, NumberOfMessageAreas, NumberOfFileAreas, SupplementalLength, IsShare};
  }
  py::dict named;
  const std::array names = {"users", "conferences", "file_areas", "supplemental_length", "is_share"};
  for (std::size_t i = 0; i < counts.size(); ++i) named[names[i]] = counts[i];
  return named;
}

}  // namespace

BoardCall::BoardCall(unsigned board) : call_(Toolkit()) {
  if (!boardOpen || board != openBoard) throw ToolkitError{"The board is closed", 0};
}

void DefineBoard(py::module_& module) {
  py::class_<OpenBoard>(module, "OpenBoard", "The toolkit started from the node's directory.")
      .def(py::init<const std::string&>())
      .def("close", &OpenBoard::close, "Closes the board's files and frees its heap blocks.")
      .def_property_readonly("number", &OpenBoard::number)
      .def_property_readonly("closed", &OpenBoard::closed);
  module.def("counts", Counts);
}

}  // namespace core
