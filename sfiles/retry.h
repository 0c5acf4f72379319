// The retry policy of every open and every lock of the shared-file layer (not installed).
#pragma once

namespace sfiles {

inline constexpr int kAttempts = 60;
inline constexpr unsigned kRetrySleepMilliseconds = 1000;

// Locks [offset, offset + length) of the handle, trying up to kAttempts times with a sleep of
// kRetrySleepMilliseconds after every failed attempt, the last one included. Returns false with
// errno EACCES when another handle kept the range; at once, without sleeping, when the range can
// never be locked.
bool LockWithRetries(int handle, long offset, long length);

}  // namespace sfiles
