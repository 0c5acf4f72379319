// The core's entry: the library's failures as Python exceptions, and the turns of calls on one
// file object from several threads.
//
// Errors. A call that fails throws a ToolkitError, which the binding turns into kiv.Error; the
// interpreter never ends because of the library. The module sets none of the library's
// process-wide routines (the classic face's error routine and wait routine): the library is one
// per process, shared with whatever else in the process uses it, and the board handle asks for
// neither.
//
// The interpreter's exit. A daemon thread that asks for the GIL once the interpreter is ending is
// ended by the interpreter where it stands (pthread_exit), and an end inside the core's frames,
// whose destructors take the GIL again, aborts the process. So the exit is told first (the
// module's atexit call, which runs before the interpreter ends): from then on any other thread
// that would take the GIL in the core sleeps until the process ends, and the exit waits, with the
// GIL released, for the threads that are taking it at that moment to have it.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include <kiv/sfiles.h>

#include "core.h"

namespace core {
namespace {

using namespace std::chrono_literals;
constexpr auto kSignalCheckInterval = 100ms;  // of a wait for another thread's turn on a file

// Counts the forks that this process came out of as a child.
unsigned forkGeneration = 0;
void CountChild() { ++forkGeneration; }

constexpr auto kLongestWaitForTakers = 1s;  // the exit goes on after it in any case

std::atomic<bool> interpreterExiting{false};
thread_local bool endsTheInterpreter = false;
std::atomic<int> takingTheGil{0};  // threads between the look at interpreterExiting and the GIL

[[noreturn]] void SleepUntilTheProcessEnds() {
  for (;;) pause();
}

// Held while a thread takes the GIL in the core: a thread other than the exiting one that would
// take it once the exit has begun never does.
class GilTurn {
 public:
  GilTurn() {
    ++takingTheGil;
    if (interpreterExiting && !endsTheInterpreter) {
      --takingTheGil;
      SleepUntilTheProcessEnds();
    }
  }
  ~GilTurn() { --takingTheGil; }
  GilTurn(const GilTurn&) = delete;
  GilTurn& operator=(const GilTurn&) = delete;
};

// The module's atexit call, with the GIL held.
void TellTheExit() {
  endsTheInterpreter = true;
  interpreterExiting = true;
  const GilReleased released;  // for the threads that are taking it
  const auto until = std::chrono::steady_clock::now() + kLongestWaitForTakers;
  while (takingTheGil > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

// kiv.Error, given by the Python face: Error(message, errno or None, strerror or None, status or
// None).
py::object& ErrorClass() {
  static py::object* errorClass = new py::object();  // never destroyed: used until the process ends
  return *errorClass;
}

void TranslateErrors(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const ToolkitError& error) {
    const py::object cause = error.error != 0 ? py::object(py::int_(error.error)) : py::object(py::none());
    const py::object words = error.cause.empty() ? py::object(py::none()) : py::object(py::str(error.cause));
    const py::object status = error.status != kNoStatus ? py::object(py::int_(error.status)) : py::object(py::none());
    const py::object raised = ErrorClass()(error.message, cause, words, status);
    PyErr_SetObject(raised.get_type().ptr(), raised.ptr());
  } catch (const HostError& error) {
    errno = error.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, error.filename.c_str());
  } catch (const InterpreterExiting&) {
    PyErr_SetString(PyExc_RuntimeError, "the interpreter is exiting while another thread is in a call on this object");
  }
}

}  // namespace

void RaiseInPython() noexcept {
  try {
    throw;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const py::builtin_exception& error) {
    error.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    try {
      TranslateErrors(std::current_exception());
    } catch (py::error_already_set& error) {
      error.restore();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "an exception of kiv's core that it does not know");
    }
  }
}

ForkSafeMutex::ForkSafeMutex() : mutex_(std::make_unique<std::timed_mutex>()), generation_(forkGeneration) {}

std::timed_mutex& ForkSafeMutex::get() {
  if (generation_ != forkGeneration) {
    // The parent's mutex may be held by a thread that this child does not have: it is left as
    // it is, never unlocked nor destroyed, and a new one takes its place.
    (void)mutex_.release();
    mutex_ = std::make_unique<std::timed_mutex>();
    generation_ = forkGeneration;
  }
  return *mutex_;
}

unsigned ForkGeneration() { return forkGeneration; }

bool InterpreterIsExiting() { return interpreterExiting; }

void CheckSignals() {
  std::optional<py::gil_scoped_acquire> gil;
  {
    const GilTurn turn;
    gil.emplace();
  }
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

GilReleased::GilReleased() : state_(PyEval_SaveThread()) {}

GilReleased::~GilReleased() {
  const GilTurn turn;
  PyEval_RestoreThread(state_);
}

Call::Call(ForkSafeMutex& mutex) : lock_(mutex.get(), std::defer_lock) {
  while (!lock_.try_lock_for(kSignalCheckInterval)) {
    if (interpreterExiting) throw InterpreterExiting{};
    CheckSignals();
  }
  errno = 0;
}

BufferBytes::BufferBytes(const py::buffer& buffer, bool writable) {
  if (PyObject_GetBuffer(buffer.ptr(), &view_, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) != 0) {
    throw py::error_already_set();
  }
}

BufferBytes::~BufferBytes() { PyBuffer_Release(&view_); }

void BufferBytes::RequireRecordOf(std::size_t record) const {
  if (size() != record) {
    throw py::value_error("a record of " + std::to_string(record) + " bytes is needed, not " + std::to_string(size()));
  }
}

}  // namespace core

PYBIND11_MODULE(_kiv, module) {
  module.doc() = "The compiled core of the kiv module; use the package kiv.";
  pthread_atfork(nullptr, nullptr, core::CountChild);
  // The files of kiv.open lock their transfers while the layer has found the host's locks. The
  // check only sets what it finds, as any program of the layer's does first.
  KivCheckForShareExe();
  pybind11::register_exception_translator(core::TranslateErrors);
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(core::TellTheExit));
  module.def(
      "set_error_class", [](pybind11::object errorClass) { core::ErrorClass() = std::move(errorClass); },
      "Names the class that the toolkit's errors are raised as.");
  module.attr("SH_DENYWR") = KIV_SH_DENYWR;
  module.attr("SH_DENYNO") = KIV_SH_DENYNO;
  core::DefineTable(module);
  core::DefineBoard(module);
  core::DefineFiles(module);
}
