// The retry policy of every open and every lock: the sleeps between refused attempts, and the
// lock that waits by them.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <kiv/sfiles.h>

#include "dos.h"
#include "retry.h"

namespace {
void HostSleep(unsigned milliseconds) { dos::delay(milliseconds); }
}  // namespace

void (*KivWaitRoutine)(unsigned milliseconds) = HostSleep;

namespace sfiles {
namespace {

// The fast hand-off's sleeps in milliseconds, one after each refusal; past the end of the table
// each is as long as its last.
constexpr std::array<unsigned, 12> kFastHandOffSleeps = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

bool FastHandOffChosen() {
  const char* setting = std::getenv(kFastHandOffVariable);
  return setting != nullptr && std::strcmp(setting, "1") == 0;
}


// The fast hand-off of a refused lock: the wait in the host's queue, bounded by the same minute
// as every wait. Nothing where the host has no queue: the caller then sleeps between attempts.
std::optional<bool> WaitInTheQueue(std::FILE* stream, long offset, long length, unsigned milliseconds) {
  switch (dos::WaitForLock(stream, offset, length, milliseconds)) {
    case dos::QueuedLock::kTaken: return true;
    case dos::QueuedLock::kStillHeld: errno = EACCES; return false;
    case dos::QueuedLock::kFailed: return false;
    case dos::QueuedLock::kNoQueue: break;
  }
  return std::nullopt;
}

}  // namespace

bool WaitPolicy::FastHandOff() const {
  switch (handOff) {
    case HandOff::kSetting: return FastHandOffChosen();
    case HandOff::kOff: return false;
    case HandOff::kOn: return true;
  }
  return false;
}

bool RetryWait::SleepAfterRefusal() {
  if (refusals_ == 0) fast_ = policy_.FastHandOff();
  const unsigned bound = policy_.boundMilliseconds;
  const std::size_t step = std::min(std::size_t(refusals_), kFastHandOffSleeps.size() - 1);
  ++refusals_;
  // The last sleep ends the wait exactly at the bound.
  const unsigned sleep = std::min(fast_ ? kFastHandOffSleeps[step] : kRetrySleepMilliseconds, bound - slept_);
  if (policy_.programSleeps) {
    KivWaitRoutine(sleep);
  } else {
    dos::delay(sleep);
  }
  slept_ += sleep;
  return slept_ < bound;
}

void Unlock(int handle, long offset, long length, const WaitPolicy& policy) {
  if (dos::unlock(handle, offset, length) == 0 && policy.FastHandOff()) dos::AnnounceRelease(handle, offset);
}

bool LockWithRetries(std::FILE* stream, long offset, long length, const WaitPolicy& policy) {
  if (dos::lock(stream, offset, length) == 0) return true;
  if (errno != EACCES) return false;  // not a lock that another node holds: it never passes
  // A program that has a wait routine of its own keeps the sleeps, so that its routine runs in
  // every wait: the queue has no pause in which it could.
  if (policy.FastHandOff() && (!policy.programSleeps || KivWaitRoutine == HostSleep)) {
    if (const auto taken = WaitInTheQueue(stream, offset, length, policy.boundMilliseconds)) return *taken;
  }
  RetryWait wait(policy);
  while (wait.SleepAfterRefusal()) {
    if (dos::lock(stream, offset, length) == 0) return true;
    if (errno != EACCES) return false;
  }
  errno = EACCES;
  return false;
}

}  // namespace sfiles
