// The shared-file layer as objects: files opened with a sharing mode and moved under locks, the
// buffered text reader, and the file copy. These need no board. Each object is used by one
// thread at a time; different objects run at once, as the layer allows on different streams.
//
// Waits. The layer's wait for a lock cannot be interrupted from outside, and the module sets no
// wait routine of its own in the library (which is the process's, shared with whatever else uses
// it). So a file's transfer or lock, and a reader's next chunk, first asks the kernel, without
// locking, whether another node holds any of its bytes (F_OFD_GETLK), and while one does waits in
// short sleeps, the interpreter's signal handlers run between them, for the nodes' minute at
// most; only then does the layer lock, at once as a rule. A node that takes the bytes between the
// look and the lock is waited for by the layer itself. An open that another node's sharing mode
// refuses, and the copy's, are waited for by the layer alone.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "core.h"

namespace core {
namespace {

using namespace std::chrono_literals;
constexpr auto kNodesMinute = 60s;
constexpr auto kFirstSleep = 1ms;  // then twice as long each time, up to kLongestSleep
constexpr auto kLongestSleep = 100ms;

// Whether a lock of another open file keeps out the lock that the layer would take of these bytes
// on `handle` (exclusive, or shared on a read-only file): asked of the kernel, nothing locked.
bool HeldElsewhere(int handle, std::int64_t offset, std::int64_t length, bool exclusive) {
  struct flock probe = {};
  probe.l_type = exclusive ? F_WRLCK : F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = off_t(offset);
  probe.l_len = off_t(length);
  if (fcntl(handle, F_OFD_GETLK, &probe) != 0) return false;  // the layer's own lock then says why
  return probe.l_type != F_UNLCK;
}

// Waits while another node holds any of the bytes, checking for signals between sleeps; false when
// the nodes' minute passed so. Called with the GIL released.
bool WaitForBytes(std::FILE* stream, std::int64_t offset, std::int64_t length, bool exclusive) {
  if (length <= 0) return true;
  const auto until = std::chrono::steady_clock::now() + kNodesMinute;
  std::chrono::steady_clock::duration sleep = kFirstSleep;
  while (HeldElsewhere(fileno(stream), offset, length, exclusive)) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) return false;
    std::this_thread::sleep_for(std::min(sleep, left));
    sleep = std::min<std::chrono::steady_clock::duration>(2 * sleep, kLongestSleep);
    CheckSignals();
  }
  return true;
}

// Whether the layer locks the file's bytes exclusively: every file that may be written.
bool Writable(const std::string& mode) { return mode.find_first_of("+wa") != std::string::npos; }

constexpr std::size_t kMostBytesOfOneTransfer = UINT16_MAX;
constexpr int kMostReaders = 20;  // the layer's table of readers, one for the process
constexpr std::int64_t kReaderChunk = 30720;  // the most that a reader reads at once, under one lock

// Another node kept the bytes of a transfer locked through all the attempts of its wait.
bool KeptByAnotherNode(std::FILE* stream) { return !std::ferror(stream) && !std::feof(stream) && errno == EACCES; }

// Bytes of a file from `offset`, `length` of them.
struct Range {
  std::int64_t offset;
  std::int64_t length;
  std::int64_t end() const { return offset + length; }
};

