// The shared-file layer as objects: files opened with a sharing mode and moved under locks, the
// buffered text reader, and the file copy. These need no board. Each object is used by one
// thread at a time; different objects run at once, as the layer allows on different streams.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "core.h"

namespace core {
namespace {

constexpr std::size_t kMostBytesOfOneTransfer = UINT16_MAX;

// Another node kept the bytes of a transfer locked through all the attempts of its wait.
bool KeptByAnotherNode(std::FILE* stream) { return !std::ferror(stream) && !std::feof(stream) && errno == EACCES; }

class File {
 public:
  File(const std::string& path, const std::string& mode, int16_t share) : path_(path) {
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
    const py::buffer_info target = into.request(true);
    return Read(target.ptr, Checked(std::size_t(target.size * target.itemsize)));
  }

  std::size_t write(const py::buffer& from) {
    const py::buffer_info source = from.request();
    const std::size_t count = Checked(std::size_t(source.size * source.itemsize));
    const Call call(mutex_);
    std::FILE* stream = Open();
    std::clearerr(stream);
    const uint16_t size = uint16_t(count);
    const uint16_t written = held_ ? fswritelocked(source.ptr, 1, size, stream) : fswrite(source.ptr, 1, size, stream);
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
  void lock(long offset, std::uint32_t length) {
    const Call call(mutex_);
    std::FILE* stream = Open();
    if (held_) throw std::runtime_error("a lock is held on this file already: one lock at a time");
    if (fslock(stream, offset, length) != 0) throw ToolkitError{"Unable to lock: " + path_, errno};
    held_ = true;
    heldOffset_ = offset;
    heldLength_ = length;
  }

  void unlock() {
    const Call call(mutex_);
    if (held_) fsunlock(Open(), heldOffset_, heldLength_);
    held_ = false;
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

  std::size_t Read(void* bytes, std::size_t count) {
    const Call call(mutex_);
    std::FILE* stream = Open();
    std::clearerr(stream);
    const uint16_t size = uint16_t(count);
    const uint16_t moved = held_ ? fsreadlocked(bytes, 1, size, stream) : fsread(bytes, 1, size, stream);
    if (moved < count && (std::ferror(stream) || KeptByAnotherNode(stream))) {
      throw ToolkitError{"Disk read error: " + path_, errno};
    }
    return moved;
  }

  void Close() {
    if (held_) fsunlock(stream_, heldOffset_, heldLength_);
    held_ = false;
    std::fclose(stream_);
    stream_ = nullptr;
  }

  std::string path_;
  ForkSafeMutex mutex_;
  std::FILE* stream_ = nullptr;
  bool held_ = false;
  long heldOffset_ = 0;
  std::uint32_t heldLength_ = 0;
};

class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {
    const Call call(mutex_);  // the open may wait for another node, without the GIL
    reader_ = bopen(path.c_str());
    if (reader_ == nullptr) throw ToolkitError{"Unable to open: " + path, errno};
  }
  ~Reader() { Close(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void close() { Close(); }

  // The next line, its LF kept, or None at the end of the file. A chunk that could not be read (its
  // lock kept by another node through a minute, a file cut shorter) raises, and the next call
  // tries it again; what the line had before it is kept for that call.
  py::object readline() {
    {
      const Call call(mutex_);
      if (reader_ == nullptr) throw py::value_error("I/O operation on closed reader");
      char piece[4096];
      while (pending_.empty() || pending_.back() != '\n') {
        if (bgets(piece, int16_t(sizeof piece), reader_) == nullptr) {
          if (reader_->BytesRead != reader_->FileLength) throw ToolkitError{"Disk read error: " + path_, errno};
          break;
        }
        pending_ += piece;
      }
    }
    if (pending_.empty()) return py::none();
    return py::bytes(std::exchange(pending_, {}));
  }

 private:
  // Never while another thread reads through it; the layer's table of readers itself may be
  // changed by several threads at once.
  void Close() {
    const Call call(mutex_);
    if (reader_ == nullptr) return;
    bclose(reader_);
    reader_ = nullptr;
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
      .def("readline", &Reader::readline);
  module.def("copy_file", [](const std::string& source, const std::string& target) {
    const py::gil_scoped_release release;
    KivCopyFile(source.c_str(), target.c_str());
  });
}

}  // namespace core
