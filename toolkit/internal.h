// Helpers shared by the toolkit's files (not installed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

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

enum class Direction { kRead, kWrite };

// Composes "<main directory>\MWORK\<file name>"; false when the main directory holds no NUL
// or the path does not fit.
bool ComposeMWorkPath(PathBuffer& path, const char* fileName);

// Opens an existing file for reading and writing, or creates it empty when it does not exist;
// null when it can be neither opened nor created.
std::FILE* OpenOrCreate(const char* path);

// A stream that is closed on every way out, a throwing error routine's included.
struct CloseStream {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, CloseStream>;

// Closes a stream of a handle that the toolkit owns and sets the handle to null, so that no
// code can reach the closed stream.
void CloseHandle(std::FILE*& handle);

// Read record n of USERS.DAT into UsersData (of USERS.SUP into the supplemental arrays), call
// `change`, and write the record back, holding the lock of the whole record from before the
// read until the write is in the file. A lock that another node holds is waited for, in rounds,
// until it is released; what can never pass ends the program as KivReadUSERSDAT and
// KivWriteUSERSDAT (KivReadUSERSSUP, KivWriteUSERSSUP) end it.
void ChangeUSERSDAT(std::int16_t n, const std::function<void()>& change);
void ChangeUSERSSUP(std::int16_t n, const std::function<void()>& change);

enum class TransferOutcome {
  kDone,      // every item moved
  kLockHeld,  // another node kept the lock: open the file again and repeat
  kFailed,    // a short file, a read past the end, an I/O error, a full disk: it never passes
};
// What an fsread or fswrite that moved `moved` of `wanted` items on `stream` means.
TransferOutcome ClassifyTransfer(std::uint16_t moved, std::uint16_t wanted, std::FILE* stream);

}  // namespace kiv
