// Waiting for a locked range in the kernel's own queue, for a bounded time.
//
// F_OFD_SETLKW waits in the kernel's queue of the range: the request is granted as soon as the
// holder lets go, and requests that conflict with each other are served in the order in which
// they came (since Linux 4.19 a later request waits behind the earlier one, not beside it), with
// no polling. It has no time limit, and only a signal ends it early; the library installs no
// signal handler of its own. So the blocking request is made by a helper thread, and the caller
// waits for the helper's answer (a futex, until an absolute time on the monotonic clock). At the
// deadline the helper is cancelled, F_OFD_SETLKW being a cancellation point, and joined: no thread
// outlives the wait. The lock belongs to the open file, not to the thread that asked for it, so
// the lock that the helper took is the caller's.
//
// A lock granted at the instant of the cancellation may be held without the helper having said
// so. After the join, one request that never waits settles it: it succeeds exactly when the range
// is this handle's already or free, and the wait then ends with the lock, as any attempt that
// finds the range free does; otherwise nothing is held.
//
// The helper starts with every signal blocked, so that none of the program's handlers runs on it
// and none interrupts its request. It lives only as long as one wait, so a forked child and every
// thread of a program wait with helpers of their own. Where no thread can be started (a limit on
// threads, a sandbox that refuses clone), the caller waits its own way.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

#include "linux.h"

namespace dos {
namespace {

using host::ClassifyLockError;
using host::LockFailure;

// Enough for one fcntl and, when it is cancelled, the unwinding; more where the host asks more.
std::size_t HelperStack() { return std::max<std::size_t>(std::size_t{64} * 1024, PTHREAD_STACK_MIN); }

// One request, shared by the caller and its helper. The caller joins the helper before the
// request goes out of scope.
struct Request {
  int handle;
  short expected;  // the kind of lock that the stream's hint asks for first
  off_t offset, length;
  std::atomic<int> answered{0};  // the futex: 1 once `result` and `error` are set
  int result = -1;
  int error = 0;
};

int WaitInQueue(int handle, short type, off_t offset, off_t length) {
  int result;
  while ((result = host::SetLock(handle, type, offset, length, F_OFD_SETLKW)) != 0 && errno == EINTR) {
  }
  return result;
}

// The helper: the blocking request, the other kind of lock after EBADF as host::Lock does.
void* AskInQueue(void* argument) {
  auto* request = static_cast<Request*>(argument);
  int result = WaitInQueue(request->handle, request->expected, request->offset, request->length);
  if (result != 0 && errno == EBADF) {
    const short other = request->expected == F_RDLCK ? F_WRLCK : F_RDLCK;
    result = WaitInQueue(request->handle, other, request->offset, request->length);
  }
  request->error = errno;
  request->result = result;
  request->answered.store(1, std::memory_order_release);
  syscall(SYS_futex, &request->answered, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return nullptr;
}

// Starts the helper with every signal blocked; false when no thread can be started.
bool StartHelper(pthread_t* helper, Request* request) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attributes, HelperStack()) == 0;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const bool started = sized && pthread_create(helper, &attributes, AskInQueue, request) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

timespec DeadlineAfter(unsigned milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += time_t(milliseconds / 1000);
  deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// Waits until the helper has answered or the deadline has passed; true when it answered.
bool AnsweredBy(Request& request, const timespec& deadline) {
  while (request.answered.load(std::memory_order_acquire) == 0) {
    if (syscall(SYS_futex, &request.answered, FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr,
                FUTEX_BITSET_MATCH_ANY) != 0 &&
        errno == ETIMEDOUT) {
      return request.answered.load(std::memory_order_acquire) != 0;
    }
  }
  return true;
}

QueuedLock ResultOf(const Request& request) {
  if (request.result == 0) return QueuedLock::kTaken;
  switch (ClassifyLockError(request.error)) {
    case LockFailure::kNoLocksHere: return QueuedLock::kTaken;  // as host::Lock: nothing can be held there
    case LockFailure::kHeldByAnother:
    case LockFailure::kNever: break;
  }
  errno = request.error;
  return QueuedLock::kFailed;
}

}  // namespace

QueuedLock host::WaitForLock(std::FILE* stream, long offset, long length, unsigned milliseconds) {
  const LockHint hint = HintOf(stream);
  Request request{fileno(stream), hint == LockHint::kReadsOnly ? short(F_RDLCK) : short(F_WRLCK), offset, length};
  const timespec deadline = DeadlineAfter(milliseconds);
  pthread_t helper;
  if (!StartHelper(&helper, &request)) return QueuedLock::kNoQueue;
  if (AnsweredBy(request, deadline)) {
    pthread_join(helper, nullptr);
    return ResultOf(request);
  }
  pthread_cancel(helper);
  pthread_join(helper, nullptr);
  if (Lock(request.handle, offset, length, hint) == 0) return QueuedLock::kTaken;
  if (errno != EACCES) return QueuedLock::kFailed;
  return QueuedLock::kStillHeld;
}

}  // namespace dos
