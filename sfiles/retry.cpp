// The retry policy of every open and every lock: the sleeps between refused attempts, and the
// lock that waits by them.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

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

}  // namespace

bool RetryWait::SleepAfterRefusal() {
  if (refusals_ == 0) fast_ = FastHandOffChosen();
  const std::size_t step = std::min(std::size_t(refusals_), kFastHandOffSleeps.size() - 1);
  ++refusals_;
  // The last sleep ends the wait exactly at the bound.
  const unsigned sleep =
      std::min(fast_ ? kFastHandOffSleeps[step] : kRetrySleepMilliseconds, kWaitBoundMilliseconds - slept_);
  KivWaitRoutine(sleep);
  slept_ += sleep;
  return slept_ < kWaitBoundMilliseconds;
}

bool LockWithRetries(std::FILE* stream, long offset, long length) {
  RetryWait wait;
  do {
    if (dos::lock(stream, offset, length) == 0) return true;
    if (errno != EACCES) return false;  // not a lock that another node holds: it never passes
  } while (wait.SleepAfterRefusal());
  errno = EACCES;
  return false;
}

}  // namespace sfiles
