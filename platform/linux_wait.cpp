// Waiting for a locked range until it is let go, for a bounded time.
//
// A waiter first listens on the range's release channel (linux_channel.cpp): it sleeps on the
// futex of the range's word and tries again each time a release wakes it, the first sleeper
// first. A release by a node of this machine with the fast hand-off wakes exactly one waiter,
// which then runs at once; besides, a sleeper looks again a few times, further apart each time,
// for a release that fell just before it slept (kFirstLook). When a silence of kSilence passes
// with no release heard (the holder does not announce: a node with the default wait, a DOS node,
// one on another machine), or where the range has no channel, the wait goes on in the kernel's
// own queue.
//
// F_OFD_SETLKW waits in the kernel's queue of the range: the request is granted as soon as the
// holder lets go, and requests that conflict with each other are served in the order in which
// they came (since Linux 4.19 a later request waits behind the earlier one, not beside it), with
// no polling. It has no time limit, and only a signal ends it early; the library installs no
// signal handler of its own. So the blocking request is made by a helper thread, and the caller
// waits for the helper's answer (a futex, until an absolute time on the monotonic clock), and on
// the channel at once (futex_waitv): an announced release wakes the caller while the kernel wakes
// the helper, so the caller is running when the helper answers. At the deadline the helper is
// cancelled, F_OFD_SETLKW being a cancellation point, and joined: no thread outlives the wait.
// The lock belongs to the open file, not to the thread that asked for it, so the lock that the
// helper took is the caller's.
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
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <optional>

#include "linux.h"

