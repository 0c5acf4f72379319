// What the core's files of the board give each other: a call on the open board, and a record
// moved between the caller's buffer and the toolkit's. The toolkit's records and handles are one
// per process, so every call on the board holds one mutex, the toolkit's, for its whole run.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>

#include "core.h"

namespace core {

// Held for one call on a board: the toolkit's mutex taken as Call takes it, then the board that
// the call names by number required open. A board closed is refused ("The board is closed"), even
// while a later one is open.
class BoardCall {
 public:
  explicit BoardCall(unsigned board);

 private:
  Call call_;
};

// Moves a record of `size` bytes between the caller's `bytes` and the toolkit's `record` buffer
// around `transfer`: a write puts the caller's bytes in the buffer and then sends it, a read
// fills the buffer and then gives its bytes to the caller.
inline void MoveRecord(bool write, void* record, void* bytes, std::size_t size, const std::function<void()>& transfer) {
  if (write) std::memcpy(record, bytes, size);
  transfer();
  if (!write) std::memcpy(bytes, record, size);
}

}  // namespace core
