// What the toolkit's files share (not installed): paths, the fatal end, the streams of the data
// files and the one wait for another node.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "retry.h"

namespace kiv {

// Every path is composed in a buffer of 81 characters and the NUL.
inline constexpr std::size_t kPathSize = 82;
using PathBuffer = char[kPathSize];

// A failure that ends a toolkit call, given back to the call's outermost routine instead of
// reported where it happens: that routine reports it only once the call has released all that it
// held (its stream, its lock, what start-up took), so that an error routine that leaves by an
// exception or a longjmp skips nothing that the toolkit would have released.
struct Failure {
  const char* prefix = nullptr;  // the message's start; null when nothing failed
  const char* name = "";         // the file's name that follows it
  bool refusedOpen = false;      // the host refused the last open: the default routine names why
  bool transfer = false;         // a read or write that can never pass ("Disk write error: ")
  int error = 0;                 // a transfer's cause, the host's errno; 0 when none is known
  explicit operator bool() const { return prefix != nullptr; }
};
inline Failure OpenRefused(const char* name) { return {"Unable to open: ", name, true}; }
// A path that does not fit names no file: refused, never cut, and never opened.
inline Failure PathUnfit(const char* name) { return {"Unable to open: ", name, false}; }
// Ends the program through KivErrorRoutine with the failure's fixed message. The routine takes
// its message as a format: a '%' of the text reaches it doubled, so that the text prints as it
// stands.
[[noreturn]] void Fatal(const Failure& failure);

// The host's cause of the open that it refused last, kept with the fixed message that reports it
// (cause.cpp); and the cause of a failed transfer of the file `name` (a name that lives as long
// as the program, as every failure's does), kept so. The default error routine prints it
// beneath that message, on standard error: the file, the cause and what to do; for any other
// message it prints nothing.
void KeepCauseOfRefusedOpen(const char* message);
void KeepCauseOfFailedTransfer(const char* message, const char* name, int error);
void PrintCauseOf(const char* message, std::FILE* to);

// Whether this thread may use the toolkit's record functions: only one thread is inside them at
// a time, for they work on global buffers and handles. Claimed while this lives.
class ThreadClaim {
 public:
  ThreadClaim();
  ~ThreadClaim();
  ThreadClaim(const ThreadClaim&) = delete;
  ThreadClaim& operator=(const ThreadClaim&) = delete;
  explicit operator bool() const { return claimed_; }

 private:
  bool claimed_;
};
inline constexpr Failure kInUse = {"Toolkit in use by another thread"};

// Runs `work`, which gives a Failure, as the one thread inside the record functions, and reports
// its failure once the claim and everything that `work` held are gone.
template <typename Work>
void Run(Work work) {
  Failure failure = kInUse;
  {
    const ThreadClaim claim;
    if (claim) failure = work();
  }
  if (failure) Fatal(failure);
}

// Composes a path from a printf format; false when it does not fit, for a path is never cut.
[[gnu::format(printf, 2, 3)]] bool FormatPath(PathBuffer& path, const char* format, ...);

// Node1sMainDirectory, or null when its 81 bytes hold no NUL.
const char* MainDirectory();

// Composes "<main directory>\MWORK\<file name>"; false when the main directory holds no NUL
// or the path does not fit.
bool ComposeMWorkPath(PathBuffer& path, const char* fileName);

// Opens an existing file for reading and writing, deny-none, or creates it empty when it does not
// exist, waiting for another node as `wait` says; null when it can be neither opened nor created.
std::FILE* OpenOrCreate(const char* path, const sfiles::WaitPolicy& wait = sfiles::kClassicWait);

// A stream that is closed on every way out, a throwing error routine's included.
struct CloseStream {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, CloseStream>;

// Closes the stream of a handle that the toolkit owns and sets the handle to null, so that no
// code can reach the closed stream.
void CloseAndClear(std::FILE*& handle);

enum class Direction { kRead, kWrite };

// The message of a transfer that can never pass, before the name of the file.
constexpr const char* TransferFailure(Direction direction) {
  return direction == Direction::kRead ? "Disk read error: " : "Disk write error: ";
}
inline Failure TransferFailed(Direction direction, const char* name) {
  return {.prefix = TransferFailure(direction), .name = name, .transfer = true};
}
// The failure with the cause of the transfer that has just failed on `stream`: the host's errno
// when the stream took an error, none when the file ended short of the record.
inline Failure WithHostCause(Failure failure, std::FILE* stream) {
  failure.error = std::ferror(stream) ? errno : 0;
  return failure;
}

// Read record n of USERS.DAT into UsersData (of USERS.SUP into the supplemental arrays), call
// `change`, and write the record back, holding the lock of the whole record from before the
// read until the write is in the file. A lock that another node holds is waited for, in rounds,
// until it is released; what can never pass gives the failure of KivReadUSERSDAT and
// KivWriteUSERSDAT (KivReadUSERSSUP, KivWriteUSERSSUP), the lock released.
Failure ChangeUSERSDAT(std::int16_t n, const std::function<void()>& change);
Failure ChangeUSERSSUP(std::int16_t n, const std::function<void()>& change);

// Where a bisection of records 1 to count for a key ended.
struct Bisection {
  bool found;  // the last record read holds the key
  int last;    // the last record read, its last midpoint; 0 when none was read
  bool read;   // false when a record could not be read, which ends the bisection
};

// Bisects records 1 to count, in ascending order of their keys, for `key`, asking
// `keyOf(record, &keyThere)` (false when it cannot be read) at each midpoint, and stops on the
// first record that holds it. Bounds and midpoints are full-width: lo + hi of 32,767 records does
// not fit in 16 bits.
template <typename Key, typename KeyOf>
Bisection Bisect(Key key, int count, KeyOf keyOf) {
  int lo = 1;
  int hi = count;
  Bisection bisection = {false, 0, true};
  while (hi >= lo && !bisection.found) {
    const int mid = (lo + hi) / 2;
    Key there{};
    if (!keyOf(mid, &there)) return {false, bisection.last, false};
    if (key >= there) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
    bisection = {key == there, mid, true};
  }
  return bisection;
}

// The first of records `from` to count whose key is at least `key`, from the record where a
// bisection for it ended: 0 when none is, -1 when a record could not be read.
template <typename Key, typename KeyOf>
int FirstAtLeast(Key key, int from, int count, KeyOf keyOf) {
  for (int record = std::max(from, 1); record <= count; ++record) {
    Key there{};
    if (!keyOf(record, &there)) return -1;
    if (there >= key) return record;
  }
  return 0;
}

// What the searches and start-up call inside their own claim of the toolkit, each giving its
// failure instead of reporting it: a user found in the indexes in memory (KivSearchUSERSIDX), the
// records of the conference index file and one of them read (KivNumberInMnnnnIDX,
// KivReadMnnnnIDX), SYSDAT1.DAT read, and a file that start-up opens into its handle and counts.
std::int16_t FindUser(std::uint32_t key);
Failure CountMnnnnIDX(std::int16_t* count);
Failure ReadMnnnnIDX(std::int16_t n);
Failure ReadSYSDAT1DAT();
enum class StartUpFile { kMConf, kFArea, kUsers, kUsersSup };
// `count`, unless null, receives the file's records.
Failure OpenForStartUp(StartUpFile file, std::int16_t* count);

}  // namespace kiv
