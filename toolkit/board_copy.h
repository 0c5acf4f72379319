// The file copy of KivCopyFile and of a board, which says what came of it.
#pragma once

#include <kiv/board.h>

#include "retry.h"

namespace kiv {

struct CopyOutcome {
  enum File { kSource, kTarget };
  kiv_status status = KIV_OK;
  const char* prefix = "";  // the fixed message's start, before the file's name
  File file = kSource;      // the file that failed
  int error = 0;
};

// Copies `source` to `target` (DOS paths) in blocks of 61,440 bytes, both opened deny-write, with
// the waits of `wait`, and gives the target the source's date and time.
CopyOutcome CopyFile(const char* source, const char* target, const sfiles::WaitPolicy& wait);

}  // namespace kiv
