// What the toolkit's files share (not installed): paths, the fatal end, the streams of the data
// files and the one wait for another node.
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

// Ends the program through KivErrorRoutine with the fixed message `message`, or `prefix`
// followed by `name`. The routine takes its message as a format: a '%' of the text reaches it
// doubled, so that the text prints as it stands.
[[noreturn]] void Fatal(const char* message);
[[noreturn]] void Fatal(const char* prefix, const char* name);

// Composes a path from a printf format; false when it does not fit, for a path is never cut.
[[gnu::format(printf, 2, 3)]] bool FormatPath(PathBuffer& path, const char* format, ...);

// Node1sMainDirectory, or null when its 81 bytes hold no NUL.
const char* MainDirectory();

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

// Closes the stream of a handle that the toolkit owns and sets the handle to null, so that no
// code can reach the closed stream.
void CloseAndClear(std::FILE*& handle);

enum class Direction { kRead, kWrite };

// The message of a transfer that can never pass, before the name of the file.
constexpr const char* TransferFailure(Direction direction) {
  return direction == Direction::kRead ? "Disk read error: " : "Disk write error: ";
}

// What one attempt on a record's stream came to: a transfer, or the lock of a record.
enum class TransferOutcome {
  kDone,      // every item moved, or the lock taken
  kLockHeld,  // another node kept the lock: open the file again and repeat
  kFailed,    // a short file, a read past the end, an I/O error, a full disk: it never passes
};
// What an fsread or fswrite that moved `moved` of `wanted` items on `stream` means.
TransferOutcome ClassifyTransfer(std::uint16_t moved, std::uint16_t wanted, std::FILE* stream);

// The stream of a record's file as the wait uses it: a numbered file's, which the toolkit's handle
// keeps between calls, or a configuration file's, which is one call's own.
class RecordStream {
 public:
  // The file's stream, opened first when it is not open; ends the program with "Unable to
  // open: " and the file's name when the file cannot be opened.
  virtual std::FILE* Open() = 0;
  // Closes the stream, so that the next Open opens the file afresh.
  virtual void Close() = 0;

 protected:
  ~RecordStream() = default;
};

// Makes `attempt` on the file's stream until one passes, and gives true; false, with the stream
// left open, at the first one that can never pass. An attempt that another node's lock held up
// through a round of the retry policy closes the file, opens it again and repeats: a record that
// another node keeps is waited for, in rounds, until it is released.
template <typename Attempt>
bool WaitOutOtherNodes(RecordStream& file, Attempt attempt) {
  for (;;) {
    switch (attempt(file.Open())) {
      case TransferOutcome::kDone: return true;
      case TransferOutcome::kLockHeld: file.Close(); break;
      case TransferOutcome::kFailed: return false;
    }
  }
}

// The lock of a record's bytes on its file's stream, waited for as a transfer waits and held
// while this lives: for a read, change and write of the record that no other node's transfer
// may fall between. None while IsShare is 0 or the length is 0.
class HeldRecordLock {
 public:
  // held() is false when the lock can never be had.
  HeldRecordLock(RecordStream& file, std::int32_t offset, std::uint32_t length);
  ~HeldRecordLock();
  HeldRecordLock(const HeldRecordLock&) = delete;
  HeldRecordLock& operator=(const HeldRecordLock&) = delete;

  bool held() const { return stream_ != nullptr; }
  // The stream that holds the lock.
  std::FILE* stream() const { return stream_; }

 private:
  std::int32_t offset_;
  std::uint32_t length_;
  std::FILE* stream_ = nullptr;
};

// Read record n of USERS.DAT into UsersData (of USERS.SUP into the supplemental arrays), call
// `change`, and write the record back, holding the lock of the whole record from before the
// read until the write is in the file. A lock that another node holds is waited for, in rounds,
// until it is released; what can never pass ends the program as KivReadUSERSDAT and
// KivWriteUSERSDAT (KivReadUSERSSUP, KivWriteUSERSSUP) end it.
void ChangeUSERSDAT(std::int16_t n, const std::function<void()>& change);
void ChangeUSERSSUP(std::int16_t n, const std::function<void()>& change);

}  // namespace kiv
