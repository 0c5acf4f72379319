#include "board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <kiv/general.h>

#include "dos.h"

namespace kivboard {
namespace fs = std::filesystem;
namespace {

// Every path that the toolkit builds in MWORK adds 17 characters at most to the main directory.
constexpr std::size_t kLongestMainDirectory = 64;

// The cause of the call that has just failed; a failure is never taken for success.
int Cause() { return errno != 0 ? errno : EIO; }

// Opens a file of the board to write it anew. Its paths were checked before the first was
// written, but a link or a FIFO may have been put at a name since: the open follows no link at
// the name, and takes only a regular file (a FIFO with no reader would hold the open for good).
std::FILE* OpenToWrite(const fs::path& path) {
#ifdef _WIN32
  return std::fopen(path.string().c_str(), "wb");
#else
  const int handle = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (handle < 0) return nullptr;
  struct stat st;
  const bool regular = fstat(handle, &st) == 0 && S_ISREG(st.st_mode);
  std::FILE* file = regular && ftruncate(handle, 0) == 0 ? fdopen(handle, "wb") : nullptr;
  if (file == nullptr) {
    const int cause = regular ? errno : EINVAL;
    close(handle);
    errno = cause;
  }
  return file;
#endif
}

// Writes the board's files, leaving out those that the board names.
class Files {
 public:
  explicit Files(const std::vector<std::string>& leftOut) : leftOut_(leftOut) {}

  bool Written(const fs::path& path) const {
    return std::find(leftOut_.begin(), leftOut_.end(), path.filename().string()) == leftOut_.end();
  }

  // Writes the file from `records` pieces that `piece` gives one after the other.
  void Pieces(const fs::path& path, std::size_t records, const std::function<std::string(std::size_t)>& piece) const {
    if (!Written(path)) return;
    std::FILE* file = OpenToWrite(path);
    int cause = file == nullptr ? Cause() : 0;  // of the first call that failed
    for (std::size_t r = 0; cause == 0 && r < records; ++r) {
      const std::string bytes = piece(r);
      if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) cause = Cause();
    }
    if (file != nullptr && std::fclose(file) != 0 && cause == 0) cause = Cause();
    if (cause != 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(cause));
  }

  void Bytes(const fs::path& path, const void* bytes, std::size_t length) const {
    Pieces(path, 1, [&](std::size_t) { return std::string(static_cast<const char*>(bytes), length); });
  }

  template <typename Record>
  void Records(const fs::path& path, const std::vector<Record>& records) const {
    Bytes(path, records.data(), records.size() * sizeof(Record));
  }

 private:
  const std::vector<std::string>& leftOut_;
};

template <typename Record>
Record Blank() {
  Record record;
  std::memset(&record, 0, sizeof record);
  return record;
}

template <std::size_t N>
void Text(char (&field)[N], const std::string& text) {
  std::snprintf(field, N, "%s", text.c_str());
}

template <std::size_t N>
void Text(unsigned char (&field)[N], const std::string& text) {
  std::snprintf(reinterpret_cast<char*>(field), N, "%s", text.c_str());
}

// Keys in ascending order, as the searches expect, each with its user's record number.
std::vector<UserIndexEntry> Index(int users, std::uint32_t multiplier) {
  std::vector<UserIndexEntry> entries;
  for (int n = 1; n <= users; ++n) entries.push_back({std::uint32_t(n) * multiplier, std::int16_t(n)});
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.UserKey < b.UserKey; });
  return entries;
}