class File {
 public:
  File(const std::string& path, const std::string& mode, int16_t share) : path_(path), exclusive_(Writable(mode)) {
    const Call call(mutex_);
    stream_ = fsopen(path.c_str(), mode.c_str(), share);
    if (stream_ == nullptr) throw ToolkitError{"Unable to open: " + path, errno};
  }
  ~File() {
    if (stream_ != nullptr) Close();
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void close() {
    const Call call(mutex_);
    if (stream_ != nullptr) Close();
  }

  // At most `count` bytes from the position, fewer at the end of the file.
  py::bytes read(std::size_t count) {
    std::string bytes(Checked(count), '\0');
    bytes.resize(Read(bytes.data(), bytes.size()));
    return py::bytes(bytes);
  }

  std::size_t readinto(const py::buffer& into) {
    const BufferBytes target(into, true);
    return Read(target.data(), Checked(target.size()));
  }

  std::size_t write(const py::buffer& from) {
    const BufferBytes source(from, false);
    const std::size_t count = Checked(source.size());
    const Call call(mutex_);
    std::FILE* stream = Open();
    std::clearerr(stream);
    if (!WaitForBytes(stream, std::ftell(stream), std::int64_t(count), exclusive_)) {
      throw ToolkitError{"Disk write error: " + path_, EACCES};
    }
    const uint16_t written = Move(stream, source.data(), uint16_t(count), true);
    if (written != count) throw ToolkitError{"Disk write error: " + path_, errno};
    return written;
  }

  long seek(long offset, int whence) {
    const Call call(mutex_);
    std::FILE* stream = Open();
    if (fsseek(stream, offset, whence) != 0) throw HostError{errno, path_};
    return std::ftell(stream);
  }

  long tell() {
    const Call call(mutex_);
    return std::ftell(Open());
  }

  // The lock of `length` bytes at `offset`, held until unlock; transfers inside it lock nothing.
  void lock(std::int32_t offset, std::uint32_t length) {
    const Call call(mutex_);
    std::FILE* stream = Open();
    if (Holds()) throw std::runtime_error("a lock is held on this file already: one lock at a time");
    if (!WaitForBytes(stream, offset, length, exclusive_)) throw ToolkitError{"Unable to lock: " + path_, EACCES};
    if (fslock(stream, offset, length) != 0) throw ToolkitError{"Unable to lock: " + path_, errno};
    held_ = {offset, length};
    heldIn_ = ForkGeneration();
  }

  void unlock() {
    const Call call(mutex_);
    if (Holds()) Unlock(Open(), *held_);
    held_.reset();
  }

  bool closed() const { return stream_ == nullptr; }
  int fileno() { return ::fileno(Open()); }

 private:
  std::size_t Checked(std::size_t count) const {
    if (count > kMostBytesOfOneTransfer) throw py::value_error("a transfer moves at most 65,535 bytes");
    return count;
  }

  std::FILE* Open() const {
    if (stream_ == nullptr) throw py::value_error("I/O operation on closed file");
    return stream_;
  }

  // Whether this process holds the lock: a forked child's copy of the parent's lock holds nothing,
  // for the child's file is its own (see the guide on forks), and its transfers lock their bytes.
  bool Holds() const { return held_ && heldIn_ == ForkGeneration(); }

  static void Unlock(std::FILE* stream, const Range& range) {
    fsunlock(stream, std::int32_t(range.offset), std::uint32_t(range.length));
  }

  // Moves `count` bytes at the position between `bytes` and the file, every byte under a lock:
  // the held lock for the bytes inside it, which the move takes no lock of its own for (an unlock
  // would release the held one too), and a lock of their own for the bytes outside it, taken
  // for the move's length. Returns the bytes moved, or 0 with errno EACCES when another node kept
  // the bytes outside locked.
  uint16_t Move(std::FILE* stream, void* bytes, uint16_t count, bool write) {
    const auto locking = [&] { return write ? fswrite(bytes, 1, count, stream) : fsread(bytes, 1, count, stream); };
    if (!Holds() || count == 0) return locking();
    const std::int64_t position = std::ftell(stream);
    if (position + count <= held_->offset || position >= held_->end()) return locking();
    const std::vector<Range> outside = OutsideTheHeldLock({position, count});
    std::size_t locked = 0;
    while (locked < outside.size() &&
           fslock(stream, std::int32_t(outside[locked].offset), std::uint32_t(outside[locked].length)) == 0) {
      ++locked;
    }
    uint16_t moved = 0;
    if (locked == outside.size()) {
      moved = write ? fswritelocked(bytes, 1, count, stream) : fsreadlocked(bytes, 1, count, stream);
    }
    const int error = errno;
    for (std::size_t i = 0; i < locked; ++i) Unlock(stream, outside[i]);
    errno = error;
    return moved;
  }

  // The bytes of `transfer` before the held lock and after it. Those after lie beyond the 32 bits
  // of the layer's lock offsets only where the held lock ends there: such a transfer is refused.
  std::vector<Range> OutsideTheHeldLock(const Range& transfer) const {
    std::vector<Range> outside;
    if (transfer.offset < held_->offset) outside.push_back({transfer.offset, held_->offset - transfer.offset});
    if (transfer.end() > held_->end()) {
      if (held_->end() > INT32_MAX) {
        throw py::value_error(
            "a transfer across the end of a held lock beyond byte 2147483647: the layer locks no bytes there");
      }
      outside.push_back({held_->end(), transfer.end() - held_->end()});
    }
    return outside;
  }

  std::size_t Read(void* bytes, std::size_t count) {
    const Call call(mutex_);
    std::FILE* stream = Open();
    std::clearerr(stream);
    if (!WaitForBytes(stream, std::ftell(stream), std::int64_t(count), exclusive_)) {
      throw ToolkitError{"Disk read error: " + path_, EACCES};
    }
    const uint16_t moved = Move(stream, bytes, uint16_t(count), false);
    if (moved < count && (std::ferror(stream) || KeptByAnotherNode(stream))) {
      throw ToolkitError{"Disk read error: " + path_, errno};
    }
    return moved;
  }

  void Close() {
    if (Holds()) Unlock(stream_, *held_);
    held_.reset();
    std::fclose(stream_);
    stream_ = nullptr;
  }

  std::string path_;
  bool exclusive_;  // the layer's locks of the file's bytes: exclusive, or shared (read-only)
  ForkSafeMutex mutex_;
  std::FILE* stream_ = nullptr;
  std::optional<Range> held_;  // the lock taken by lock(), until unlock
  unsigned heldIn_ = 0;        // the fork generation of the process that took it
};

// The readers that the module has open, of the layer's kMostReaders.
std::atomic<int> openReaders{0};

class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {
    const Call call(mutex_);  // the open may wait for another node, without the GIL
    reader_ = bopen(path.c_str());
    if (reader_ == nullptr) {
      // bopen gives no errno when its table is full: a table full of the module's own readers is
      // said so.
      if (errno == 0 && openReaders >= kMostReaders) {
        throw ToolkitError{"Unable to open: " + path, EMFILE,
                           std::to_string(kMostReaders) + " readers are open in this process, the most at once"};
      }
      throw ToolkitError{"Unable to open: " + path, errno};
    }
    ++openReaders;
  }
  ~Reader() { CloseFromDestructor([this] { Close(); }, "kiv.Reader's close"); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void close() { Close(); }
  bool closed() const { return reader_ == nullptr; }

  // The next line, its LF kept, or None at the end of the file. A chunk that could not be read (its
  // lock kept by another node through a minute, a file cut shorter) raises, and the next call
  // tries it again; what the line had before it is kept for that call. The reader's bytes are
  // taken one by one: a line may hold NULs, which a line of bgets could not show.
  py::object readline() {
    {
      const Call call(mutex_);
      if (reader_ == nullptr) throw py::value_error("I/O operation on closed reader");
      while (pending_.empty() || pending_.back() != '\n') {
        if (!WaitForNextChunk()) throw ToolkitError{"Disk read error: " + path_, EACCES};
        const int16_t c = bgetc(reader_);
        if (c < 0) {
          if (reader_->BytesRead != reader_->FileLength) throw ToolkitError{"Disk read error: " + path_, errno};
          break;
        }
        pending_ += char(c);
      }
    }
    if (pending_.empty()) return py::none();
    return py::bytes(std::exchange(pending_, {}));
  }

 private:
  // Before the reader reads its next chunk from the file (it has handed out every byte it read),
  // waits while another node holds any byte of it, as a file's transfer does.
  bool WaitForNextChunk() const {
    if (reader_->BytesLeft > 0 || reader_->BytesRead >= reader_->FileLength) return true;
    const std::int64_t chunk = std::min<std::int64_t>(kReaderChunk, reader_->FileLength - reader_->BytesRead);
    return WaitForBytes(reader_->Stream, reader_->BytesRead, chunk, false);
  }

  // Never while another thread reads through it; the layer's table of readers itself may be
  // changed by several threads at once.
  void Close() {
    const Call call(mutex_);
    if (reader_ == nullptr) return;
    bclose(reader_);
    reader_ = nullptr;
    --openReaders;
  }

  std::string path_;
  ForkSafeMutex mutex_;
  BFILE* reader_ = nullptr;
  std::string pending_;
};

}  // namespace

void DefineFiles(py::module_& module) {
  py::class_<File>(module, "File")
      .def(py::init<const std::string&, const std::string&, int16_t>())
      .def("close", &File::close)
      .def("read", &File::read)
      .def("readinto", &File::readinto)
      .def("write", &File::write)
      .def("seek", &File::seek)
      .def("tell", &File::tell)
      .def("lock", &File::lock)
      .def("unlock", &File::unlock)
      .def("fileno", &File::fileno)
      .def_property_readonly("closed", &File::closed);
  py::class_<Reader>(module, "Reader")
      .def(py::init<const std::string&>())
      .def("close", &Reader::close)
      .def("readline", &Reader::readline)
      .def_property_readonly("closed", &Reader::closed);
  module.def("copy_file", [](const std::string& source, const std::string& target) {
    const GilReleased release;
    KivCopyFile(source.c_str(), target.c_str());
  });
}

}  // namespace core
