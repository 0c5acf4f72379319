// The compiled core of the Python module: what its files share. The core calls the library as
// any program does: the board through the board handle (<kiv/board.h>), its files and fields by
// the library's table (<kiv/records.h>), files without a board through the shared-file layer
// (<kiv/sfiles.h>); and leaves the Python face (records as objects, the board as a context
// manager) to the package kiv/.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace core {

namespace py = pybind11;

// A failure of a call on the board, or of the shared-file layer (an open refused, a transfer that
// another node's lock kept out): the fixed message, the host's errno (0 when none is known), the
// cause in words where the host's text for the errno would not say it (else empty), and the
// board handle's status (kNoStatus for the shared-file layer's, which gives none). Raised in
// Python as kiv.Error.
inline constexpr int kNoStatus = -1;
struct ToolkitError {
  std::string message;
  int error;
  std::string cause = {};
  int status = kNoStatus;
};

// A call that the interpreter's exit finds waiting for another thread of the process: that thread
// will never go on (see GilReleased), so the call gives up. A close then leaves what it would have
// released to the end of the process.
struct InterpreterExiting {};

// Closes an object from its destructor, which may not throw: a close that the interpreter's exit
// stops is left to the end of the process, and a Python error goes to sys.unraisablehook as the
// close of `what`.
template <typename Close>
void CloseFromDestructor(Close&& close, const char* what) noexcept {
  try {
    close();
  } catch (const InterpreterExiting&) {
    // A thread in a call on the object will never go on: the process's end closes it.
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable(what);
  }
}

// A failure of the host outside the toolkit (a position that a file cannot take): raised in
// Python as the OSError of its errno, naming the file.
struct HostError {
  int error;
  std::string filename;
};

// A mutex that a child forked while one of the parent's threads held it finds free: the child
// has no such thread, so the mutex is made anew in it.
class ForkSafeMutex {
 public:
  ForkSafeMutex();
  std::timed_mutex& get();

 private:
  std::unique_ptr<std::timed_mutex> mutex_;
  unsigned generation_;
};

// The forks that this process came out of as a child: 0 in one that was never forked.
unsigned ForkGeneration();

// Whether the interpreter's exit has begun (the module's atexit call has run).
bool InterpreterIsExiting();

// Sets the Python error of the exception being handled, as the binding's dispatch would: for a
// function of the interpreter's own calling convention, called from its catch block.
void RaiseInPython() noexcept;

// Runs the interpreter's signal handlers when this is the main thread and one is due; throws what
// a handler raised (KeyboardInterrupt for Ctrl-C). Takes the GIL for that moment.
void CheckSignals();

// The GIL released for a call into the library, and taken again at its end. A thread other than
// the one that ends the interpreter never takes it again once the exit has begun: the interpreter
// would end such a thread inside the core, which cannot be unwound, so it sleeps until the process
// ends (as the interpreter's own later versions do with such threads).
class GilReleased {
 public:
  GilReleased();
  ~GilReleased();
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Held for one call into the library: the GIL released, so that other Python threads run while
// the call waits for another node, and then `mutex` taken, trying again every tenth of a second
// and checking for signals between attempts, so that Ctrl-C ends a wait for another thread too.
// errno is 0 when the call starts, so that a fatal error names only a cause of its own. At the
// interpreter's exit a mutex that is not had within a tenth of a second throws InterpreterExiting.
class Call {
 public:
  explicit Call(ForkSafeMutex& mutex);

 private:
  GilReleased release_;
  std::unique_lock<std::timed_mutex> lock_;
};

// The bytes of a C-contiguous buffer, of any shape and item size, that the caller lets the core
// write (writable) or read: BufferError for any other (strided, or read-only where it is written).
// Made and destroyed while the GIL is held.
class BufferBytes {
 public:
  BufferBytes(const py::buffer& buffer, bool writable);
  ~BufferBytes();
  BufferBytes(const BufferBytes&) = delete;
  BufferBytes& operator=(const BufferBytes&) = delete;

  void* data() const { return view_.buf; }
  std::size_t size() const { return std::size_t(view_.len); }

  // ValueError unless the buffer holds exactly `size` bytes: the record's. May be called while
  // the GIL is released.
  void RequireRecordOf(std::size_t size) const;

 private:
  Py_buffer view_;
};

// The core's functions, each file's own: the library's table of files and records and the
// statuses (table.cpp), the board on its handle (board.cpp), and the shared-file layer's objects
// (files.cpp).
void DefineTable(py::module_& module);
void DefineBoard(py::module_& module);
void DefineFiles(py::module_& module);

}  // namespace core