void WriteMWork(const Files& files, const fs::path& mwork, const BoardSize& size) {
  fs::create_directories(mwork);
  std::vector<MCONFDATA> conferences(std::size_t(size.conferences), Blank<MCONFDATA>());
  for (int c = 0; c < size.conferences; ++c) Text(conferences[std::size_t(c)].Data, "Conference " + std::to_string(c + 1));
  files.Records(mwork / "MCONF.DAT", conferences);
  std::vector<FAREADATA> areas(std::size_t(size.fileAreas), Blank<FAREADATA>());
  for (int a = 0; a < size.fileAreas; ++a) Text(areas[std::size_t(a)].Data, "File area " + std::to_string(a + 1));
  files.Records(mwork / "FAREA.DAT", areas);

  std::vector<USERSDATA> users(std::size_t(size.users), Blank<USERSDATA>());
  for (int u = 0; u < size.users; ++u) {
    Text(users[std::size_t(u)].Reserved1, "User " + std::to_string(u + 1));
    users[std::size_t(u)].MessagesPosted = std::uint32_t(u % 100);
  }
  files.Records(mwork / "USERS.DAT", users);

  // One supplemental record per user, written as it is made: a large board's file runs to
  // a hundred megabytes.
  files.Pieces(mwork / "USERS.SUP", std::size_t(size.users), [&](std::size_t u) {
    std::string record;
    for (int c = 0; c < size.conferences; ++c) {
      USERSSUPMESSAGE entry = Blank<USERSSUPMESSAGE>();
      entry.WaitingMessages = std::int16_t((int(u) + c) % 5);
      record.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
    record.append(std::size_t(size.fileAreas) * sizeof(USERSSUPFILE), '\0');
    return record;
  });

  files.Records(mwork / "USERS.IDX", Index(size.users, 2654435761u));
  if (size.aliases) files.Records(mwork / "ALIAS.IDX", Index(size.users, 40503u));

  // Each conference's files: its messages numbered from 1 in the index, a blank pointer record
  // each, and an empty text file.
  std::vector<MIDXDATA> messages(std::size_t(size.messages), Blank<MIDXDATA>());
  for (int m = 0; m < size.messages; ++m) messages[std::size_t(m)].MessageNumber = m + 1;
  const std::vector<MPTRDATA> pointers(std::size_t(size.messages), Blank<MPTRDATA>());
  for (int c = 1; c <= size.conferences; ++c) {
    files.Records(mwork / ConferenceFile(c, "IDX"), messages);
    files.Records(mwork / ConferenceFile(c, "PTR"), pointers);
    files.Bytes(mwork / ConferenceFile(c, "TXT"), "", 0);
  }
}

// Node 1's directory: SYSDAT2.DAT naming the main directory, and NODE.DAT.
void WriteNode(const Files& files, const fs::path& node, const std::string& mainDirectory, const BoardSize& size) {
  SYSDAT2DATA node2 = Blank<SYSDAT2DATA>();
  std::memcpy(node2.Node1sMainDirectory, mainDirectory.data(), mainDirectory.size());  // 81 leave no NUL
  files.Bytes(node / "SYSDAT2.DAT", &node2, sizeof node2);
  NODEDATA record = Blank<NODEDATA>();
  Text(record.InitializationString, "ATZ");
  record.NodeNumber = 1;
  record.MaximumBaudRate = 38400;
  record.SerialPort = 1;
  record.NumberOfRings = 1;
  record.NodeSecurityLevel = size.level;
  Text(record.ATZString, "ATZ");
  Text(record.ATAString, "ATA");
  Text(record.ATH0String, "ATH0");
  Text(record.ATH1String, "ATH1");
  files.Bytes(node / "NODE.DAT", &record, sizeof record);
}

// Where the toolkit, run from node 1's directory, finds the main directory that SYSDAT2.DAT
// names, with the board's root standing for its drive: through the toolkit's own routine, so that
// the board is written where every node reads it ('C:\..\BBS' is <root>/BBS).
fs::path HostMainDirectory([[maybe_unused]] const fs::path& root, const fs::path& node, const std::string& named) {
  std::optional<std::string> host;
#ifndef _WIN32  // on Windows a drive letter is the host's own
  if (const char drive = DriveLetter(named)) {
    const std::string variable = std::string("KIV_DRIVE_") + drive;
    const char* before = std::getenv(variable.c_str());
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv(variable.c_str(), root.string().c_str(), 1);
    host = dos::HostPath(named.c_str());
    if (saved) setenv(variable.c_str(), saved->c_str(), 1);
    else unsetenv(variable.c_str());
    return fs::path(*host).lexically_normal();
  }
#endif
  const bool rooted = DriveLetter(named) != '\0' || named[0] == '\\' || named[0] == '/';
  host = dos::HostPath(rooted ? named.c_str() : (node.string() + "\\" + named).c_str());
  return fs::path(host ? *host : named).lexically_normal();
}

bool Within(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// Refuses a path to write that leads through a link below the root, or that names what is not a
// regular file, or a file already there unless the board is to be overwritten.
void CheckWritable(const fs::path& root, const fs::path& path, bool overwrite) {
  fs::path walked = root;
  for (const fs::path& component : path.lexically_relative(root)) {
    walked /= component;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(walked, error);
    if (fs::is_symlink(status)) throw std::runtime_error(walked.string() + " is a link: nothing is written through one");
    if (walked == path && fs::exists(status)) {
      if (!fs::is_regular_file(status)) throw std::runtime_error(path.string() + " is not a regular file");
      if (!overwrite) throw std::runtime_error(path.string() + " exists: a board is there already (--force overwrites it)");
    }
  }
}

void CheckLayout(const BoardLayout& layout) {
  for (const std::string& name : layout.leftOut) {
    if (std::find(BoardFiles.begin(), BoardFiles.end(), name) == BoardFiles.end()) {
      throw std::runtime_error("no file of the board is named " + name);
    }
  }
  if (layout.mainDirectory.size() > kLongestMainDirectory) {
    throw std::runtime_error("main directory longer than the 64 characters that the toolkit extends by MWORK's names: " +
                             layout.mainDirectory);
  }
}

// Every file that the board is made of, where it goes.
std::vector<fs::path> Plan(const Board& board, const BoardSize& size) {
  std::vector<fs::path> paths = {board.node / "NODE.DAT", board.node / "SYSDAT2.DAT", board.main / "SYSDAT1.DAT"};
  for (const char* name : {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP", "USERS.IDX", "ALIAS.IDX"}) {
    paths.push_back(board.main / "MWORK" / name);
  }
  for (int c = 1; c <= size.conferences; ++c) {
    for (const char* extension : {"IDX", "PTR", "TXT"}) paths.push_back(board.main / "MWORK" / ConferenceFile(c, extension));
  }
  return paths;
}

// What one making of a board added to the tree: the files of its plan and the directories that
// were not there before it. Unless kept, they are removed again, so that a making that fails
// part-way (a full disk) leaves the tree as it found it; a file that was there before (--force)
// stays, overwritten as far as the making went.
class MadeHere {
 public:
  explicit MadeHere(const std::vector<fs::path>& plan) {
    for (const fs::path& path : plan) {
      std::error_code error;
      if (!fs::exists(fs::symlink_status(path, error))) files_.push_back(path);
    }
  }
  MadeHere(const MadeHere&) = delete;
  MadeHere& operator=(const MadeHere&) = delete;
  ~MadeHere() {
    if (kept_) return;
    std::error_code error;
    for (const fs::path& path : files_) fs::remove(path, error);
    for (auto d = directories_.rbegin(); d != directories_.rend(); ++d) fs::remove(*d, error);  // the deepest first
  }

  // Makes each directory with the ones above it, noting those that were not there.
  void Directories(const std::vector<fs::path>& wanted) {
    for (const fs::path& directory : wanted) {
      std::vector<fs::path> missing;
      for (fs::path d = directory; !d.empty() && d != d.parent_path(); d = d.parent_path()) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(d, error))) break;
        missing.push_back(d);
      }
      fs::create_directories(directory);
      for (auto d = missing.rbegin(); d != missing.rend(); ++d) {
        if (std::find(directories_.begin(), directories_.end(), *d) == directories_.end()) directories_.push_back(*d);
      }
    }
  }

  void Keep() { kept_ = true; }

 private:
  std::vector<fs::path> files_;
  std::vector<fs::path> directories_;  // in the order of their making, each below those before it
  bool kept_ = false;
};

}  // namespace

