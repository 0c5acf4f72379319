// The retry policy of every open and every lock of the shared-file layer (not installed).
#pragma once

#include <cstdint>
#include <cstdio>

namespace sfiles {

// The default wait, the one that DOS nodes of the board keep: up to 60 attempts, each refused one
// followed by a sleep of a second, the last one included.
inline constexpr int kAttempts = 60;
inline constexpr unsigned kRetrySleepMilliseconds = 1000;
inline constexpr unsigned kWaitBoundMilliseconds = kAttempts * kRetrySleepMilliseconds;

// The setting that turns on the fast hand-off, for a board where every node uses this toolkit:
// "1" turns it on; unset or any other value leaves the default wait.
inline constexpr const char kFastHandOffVariable[] = "KIV_FAST_HANDOFF";

// The sleeps after the refused attempts of one open or lock. Default: a second each, 60 of
// them. Fast hand-off: short ones growing from a millisecond, so that a node that waits takes the
// file soon after the other lets go, until they add up to the same minute; a lock waits so only
// where the host has no queue for it (LockWithRetries). The setting is read at the first refusal,
// so an attempt that passes costs nothing more.
// How one caller waits for another node: the classic face's way (the setting read at each wait,
// the sleeps through KivWaitRoutine, the minute), or a board's (its own choice of the fast
// hand-off, read once, its own bound, the host's own sleeps: nothing of the program's runs in a
// board's wait).
struct WaitPolicy {
  enum class HandOff { kSetting, kOff, kOn };
  HandOff handOff = HandOff::kSetting;
  unsigned boundMilliseconds = kWaitBoundMilliseconds;
  bool programSleeps = true;  // the sleeps go through KivWaitRoutine; else the host's own sleep
  bool lockWhileIsShare = true;  // locks only while IsShare is set; else wherever the host gives locks
  // Whether this wait uses the fast hand-off now.
  bool FastHandOff() const;
};
inline constexpr WaitPolicy kClassicWait{};

class RetryWait {
 public:
  explicit RetryWait(const WaitPolicy& policy = kClassicWait) : policy_(policy) {}
  // Sleeps after a refused attempt. Returns false when that sleep ended the wait: no attempt follows.
  bool SleepAfterRefusal();

 private:
  const WaitPolicy& policy_;
  bool fast_ = false;
  int refusals_ = 0;
  unsigned slept_ = 0;  // milliseconds
};

// Locks [offset, offset + length) of the stream's handle. After a refusal it tries again as
// RetryWait says, or with the fast hand-off it waits in the host's queue for the range, woken
// when it is let go, in the order of asking, for the same minute (unless the program has a
// KivWaitRoutine of its own, which the sleeps call). Returns false with errno EACCES
// when another handle kept the range; at once, without waiting, when the range can never be locked.
bool LockWithRetries(std::FILE* stream, long offset, long length, const WaitPolicy& policy = kClassicWait);

// Releases what LockWithRetries took; with the fast hand-off, the release is announced to the
// nodes of this machine that wait for the range, so that one of them takes it at once.
void Unlock(int handle, long offset, long length, const WaitPolicy& policy = kClassicWait);

// fsopen with the waits of `policy`: an open that another node's sharing mode refuses is tried
// again until the wait ends.
std::FILE* OpenWithRetries(const char* path, const char* mode, int shflag, const WaitPolicy& policy);

// fsread and fswrite with the waits of `policy`.
std::uint16_t ReadWithRetries(void* buffer, std::uint16_t size, std::uint16_t count, std::FILE* stream,
                              const WaitPolicy& policy);
std::uint16_t WriteWithRetries(const void* buffer, std::uint16_t size, std::uint16_t count, std::FILE* stream,
                               const WaitPolicy& policy);

}  // namespace sfiles
