#include "boardfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <algorithm>
#include <system_error>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "dos.h"
#include "verbs.h"

namespace kivboard {
namespace {

// The toolkit's copy moves blocks of this size; a read of the tool holds no lock longer.
constexpr std::size_t kBlock = 61440;

// Why the main directory cannot be had from SYSDAT2.DAT; empty when it can.
std::string mainDirectoryProblem;

// The toolkit's message with its cause, which the toolkit leaves in errno: "Disk write error:
// NODE.DAT (File too large)"; 0 is no cause known.
[[noreturn]] void ThrowFatal(const char* format, ...) {
  const int cause = errno;
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  throw Stop(cause != 0 ? std::string(message) + " (" + std::strerror(cause) + ")" : std::string(message));
}

struct Closer {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, Closer>;

// The files that PathOf puts in MWORK, as their rows place them.
bool InMWork(const BoardFile& file) { return file.row != nullptr && file.row->place == KIV_PLACE_MWORK; }

// Whether the file is one of an MWORK that is itself a link, which may lead anywhere.
bool InLinkedWork(const BoardFile& file, const std::string& hostPath) {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::path(hostPath).parent_path();
  return InMWork(file) && std::filesystem::is_symlink(std::filesystem::symlink_status(directory, error));
}

#ifdef _WIN32
constexpr int kCreateOnly = O_WRONLY | O_CREAT | O_EXCL | O_BINARY;
int SyncHandle(int handle) { return _commit(handle); }

// The directory of a board's file, where its backups are made, by its path.
class Beside {
 public:
  explicit Beside(const BoardFile&) {}
  bool Had() const { return true; }
  int Create(const std::string& hostPath, int mode) const { return open(hostPath.c_str(), kCreateOnly, mode); }
  bool Sync() const { return true; }  // a name is kept with its file
  void Remove(const std::string& hostPath) const { unlink(hostPath.c_str()); }
};
#else
// O_EXCL alone already refuses a link at the name; O_NOFOLLOW says so once more.
constexpr int kCreateOnly = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
int SyncHandle(int handle) { return fsync(handle); }

// The name of a host path in its directory.
std::string Leaf(const std::string& hostPath) { return std::filesystem::path(hostPath).filename().string(); }

// The directory that holds a board's file, by a handle of its own: a name looked at, made or
// removed there is one of that directory, whatever is put at the directory's name meanwhile. An
// MWORK is only the directory that stands at its name, never one that a link there leads to.
// `access` is O_PATH to look at names, O_RDONLY to make them and to put the directory on the disk.
class Beside {
 public:
  explicit Beside(const BoardFile& file, int access = O_RDONLY) {
    const std::string parent = std::filesystem::path(HostName(file.dosPath)).parent_path().string();
    const int noLink = InMWork(file) ? O_NOFOLLOW : 0;
    handle_ = open(parent.empty() ? "." : parent.c_str(), access | O_DIRECTORY | O_CLOEXEC | noLink);
  }
  ~Beside() {
    if (handle_ >= 0) close(handle_);
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  bool Had() const { return handle_ >= 0; }
  int Create(const std::string& hostPath, mode_t mode) const {
    return openat(handle_, Leaf(hostPath).c_str(), kCreateOnly, mode);
  }
  // The directory on the disk, so that a new name in it outlasts a crash too.
  bool Sync() const { return fsync(handle_) == 0; }
  void Remove(const std::string& hostPath) const { unlinkat(handle_, Leaf(hostPath).c_str(), 0); }
  // Whether the name, not followed if a link, holds the file of `opened`.
  bool Holds(const std::string& hostPath, const struct stat& opened) const {
    struct stat named;
    return fstatat(handle_, Leaf(hostPath).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
  }

 private:
  int handle_ = -1;
};
#endif

// What stands at the file's name, the name itself looked at: a link is not followed.
void Look(BoardFile& file) {
  file.presence = Presence::kMissing;
  file.length = 0;
  const std::optional<std::string> host = dos::HostPath(file.dosPath.c_str());
  if (!host) return;
  if (InLinkedWork(file, *host)) {
    file.presence = Presence::kInLinkedWork;
    return;
  }
  constexpr std::errc kLoops = std::errc::too_many_symbolic_link_levels;
  std::error_code error;
  const std::filesystem::file_status at = std::filesystem::symlink_status(*host, error);
  if (!error && std::filesystem::is_symlink(at)) {
    [[maybe_unused]] const std::filesystem::file_status target = std::filesystem::status(*host, error);
    file.presence = error == kLoops ? Presence::kLoop : Presence::kLink;
    return;
  }
  if (error == kLoops) file.presence = Presence::kLoop;  // a link on the way to it leads round
  struct stat st;
  if (error || stat(host->c_str(), &st) != 0) return;
  file.presence = S_ISREG(st.st_mode) ? (st.st_nlink > 1 ? Presence::kManyNames : Presence::kRegular)
                  : S_ISDIR(st.st_mode) ? Presence::kDirectory
                                        : Presence::kOther;
  file.length = long(st.st_size);
}

// Whether the stream holds the regular file of one name that the file's name holds now, reached
// through no link: the file that was looked at, or its MWORK, may have been swapped for a link
// before the open.
bool IsTheBoardsOwn(const BoardFile& file, std::FILE* stream) {
  const std::string host = HostName(file.dosPath);
#ifdef _WIN32
  std::error_code error;
  return !std::filesystem::is_symlink(std::filesystem::symlink_status(host, error)) && !error &&
         !InLinkedWork(file, host) && dos::NamesOpenFile(file.dosPath.c_str(), fileno(stream));
#else
  struct stat opened;
  const Beside directory(file, O_PATH);
  // A link at MWORK's name is refused by the open (ELOOP, or ENOTDIR when O_PATH opened the link
  // itself); any other cause, such as no descriptor left, is said as it is.
  if (!directory.Had() && errno != ELOOP && errno != ENOTDIR) {
    throw Stop("cannot look at the directory of " + file.name + " (" + host + "): " + std::strerror(errno));
  }
  return directory.Had() && fstat(fileno(stream), &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
         directory.Holds(host, opened);
#endif
}

// An open that the toolkit would wait a minute for is refused here at once when its cause is the
// file's permissions, which no node lifts, or a read-only file system, which is said as such: no
// change of the permissions would help there.
void RequireAccess(const BoardFile& file, int mode) {
  const std::string host = HostName(file.dosPath);
  if (access(host.c_str(), mode) == 0) return;
  const int cause = errno;
  const std::string what = (mode & W_OK ? "write " : "read ") + file.name + " (" + host + ")";
  if (cause == EACCES || cause == EPERM) throw Stop("no permission to " + what + ": run as a user who may, such as the board's owner");
  const std::string advice = cause == EROFS ? "; the board's files must be on a file system that may be written" : "";
  throw Stop("cannot " + what + ": " + std::strerror(cause) + advice);
}

[[noreturn]] void Replaced(const BoardFile& file) {
  throw Stop(file.name + " (" + HostName(file.dosPath) + ") was replaced as it was opened: the tool reads and writes " +
             "only a regular file of the board's own, of one name, never through a link");
}

Stream Open(const BoardFile& file, const char* mode) {
  Stream stream(fsopen(file.dosPath.c_str(), mode, KIV_SH_DENYNO));
  if (!stream) throw Stop("cannot open " + file.name + " (" + HostName(file.dosPath) + "): " + std::strerror(errno));
  if (!IsTheBoardsOwn(file, stream.get())) Replaced(file);
  return stream;
}

[[noreturn]] void HeldElsewhere(const BoardFile& file) {
  throw Stop(file.name + " stayed locked by another node for a minute: try again when the board is quieter");
}

// Whole records at a time, each block under a lock of its own unless the caller holds the file.
// Blocks of whole records of the file, as many as fit the toolkit's copy block (one, when a
// record is longer); a file of records of no bytes, USERS.SUP without conferences or file areas,
// is read as bytes.
std::size_t BlockOf(const BoardFile& file) {
  const std::size_t record = std::max<std::size_t>(file.recordSize, 1);
  return record >= kBlock ? record : kBlock / record * record;
}

void ReadBlocks(BoardFile& file, std::FILE* stream, bool held, const BlockScan& scan = {}) {
  const std::size_t block = BlockOf(file);
  // The buffer of the file's last reading is used again (a check reads many files of one size),
  // and a file that is scanned goes through one block of memory.
  static std::string scanned;
  std::string& bytes = scan ? scanned : file.bytes;
  const std::size_t length = std::min(std::size_t(file.length), file.readLimit);
  bytes.resize(scan ? std::max(block, scanned.size()) : length);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want = std::min(block, length - done);
    char* into = &bytes[scan ? 0 : done];
    errno = 0;
    const std::size_t got = held ? fsreadlocked(into, 1, uint16_t(want), stream) : fsread(into, 1, uint16_t(want), stream);
    if (got == 0 && errno == EACCES) HeldElsewhere(file);
    if (scan && got > 0) scan(file, into, got, done);
    done += got;
    if (got < want) break;  // the file has grown shorter since its length was taken
  }
  if (scan) file.bytes.clear();
  else bytes.resize(done);
  if (done < length) file.length = long(done);
}

// A file of the board to read, by name and DOS path.
BoardFile FileAt(const std::string& name, const std::string& dosPath, std::size_t recordSize, bool content) {
  BoardFile file;
  file.name = name;
  file.dosPath = dosPath;
  file.recordSize = recordSize;
  file.content = content;
  return file;
}

}  // namespace

std::string HostName(const std::string& dosPath) {
  const std::optional<std::string> host = dos::HostPath(dosPath.c_str());
  return host ? *host : dosPath;
}

void StartToolkit() {
  KivErrorRoutine = ThrowFatal;
  KivCheckForShareExe();
}

void EnterBoard(const std::string& directory) {
  if (chdir(directory.c_str()) != 0) throw Stop("cannot enter node 1's directory " + directory + ": " + std::strerror(errno));
  std::vector<BoardFile> files = {Named("SYSDAT2.DAT", true)};
  files[0].readLimit = sizeof(SYSDAT2DATA);  // its record, whatever follows it
  ReadFiles(files, false);
  const BoardFile& sysdat2 = files[0];
  if (sysdat2.presence != Presence::kRegular || sysdat2.bytes.size() < sizeof(SYSDAT2DATA)) {
    mainDirectoryProblem = "no SYSDAT2.DAT of 256 bytes in " + directory + ": name node 1's directory with --node";
    return;
  }
  std::memcpy(&SysDat2Data, sysdat2.bytes.data(), sizeof SysDat2Data);
  if (std::memchr(SysDat2Data.Node1sMainDirectory, '\0', sizeof SysDat2Data.Node1sMainDirectory) == nullptr) {
    mainDirectoryProblem = "the main directory in SYSDAT2.DAT has no NUL within its 81 bytes: set Node1sMainDirectory";
    return;
  }
  std::strcpy(Node1sMainDirectory, SysDat2Data.Node1sMainDirectory);
}

const std::string& MainDirectoryProblem() { return mainDirectoryProblem; }

std::string PathOf(const kiv_file_info* row, const std::string& name, const std::string& directory) {
  char path[512];
  switch (row->place) {
    case KIV_PLACE_NODE_DIRECTORY: return name;
    case KIV_PLACE_CALLERS_DIRECTORY: return KivMakePathName(path, directory.c_str(), name.c_str());
    default: break;
  }
  if (!mainDirectoryProblem.empty()) throw Stop(mainDirectoryProblem);
  if (row->place == KIV_PLACE_MAIN_DIRECTORY) return KivMakePathName(path, Node1sMainDirectory, name.c_str());
  KivMakePathName(path, Node1sMainDirectory, "MWORK");
  return KivMakePathName(path, path, name.c_str());
}

void ReadFiles(std::vector<BoardFile>& files, bool held, const BlockScan& scan) {
  std::vector<Stream> streams(files.size());
  std::vector<uint32_t> lengths(files.size(), 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    BoardFile& file = files[i];
    Look(file);
    // The bytes stay in place until they are read again over them, without zeroing them first.
    if (file.presence != Presence::kRegular || !file.content) file.bytes.clear();
    if (file.presence != Presence::kRegular || (!file.content && !held)) continue;
    RequireAccess(file, R_OK);
    streams[i] = Open(file, "rb");
    if (!held) {
      ReadBlocks(file, streams[i].get(), false, scan);
      streams[i].reset();
      continue;
    }
    // What a node appends lies under the lock too, so that a record written meanwhile is either
    // all there or not at all.
    lengths[i] = uint32_t(std::min(std::size_t(file.length), file.readLimit) + file.recordSize);
    if (fslock(streams[i].get(), 0, lengths[i]) != 0) {
      lengths[i] = 0;
      for (std::size_t j = 0; j < i; ++j) fsunlock(streams[j].get(), 0, lengths[j]);
      HeldElsewhere(file);
    }
  }
  if (!held) return;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!streams[i]) continue;
    files[i].length = dos::filelength(fileno(streams[i].get()));
    if (files[i].content) ReadBlocks(files[i], streams[i].get(), true, scan);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (streams[i]) fsunlock(streams[i].get(), 0, lengths[i]);
  }
}

long RecordCount(const BoardFile& file, std::size_t size) { return size == 0 ? 0 : file.length / long(size); }

BoardFile Named(const std::string& name, bool content, const std::string& directory) {
  const kiv_file_info* row = kiv_file_find(name.c_str());
  if (row == nullptr) throw std::logic_error("no file of the table is named " + name);
  BoardFile file = FileAt(name, PathOf(row, name, directory), std::max<std::size_t>(row->record_size, 1), content);
  file.row = row;
  file.readLimit = std::size_t(kMostRecords) * file.recordSize;
  return file;
}

BoardFile ReadRecords(const std::string& name, std::size_t recordSize, const std::string& directory) {
  std::vector<BoardFile> files = {Named(name, true, directory)};
  files[0].recordSize = recordSize;
  files[0].readLimit = std::size_t(kMostRecords) * std::max<std::size_t>(recordSize, 1);
  ReadFiles(files, false);
  return files[0];
}

void RequireWritable(const BoardFile& file) { RequireAccess(file, R_OK | W_OK); }

namespace {

// The backup of a file that is held: its bytes in a new file beside it, on the disk before the
// file is changed. What could not be written whole is removed again.
std::string WriteBackup(const BoardFile& file, std::FILE* held) {
  struct stat st;
  const mode_t mode = fstat(fileno(held), &st) == 0 ? mode_t(st.st_mode & 0666) : mode_t(0600);
  const Beside directory(file);
  if (!directory.Had()) {
    throw Stop("cannot create a backup beside " + file.name + " (" + std::strerror(errno) + "): it is left as it was");
  }
  for (int n = 1;; ++n) {
    std::string dosPath = file.dosPath + ".bak" + (n > 1 ? std::to_string(n) : "");
    const std::string host = HostName(dosPath);
    const int handle = directory.Create(host, mode);
    if (handle < 0 && errno == EEXIST) continue;  // a name taken, by a file or a link
    if (handle < 0) {
      throw Stop("cannot create the backup " + host + " (" + std::strerror(errno) + "): " + file.name + " is left as it was");
    }
    std::size_t done = 0;
    while (done < file.bytes.size()) {
      const auto wrote = write(handle, file.bytes.data() + done, unsigned(std::min<std::size_t>(file.bytes.size() - done, kBlock)));
      if (wrote <= 0) break;
      done += std::size_t(wrote);
    }
    bool whole = done == file.bytes.size() && SyncHandle(handle) == 0;
    int cause = errno;
    if ((close(handle) != 0 || !directory.Sync()) && whole) {
      whole = false;
      cause = errno;
    }
    if (whole) return dosPath;
    directory.Remove(host);
    throw Stop("cannot write the backup " + host + " (" + std::strerror(cause) + "): it is removed, and " + file.name +
               " is left as it was");
  }
}

}  // namespace

std::string MendHeld(BoardFile& file, const std::function<std::string(const BoardFile&)>& mend) {
  Look(file);
  if (file.presence != Presence::kRegular) return "";
  RequireWritable(file);
  Stream stream(fsopen(file.dosPath.c_str(), "r+b", KIV_SH_DENYWR));
  if (!stream) {
    throw Stop(file.name + " cannot be held deny-write (" + std::strerror(errno) +
               "): a node keeps it open for writing. Stop the nodes, then repair again");
  }
  if (!IsTheBoardsOwn(file, stream.get())) Replaced(file);
  file.length = dos::filelength(fileno(stream.get()));
  if (RecordCount(file, std::max<std::size_t>(file.recordSize, 1)) > kMostRecords) return "";
  ReadBlocks(file, stream.get(), false);
  const std::string mended = mend(file);
  if (mended == file.bytes) return "";
  std::string backup = WriteBackup(file, stream.get());
  // What the mend left as it was is not written again.
  const std::size_t same = std::size_t(std::mismatch(mended.begin(), mended.end(), file.bytes.begin(), file.bytes.end()).first - mended.begin());
  const std::size_t block = BlockOf(file);
  std::size_t at = same / std::max<std::size_t>(file.recordSize, 1) * std::max<std::size_t>(file.recordSize, 1);
  bool written = std::fseek(stream.get(), long(at), SEEK_SET) == 0;
  for (; written && at < mended.size(); at += block) {
    const std::size_t length = std::min(block, mended.size() - at);
    written = fswrite(mended.data() + at, 1, uint16_t(length), stream.get()) == length;
  }
  if (!written || fschsize(stream.get(), int32_t(mended.size())) != 0) {
    throw Stop("cannot write " + file.name + " (" + std::strerror(errno) + "): its bytes before are in " + HostName(backup));
  }
  NoteChange();
  return backup;
}

}  // namespace kivboard
