// The core's entry: the toolkit's fatal errors as Python exceptions, waits that Ctrl-C ends, and
// the serialisation of calls from several threads.
//
// Errors. KivErrorRoutine throws a ToolkitError, which unwinds through the toolkit to the
// binding, where it becomes kiv.Error; the interpreter never ends because of the toolkit.
//
// Waits. Every wait of the toolkit for another node sleeps through KivWaitRoutine between its
// attempts. The core points it at a sleep that runs the interpreter's signal check every tenth
// of a second: a pending KeyboardInterrupt is thrown from the sleep, out of the wait, while no
// lock of the wait is held. Only the main thread runs signal handlers, so only its waits end so;
// the library itself installs no signal handler.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "core.h"

namespace core {
namespace {

using namespace std::chrono_literals;
constexpr auto kSignalCheckInterval = 100ms;

// Counts the forks that this process came out of as a child.
unsigned forkGeneration = 0;
void CountChild() { ++forkGeneration; }

[[noreturn]] void ThrowToolkitError(const char* message, ...) { throw ToolkitError{message, errno}; }

void SleepCheckingSignals(unsigned milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    CheckSignals();
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSignalCheckInterval));
  }
}

// kiv.Error, given by the Python face: Error(message, errno or None).
py::object& ErrorClass() {
  static py::object* errorClass = new py::object();  // never destroyed: used until the process ends
  return *errorClass;
}

void TranslateErrors(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const ToolkitError& error) {
    const py::object cause = error.error != 0 ? py::object(py::int_(error.error)) : py::object(py::none());
    const py::object raised = ErrorClass()(error.message, cause);
    PyErr_SetObject(raised.get_type().ptr(), raised.ptr());
  } catch (const HostError& error) {
    errno = error.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, error.filename.c_str());
  }
}

}  // namespace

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

void CheckSignals() {
  const py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

Call::Call(ForkSafeMutex& mutex) : lock_(mutex.get(), std::defer_lock) {
  while (!lock_.try_lock_for(kSignalCheckInterval)) CheckSignals();
  errno = 0;
}

py::buffer_info RecordBuffer(const py::buffer& buffer, std::size_t size, bool writable) {
  py::buffer_info info = buffer.request(writable);
  if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1 || std::size_t(info.size) != size) {
    throw py::value_error("a record of " + std::to_string(size) + " bytes is needed, not " +
                          std::to_string(info.size * info.itemsize));
  }
  return info;
}

}  // namespace core

PYBIND11_MODULE(_kiv, module) {
  module.doc() = "The compiled core of the kiv module; use the package kiv.";
  pthread_atfork(nullptr, nullptr, core::CountChild);
  KivErrorRoutine = core::ThrowToolkitError;
  KivWaitRoutine = core::SleepCheckingSignals;
  KivCheckForShareExe();  // a file of the shared-file layer is locked with no board open, too
  pybind11::register_exception_translator(core::TranslateErrors);
  module.def(
      "set_error_class", [](pybind11::object errorClass) { core::ErrorClass() = std::move(errorClass); },
      "Names the class that the toolkit's errors are raised as.");
  module.attr("SH_DENYWR") = KIV_SH_DENYWR;
  module.attr("SH_DENYNO") = KIV_SH_DENYNO;
  core::DefineBoard(module);
  core::DefineFiles(module);
}
