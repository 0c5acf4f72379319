// The file copy: 61,440-byte blocks through the shared-file layer, so that a copy made while other
// nodes use the files keeps to their sharing modes and locks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "dos.h"
#include "internal.h"

namespace {

constexpr std::uint16_t kBlockSize = 60 * 1024;

struct FreeBlock {
  void operator()(char* block) const { std::free(block); }
};
using Block = std::unique_ptr<char, FreeBlock>;
using kiv::Stream;

// One block of `size` bytes from the source's position to the target's.
bool MoveBlock(char* block, std::uint16_t size, std::FILE* source, std::FILE* target) {
  return fsread(block, size, 1, source) == 1 && fswrite(block, size, 1, target) == 1;
}

// Moves `length` bytes in full blocks and one last shorter block; false at the first block that
// cannot be read or written in full.
bool MoveBlocks(char* block, long length, std::FILE* source, std::FILE* target) {
  long remaining = length;
  for (; remaining >= kBlockSize; remaining -= kBlockSize) {
    if (!MoveBlock(block, kBlockSize, source, target)) return false;
  }
  return remaining == 0 || MoveBlock(block, std::uint16_t(remaining), source, target);
}

}  // namespace

void KivCopyFile(const char* source, const char* target) {
  // Released in reverse order at every return: target, source, then the block.
  const Block block(static_cast<char*>(std::malloc(kBlockSize)));
  if (!block) return;
  const Stream from(fsopen(source, "rb", KIV_SH_DENYWR));
  if (!from) return;
  dos::ftime stamp;
  const bool stamped = dos::getftime(fileno(from.get()), &stamp) == 0;
  // Opening the source itself with "wb" would empty it. Deny-write refuses that open, but only
  // after a minute of retries, and not at all where the file system keeps no locks.
  if (dos::NamesOpenFile(target, fileno(from.get()))) return;
  const Stream to(fsopen(target, "wb", KIV_SH_DENYWR));
  if (!to) return;
  // Taken once the target is open: bytes that the source gains later are not copied.
  const long length = dos::filelength(fileno(from.get()));
  if (length < 0 || !MoveBlocks(block.get(), length, from.get(), to.get())) return;
  // The stamp goes on last: nothing is written to the target after it. A stamp that could not be
  // read is not set: the copy then keeps the time at which it was written.
  std::fflush(to.get());
  if (stamped) dos::setftime(fileno(to.get()), &stamp);
}
