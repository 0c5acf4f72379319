// The compiled core of the Python module: what its three files share. The core calls the toolkit
// and the shared-file layer as any program does, through <kiv/general.h> and <kiv/sfiles.h>, and
// leaves the Python face (records as objects, the board as a context manager) to kiv/__init__.py.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace core {

namespace py = pybind11;

// A fatal error of the toolkit, or a transfer of the shared-file layer that another node's lock
// kept out: the fixed message and the host's errno when the toolkit gave up (0 when none is known).
// Raised in Python as kiv.Error.
struct ToolkitError {
  std::string message;
  int error;
};

// A failure of the host outside the toolkit (a node directory that cannot be entered): raised in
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

// Runs the interpreter's signal handlers when this is the main thread and one is due; throws what
// a handler raised (KeyboardInterrupt for Ctrl-C). Takes the GIL for that moment.
void CheckSignals();

// Held for one call into the library: the GIL released, so that other Python threads run while
// the call waits for another node, and then `mutex` taken, trying again every tenth of a second
// and checking for signals between attempts, so that Ctrl-C ends a wait for another thread too.
// errno is 0 when the call starts, so that a fatal error names only a cause of its own.
class Call {
 public:
  explicit Call(ForkSafeMutex& mutex);

 private:
  py::gil_scoped_release release_;
  std::unique_lock<std::timed_mutex> lock_;
};

// A contiguous buffer of exactly `size` bytes that the caller lets the core write (writable) or
// read; ValueError otherwise.
py::buffer_info RecordBuffer(const py::buffer& buffer, std::size_t size, bool writable);

void DefineBoard(py::module_& module);
void DefineFiles(py::module_& module);

}  // namespace core
