#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "seams.h"

namespace kivtest {

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ignored);
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const fs::path& directory) : previous_(fs::current_path()) {
  fs::current_path(directory);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() { fs::current_path(previous_); }

// Each stream and block pointer is nulled after its release, so a second reset neither closes nor
// frees anything twice. With kTestsOwn the blocks must not be freed, since they may point at
// storage that did not come from malloc.
void ResetToolkit(HeapBlocks blocks) {
  for (std::FILE** handle : {&MConfFile, &MPtrFile, &MIdxFile, &MTxtFile, &FAreaFile, &UsersFile, &UsersSupFile}) {
    if (*handle != nullptr) std::fclose(*handle);
    *handle = nullptr;
  }
  for (void** block : {reinterpret_cast<void**>(&UsersSupMessages), reinterpret_cast<void**>(&UsersSupFiles),
                       reinterpret_cast<void**>(&UsersIndex), reinterpret_cast<void**>(&AliasIndex)}) {
    if (blocks == HeapBlocks::kFromStartUp) std::free(*block);
    *block = nullptr;
  }
  NumberOfMessageAreas = NumberOfFileAreas = NumberOfUsers = SupplementalLength = 0;
  for (auto [buffer, size] : {std::pair<void*, std::size_t>{&SysDat1Data, sizeof SysDat1Data},
                              {&SysDat2Data, sizeof SysDat2Data}, {&NodeData, sizeof NodeData},
                              {&DoorsTmpData, sizeof DoorsTmpData}, {&MConfData, sizeof MConfData},
                              {&MPtrData, sizeof MPtrData}, {&MIdxData, sizeof MIdxData},
                              {&FAreaData, sizeof FAreaData}, {&UsersData, sizeof UsersData}}) {
    std::memset(buffer, 0, size);
  }
  std::memset(Node1sMainDirectory, 0, sizeof Node1sMainDirectory);
  IsShare = 0;
}

void MainDirectoryTest::SetUp() {
  IsShare = 1;
  fs::create_directory(dir.path() / "MWORK");
  // The path and its terminating null must fit in Node1sMainDirectory, as strcpy does not check.
  std::strcpy(Node1sMainDirectory, dir.path().string().c_str());
}

std::string Bytes(std::size_t count, char value) { return std::string(count, value); }

void WriteFile(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes have left its buffer
  // before the caller opens the file or starts a peer.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened gives "", the same as an empty one.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool FastHandOff() {
  const char* setting = std::getenv("KIV_FAST_HANDOFF");
  return setting != nullptr && std::string(setting) == "1";
}

std::vector<unsigned> FullWait(int waits) {
  constexpr unsigned kMinute = 60000;
  std::vector<unsigned> one(60, 1000);
  if (FastHandOff()) {
    // These eleven sleeps add up to 228 ms. The loop then adds 597 sleeps of 100 ms, reaching
    // 59,928, and a last one of 72 to make 60,000.
    one = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};
    for (unsigned slept = std::accumulate(one.begin(), one.end(), 0u); slept < kMinute; slept += one.back()) {
      one.push_back(std::min(100u, kMinute - slept));
    }
  }
  std::vector<unsigned> all;
  for (int wait = 0; wait < waits; ++wait) all.insert(all.end(), one.begin(), one.end());
  return all;
}

bool QueuedLockWaits() {
#ifdef _WIN32
  return false;
#else
  return FastHandOff();
#endif
}

std::vector<unsigned> FullLockWait(int waits) {
  if (!QueuedLockWaits()) return FullWait(waits);
  return std::vector<unsigned>(std::size_t(waits), 60000);
}

// The sum is tested before each sleep is added, so the result may overshoot: with 1,000 ms sleeps,
// 2,500 gives three of them, and 0 gives none.
std::vector<unsigned> WaitEndedAfter(unsigned milliseconds) {
  std::vector<unsigned> sleeps;
  unsigned slept = 0;
  for (unsigned sleep : FullWait()) {
    if (slept >= milliseconds) break;
    sleeps.push_back(sleep);
    slept += sleep;
  }
  return sleeps;
}

