// The classic face's record functions as calls of the board handle's own routines: the files
// named by the table, the buffers and handles of <kiv/general.h>, the classic wait, and the
// failure given back for the classic face to report through KivErrorRoutine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>

#include <kiv/records.h>

#include "internal.h"

namespace kiv::classic {

// A run of a record's bytes in a buffer of its own: a record is one, a supplemental record its
// conference part and its file-area part.
struct Part {
  void* buffer;
  std::size_t length;
};

// Where the classic face keeps a file: the handle of a numbered file, which stays open between
// calls (opened, or created empty, when it is null), with the conference that it was opened for;
// none for a configuration file, which each call opens and closes; and the directory that the
// caller names for DOORS.TMP.
struct Place {
  std::FILE** handle = nullptr;
  long conference = 0;
  const char* directory = nullptr;
};

// Moves record n (from 1) between the file and the parts, one after the other from the record's
// start, each under a lock of its own; a part of no bytes is skipped. The stream of a numbered
// file is left after the bytes moved, as a read or write through it would leave it. A lock that
// another node keeps through a round of the wait closes the file, opens it again and repeats,
// until the record is released; what can never pass gives its failure.
Failure Move(const kiv_file_info& file, const Place& place, long n, std::span<const Part> parts, Direction direction);

// Reads record n into the parts, calls `change`, and writes the parts back, holding the lock of
// the whole record from before the read until the write is in the file; waits as Move waits. A
// lock that can never be had fails as a read does.
Failure Change(const kiv_file_info& file, const Place& place, long n, std::span<const Part> parts,
               const std::function<void()>& change);

// The whole records of a numbered file of `recordLength` bytes, at most 32,767.
Failure Count(const kiv_file_info& file, const Place& place, std::size_t recordLength, std::int16_t* count);

}  // namespace kiv::classic
