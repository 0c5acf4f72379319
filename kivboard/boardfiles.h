// The files of a board as the board tool reads and mends them: every open, read and write goes
// through the toolkit (<kiv/general.h>, <kiv/sfiles.h>), with the sharing modes and locks of a
// node. A change of one field goes through the board handle instead (handle.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <kiv/records.h>

#include "board.h"
#include "fields.h"

namespace kivboard {

// What stops a verb of the tool: the run could not be made (status 2), with what to do.
struct Stop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Points the toolkit's fatal-error routine at one that throws Stop, and checks for the
// file-sharing service, so that every transfer from here on takes its lock.
void StartToolkit();

// Makes `directory` the current one, as node 1's directory is for the toolkit, and reads its
// SYSDAT2.DAT (without writing to it) for the main directory, which goes into
// Node1sMainDirectory. Throws Stop when the directory cannot be entered; a main directory that
// cannot be had is told by MainDirectoryProblem, and PathOf of a file in it throws Stop.
void EnterBoard(const std::string& directory);
const std::string& MainDirectoryProblem();

// The DOS path of a board's file by its row of the table and its name: in node 1's directory, the
// main directory, MWORK or (for a file in a directory that the caller names) `directory`, as the
// row places it.
std::string PathOf(const kiv_file_info* row, const std::string& name, const std::string& directory = "");

// A node's record numbers and counts are 16-bit: it counts no more records of a file than this.
constexpr long kMostRecords = 32767;

// What stands at a file's name. The tool reads and writes only a regular file of the board's
// own: a link (kLink, kLoop), or an MWORK that is a link (kInLinkedWork), may lead anywhere a
// board's owner chose, and a file of more than one name (kManyNames) may be one of elsewhere, so
// none of them is read nor written as the board's.
enum class Presence { kMissing, kRegular, kDirectory, kOther, kLink, kLoop, kManyNames, kInLinkedWork };

// A file of the board and what was found of it.
struct BoardFile {
  std::string name;            // as reports name it: "USERS.DAT", "M0007.IDX"
  const kiv_file_info* row = nullptr;  // of the table; null for none
  std::string dosPath;
  std::size_t recordSize = 1;  // reads move whole records
  bool content = false;        // false: only its length is taken
  // The bytes read of the file's content at most, whole records: a longer file keeps its length
  // and has only these bytes in `bytes`, so that no file takes more memory than its layout needs.
  std::size_t readLimit = SIZE_MAX;
  Presence presence = Presence::kMissing;
  long length = 0;
  std::string bytes;           // the file's bytes when `content`, up to readLimit
};

// The host's path of a DOS path, for messages; the DOS path when it names nothing.
std::string HostName(const std::string& dosPath);

// A file of the board by its name of the table ("USERS.DAT", "M0007.IDX", in capitals), at the
// path that PathOf gives, of records of its row's size (1 for a file of text, read as bytes; the
// caller sets the size of a record that the board's counts size); of its content no more than a
// node's record numbers reach, or only its length.
BoardFile Named(const std::string& name, bool content = false, const std::string& directory = "");

// The whole records of `size` bytes that the file's length holds; 0 for records of no bytes.
long RecordCount(const BoardFile& file, std::size_t size);

// Takes the bytes of a file block by block, each of whole records (but for a partial last one),
// at `offset` in the file.
using BlockScan = std::function<void(const BoardFile& file, const char* block, std::size_t length, std::size_t offset)>;

// Fills in each file: its presence and length, and its bytes where asked. Each file is read in
// blocks of whole records, each under the lock of its bytes, so that no node waits longer than
// for one transfer; `held` reads the files instead under one lock of each whole file (and of the
// record that a node would append), all held until the last is read, so that what is read is
// what the files hold together at one moment. Given `scan`, the bytes of the files whose content
// is asked are handed to it and not kept, so that a file of any length takes one block of memory.
// Throws Stop when a file may not be read or stays locked by another node beyond the toolkit's
// wait.
void ReadFiles(std::vector<BoardFile>& files, bool held, const BlockScan& scan = {});

// The file of that name, read to its last record that a node reaches (the kMostRecords'th),
// whatever its length: a longer file keeps its length, not its bytes.
BoardFile ReadRecords(const std::string& name, std::size_t recordSize, const std::string& directory = "");

// Throws Stop unless the regular file may be opened to read and write.
void RequireWritable(const BoardFile& file);

// Mends the file in place and returns the DOS path of its backup. Opens it deny-write, waiting
// for that open as every open waits, so that no node writes while it is mended, and reads it
// whole. When `mend` leaves its bytes as they are, or it holds more records than a node reaches,
// returns "" with nothing written. Else copies the bytes to a new file beside it, the first of
// NAME.bak, NAME.bak2 ... that no name holds, created so that no link is followed and no file
// replaced, and on the disk before the file is written; then writes what `mend` made, the file
// cut to its length. Throws Stop, with the file as it was and no partial backup left, when the
// file is not a regular file of the board's own (BoardFile::presence), cannot be held, or the
// backup cannot be made whole; and when the mended bytes cannot be written, naming the backup.
std::string MendHeld(BoardFile& file, const std::function<std::string(const BoardFile&)>& mend);

}  // namespace kivboard