namespace dos {
namespace {

using host::ClassifyLockError;
using host::LockFailure;

// How long a waiter listens on the channel without hearing a release before it also queues in
// the kernel: far longer than a node that announces keeps a record for one change, and the most
// that a release of a node that does not announce can go unheard.
constexpr long kSilenceNanoseconds = 20'000'000;
// A word that changed between its reading and the sleep is a record that another node changed
// meanwhile; a word unlike the file's this often in a row is a page of another file.
constexpr int kMostUnlikeWords = 64;
// How soon a sleeper on the channel looks at the range again without having heard a release. A
// release can fall between a refused attempt and the sleep, and then wakes nobody (a record read
// under its lock, or written with the same bytes, leaves the word as it was): a sleeper looks
// again after kFirstLook, then after twice as long each time until the silence ends, so that a
// release lost so costs at most about as long as the wait had lasted, and a tenth of a
// millisecond when it had only begun: a node that missed the release of a record held for a few
// microseconds is not to wait a millisecond for it. A node that a release woke and that found
// the range held again starts over from kFirstLook: a release within kWakeUnderWay
// (linux_channel.cpp) of the one that woke it wakes nobody.
constexpr long kFirstLookNanoseconds = 100'000;
// How long a caller that an announced release woke in the kernel's queue keeps running for the
// helper's answer, which that release also brings.
constexpr auto kAnswerSpin = std::chrono::microseconds(200);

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

timespec Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec After(timespec time, long nanoseconds) {
  time.tv_sec += time_t(nanoseconds / 1'000'000'000L);
  time.tv_nsec += nanoseconds % 1'000'000'000L;
  if (time.tv_nsec >= 1'000'000'000L) {
    ++time.tv_sec;
    time.tv_nsec -= 1'000'000'000L;
  }
  return time;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The last attempt at the deadline, which never waits.
QueuedLock LastAttempt(const Request& request, LockHint hint) {
  if (host::Lock(request.handle, request.offset, request.length, hint) == 0) return QueuedLock::kTaken;
  return errno == EACCES ? QueuedLock::kStillHeld : QueuedLock::kFailed;
}

// When a silence that begins now ends: kSilence from now, or at the deadline if that comes first.
timespec SilenceEnds(const timespec& deadline) {
  return std::min(After(Now(), kSilenceNanoseconds), deadline, Before);
}

// Listens on the channel: an attempt after every release heard, until one takes the lock, the
// range can never be locked, the deadline passes, or a silence of kSilence passes (nothing: the
// wait goes on in the kernel's queue).
std::optional<QueuedLock> ListenForReleases(const Request& request, LockHint hint, const host::ChannelWord& word,
                                            const timespec& deadline) {
  timespec silenceEnds = SilenceEnds(deadline);
  int unlike = 0;  // sleeps refused in a row because the word was not what the file held
  long look = kFirstLookNanoseconds;
  for (;;) {
    std::uint32_t value;
    if (!host::ReadWord(word, &value)) return std::nullopt;
    if (host::Lock(request.handle, request.offset, request.length, hint) == 0) return QueuedLock::kTaken;
    if (errno != EACCES) return QueuedLock::kFailed;
    const timespec until = std::min(After(Now(), look), silenceEnds, Before);
    if (syscall(SYS_futex, word.address, FUTEX_WAIT_BITSET, value, &until, nullptr, FUTEX_BITSET_MATCH_ANY) == 0) {
      silenceEnds = SilenceEnds(deadline);  // a release was heard
      unlike = 0;
      look = kFirstLookNanoseconds;
      continue;
    }
    switch (errno) {
      case EINTR: continue;
      case EAGAIN:
        if (++unlike < kMostUnlikeWords) continue;
        return std::nullopt;  // a page of another file (linux_channel.cpp)
      case ETIMEDOUT:
        if (Before(Now(), silenceEnds)) {  // a look for a release that was lost
          look *= 2;
          continue;
        }
        if (Before(silenceEnds, deadline)) return std::nullopt;
        return LastAttempt(request, hint);
      default: return std::nullopt;  // the word is gone (the file was cut short)
    }
  }
}

// One sleep until the helper answers, the channel (if listening) hears a release, or the
// deadline: 0 for the answer, 1 for the channel, -1 with errno (ETIMEDOUT at the deadline,
// EAGAIN when the word was not what the file held).
int SleepForAnswer(Request& request, const host::ChannelWord& word, bool listening, const timespec& deadline) {
  static std::atomic<bool> waitvRefused{false};  // a kernel before 5.16, or a sandbox
  std::uint32_t value;
  if (listening && !waitvRefused.load(std::memory_order_relaxed) && host::ReadWord(word, &value)) {
    futex_waitv both[2] = {};
    both[0].uaddr = reinterpret_cast<std::uintptr_t>(&request.answered);
    both[0].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
    both[1].val = value;
    both[1].uaddr = reinterpret_cast<std::uintptr_t>(word.address);
    both[1].flags = FUTEX_32;  // shared: the word is the file's
    const long woken = syscall(SYS_futex_waitv, both, 2, 0, &deadline, CLOCK_MONOTONIC);
    if (woken >= 0 || errno != ENOSYS) return int(woken);
    waitvRefused.store(true, std::memory_order_relaxed);
  }
  return int(syscall(SYS_futex, &request.answered, FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr,
                     FUTEX_BITSET_MATCH_ANY));
}

// Waits until the helper has answered or the deadline has passed; true when it answered. A
// release heard on the channel keeps the caller running for the answer that it brings.
bool AnsweredBy(Request& request, const host::ChannelWord& word, const timespec& deadline) {
  bool listening = word.address != nullptr;
  int unlike = 0;
  while (request.answered.load(std::memory_order_acquire) == 0) {
    const int woken = SleepForAnswer(request, word, listening, deadline);
    if (woken == 1) {
      const auto end = std::chrono::steady_clock::now() + kAnswerSpin;
      while (request.answered.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < end) {
        sched_yield();
      }
    } else if (woken < 0 && errno == ETIMEDOUT) {
      return request.answered.load(std::memory_order_acquire) != 0;
    } else if (woken < 0 && errno != EINTR) {
      // A word unlike the file's too often in a row, or gone (the file cut short): the answer alone.
      listening = listening && errno == EAGAIN && ++unlike < kMostUnlikeWords;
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

// The wait in the kernel's queue, by the helper, until the deadline.
QueuedLock WaitInTheQueue(Request& request, LockHint hint, const host::ChannelWord& word, const timespec& deadline) {
  pthread_t helper;
  if (!StartHelper(&helper, &request)) return QueuedLock::kNoQueue;
  if (AnsweredBy(request, word, deadline)) {
    pthread_join(helper, nullptr);
    return ResultOf(request);
  }
  pthread_cancel(helper);
  pthread_join(helper, nullptr);
  return LastAttempt(request, hint);
}

}  // namespace

QueuedLock host::WaitForLock(std::FILE* stream, long offset, long length, unsigned milliseconds) {
  const LockHint hint = HintOf(stream);
  Request request{fileno(stream), hint == LockHint::kReadsOnly ? short(F_RDLCK) : short(F_WRLCK), offset, length};
  const timespec deadline = After(Now(), long(milliseconds) * 1'000'000L);
  const ChannelWord word = ChannelFor(request.handle, offset);
  if (word.address == nullptr) return WaitInTheQueue(request, hint, word, deadline);
  // Said before the first attempt on the channel, and kept while the caller listens in the queue.
  const ListeningSaid listening(request.handle, offset);
  if (const auto heard = ListenForReleases(request, hint, word, deadline)) return *heard;
  return WaitInTheQueue(request, hint, word, deadline);
}

}  // namespace dos