std::string ConferenceFile(int conference, const char* extension) {
  char name[16];
  std::snprintf(name, sizeof name, "M%04d.%s", conference, extension);
  return name;
}

const std::vector<std::string> BoardFiles = {"NODE.DAT",  "SYSDAT2.DAT", "SYSDAT1.DAT", "MCONF.DAT", "FAREA.DAT",
                                             "USERS.DAT", "USERS.SUP",   "USERS.IDX",   "ALIAS.IDX"};

char DriveLetter(const std::string& dosPath) {
  const bool drive = dosPath.size() >= 2 && dosPath[1] == ':' && std::isalpha(static_cast<unsigned char>(dosPath[0]));
  return drive ? char(std::toupper(static_cast<unsigned char>(dosPath[0]))) : '\0';
}

Board MakeBoard(const fs::path& root, const BoardSize& size, const BoardLayout& layout) {
  CheckLayout(layout);
  const fs::path top = fs::absolute(root).lexically_normal();
  const fs::path node = top / "NODE1";
  std::string named = layout.mainDirectory;
  fs::path main = top / "BOARD";
  if (named.empty()) {
    named = main.string();
    if (named.size() > kLongestMainDirectory) throw std::runtime_error("main directory path too long for the toolkit: " + named);
  } else {
    main = HostMainDirectory(top, node, named);
    if (!Within(top, main)) {
      throw std::runtime_error("the main directory " + named + " is " + main.string() + ", outside " + top.string() +
                               ": nothing is written outside the board's directory");
    }
  }
  Board board{main, node};
  const Files files(layout.leftOut);
  const std::vector<fs::path> plan = Plan(board, size);
  for (const fs::path& path : plan) {
    if (files.Written(path)) CheckWritable(top, path, layout.overwrite);
  }
  MadeHere made(plan);
  made.Directories({main / "MWORK", node});
  SYSDAT1DATA system = Blank<SYSDAT1DATA>();
  system.AliasesEnabled = size.aliases ? 1 : 0;
  files.Bytes(main / "SYSDAT1.DAT", &system, sizeof system);
  WriteMWork(files, main / "MWORK", size);
  WriteNode(files, node, named, size);
  made.Keep();
  return board;
}

}  // namespace kivboard
