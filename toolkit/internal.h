// Helpers shared by the toolkit's files (not installed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kiv {

// Every path is composed in a buffer of 81 characters and the NUL.
inline constexpr std::size_t kPathSize = 82;
using PathBuffer = char[kPathSize];

// Ends the program through KivErrorRoutine with the fixed message `prefix` followed by `name`.
[[noreturn]] void Fatal(const char* prefix, const char* name);

// Composes a path from a printf format; false when it does not fit, for a path is never cut.
[[gnu::format(printf, 2, 3)]] bool FormatPath(PathBuffer& path, const char* format, ...);

// Node1sMainDirectory, or null when its 81 bytes hold no NUL.
const char* MainDirectory();

enum class TransferOutcome {
  kDone,      // every item moved
  kLockHeld,  // another node kept the lock: open the file again and repeat
  kFailed,    // a short file, a read past the end, an I/O error, a full disk: it never passes
};
// What an fsread or fswrite that moved `moved` of `wanted` items on `stream` means.
TransferOutcome ClassifyTransfer(std::uint16_t moved, std::uint16_t wanted, std::FILE* stream);

}  // namespace kiv