// Blocks until the peer writes a line or its output ends. A line of more than 4,095 characters
// would come back in pieces over several calls.
std::string Peer::ReadLine() {
  char line[4096];
  if (std::fgets(line, sizeof line, fromPeer_) == nullptr) return "(peer ended)";
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

namespace {
std::vector<unsigned> recordedSleeps;
std::vector<bool> recordedQueued;  // whether each entry of recordedSleeps is a queued wait
std::function<void(int)> sleepHook;
ScopedDelay::QueuedWaits queuedWaits;
dos::seam::QueuedLockFunction hostQueuedLock;

// The entry is stored before the hook runs, because SleepForReal looks it up by the count that the
// hook receives.
void Record(unsigned milliseconds, bool queued) {
  recordedSleeps.push_back(milliseconds);
  recordedQueued.push_back(queued);
  if (sleepHook) sleepHook(int(recordedSleeps.size()));
}

void RecordingDelay(unsigned milliseconds) { Record(milliseconds, false); }

dos::QueuedLock RecordingQueuedLock(std::FILE* stream, long offset, long length, unsigned milliseconds) {
  if (!QueuedLockWaits()) return hostQueuedLock(stream, offset, length, milliseconds);  // no queue: no wait
  Record(milliseconds, true);
  const bool forReal = queuedWaits == ScopedDelay::QueuedWaits::kForReal;
  // The hook has already run inside Record, so a range it caused to be released can be locked here
  // even with a bound of 0.
  return hostQueuedLock(stream, offset, length, forReal ? milliseconds : 0);
}

// Throws the format string as it stands, with no arguments filled in, so tests compare against the
// fixed text.
[[noreturn]] void ThrowingErrorRoutine(const char* format, ...) { throw FatalError(format); }
}  // namespace

ScopedDelay::ScopedDelay(std::function<void(int)> onSleep, QueuedWaits queued) {
  recordedSleeps.clear();
  recordedQueued.clear();
  sleepHook = std::move(onSleep);
  queuedWaits = queued;
  replaced_ = dos::seam::ReplaceDelay(RecordingDelay);
  hostQueuedLock = dos::seam::ReplaceQueuedLock(RecordingQueuedLock);
}

ScopedDelay::~ScopedDelay() {
  dos::seam::ReplaceQueuedLock(hostQueuedLock);
  dos::seam::ReplaceDelay(replaced_);
  sleepHook = nullptr;
}

const std::vector<unsigned>& ScopedDelay::sleeps() const { return recordedSleeps; }

void ScopedDelay::SleepForReal(int sleeps) {
  // The count starts at 1, hence the index less one. A queued wait is skipped because the host's
  // queue does that waiting itself, and sleeping here would wait twice.
  if (!recordedQueued[std::size_t(sleeps) - 1]) RealSleep(recordedSleeps[std::size_t(sleeps) - 1]);
}

namespace {
std::vector<std::string> recordedLocks;
ScopedLockRecorder::Describe describeLock;
std::function<void(int)> lockHook;
dos::seam::LockFunction hostLock;

// Refused requests are recorded too, since the entry is made before the host's lock is tried. The
// hook also runs first and can change what that lock will meet.
int RecordingLock(int handle, long offset, long length, dos::LockHint hint) {
  recordedLocks.push_back(describeLock(handle, offset, length));
  if (lockHook) lockHook(int(recordedLocks.size()));
  return hostLock(handle, offset, length, hint);
}
}  // namespace

ScopedLockRecorder::ScopedLockRecorder(Describe describe, std::function<void(int)> onLock) {
  recordedLocks.clear();
  describeLock = std::move(describe);
  lockHook = std::move(onLock);
  hostLock = dos::seam::ReplaceLock(RecordingLock);
}

ScopedLockRecorder::~ScopedLockRecorder() {
  // The host's lock goes back before describeLock is emptied, since calling an empty std::function
  // throws.
  dos::seam::ReplaceLock(hostLock);
  lockHook = nullptr;
  describeLock = nullptr;
}

const std::vector<std::string>& ScopedLockRecorder::locks() const { return recordedLocks; }

ScopedThrowingErrorRoutine::ScopedThrowingErrorRoutine() : previous_(KivErrorRoutine) {
  KivErrorRoutine = ThrowingErrorRoutine;
}

ScopedThrowingErrorRoutine::~ScopedThrowingErrorRoutine() { KivErrorRoutine = previous_; }

std::string FatalMessageOf(const std::function<void()>& call) {
  ScopedThrowingErrorRoutine throwing;
  try {
    call();
  } catch (const FatalError& error) {
    return error.what();
  }
  return "";
}

}  // namespace kivtest
