// The file copy: 61,440-byte blocks through the shared-file layer, so that a copy made while other
// nodes use the files keeps to their sharing modes and locks.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "board_copy.h"
#include "dos.h"
#include "internal.h"

namespace {

constexpr std::uint16_t kBlockSize = 60 * 1024;

struct FreeBlock {
  void operator()(char* block) const { std::free(block); }
};
using Block = std::unique_ptr<char, FreeBlock>;
using kiv::CopyOutcome;
using kiv::Stream;

// What a refused open or transfer of one of the files comes to.
CopyOutcome Refused(CopyOutcome::File file, const char* prefix, int error) {
  kiv_status status = KIV_IO;
  switch (error) {
    case ENOENT: status = KIV_NOT_FOUND; break;
    case EACCES:
    case EAGAIN: status = KIV_HELD; break;
    case EPERM:
    case EROFS: status = KIV_NO_PERMISSION; break;
    default: break;
  }
  return {status, prefix, file, error};
}

// Moves `length` bytes from the source's position to the target's, in full blocks and one last
// shorter block; stops at the first block that cannot be read or written in full.
CopyOutcome MoveBlocks(char* block, long length, std::FILE* source, std::FILE* target,
                       const sfiles::WaitPolicy& wait) {
  for (long remaining = length; remaining > 0;) {
    const auto size = std::uint16_t(std::min<long>(remaining, kBlockSize));
    if (sfiles::ReadWithRetries(block, size, 1, source, wait) != 1) {
      return Refused(CopyOutcome::kSource, "Disk read error: ", std::ferror(source) || errno == EACCES ? errno : 0);
    }
    if (sfiles::WriteWithRetries(block, size, 1, target, wait) != 1) {
      return Refused(CopyOutcome::kTarget, "Disk write error: ", errno);
    }
    remaining -= size;
  }
  return {};
}

}  // namespace

namespace kiv {

CopyOutcome CopyFile(const char* source, const char* target, const sfiles::WaitPolicy& wait) {
  // Released in reverse order at every return: target, source, then the block.
  const Block block(static_cast<char*>(std::malloc(kBlockSize)));
  if (!block) return {KIV_NO_MEMORY, "Not enough memory!", CopyOutcome::kSource, ENOMEM};
  const Stream from(sfiles::OpenWithRetries(source, "rb", KIV_SH_DENYWR, wait));
  if (!from) return Refused(CopyOutcome::kSource, "Unable to open: ", errno);
  dos::ftime stamp;
  const bool stamped = dos::getftime(fileno(from.get()), &stamp) == 0;
  // Opening the source itself with "wb" would empty it. Deny-write refuses that open, but only
  // after a minute of retries, and not at all where the file system keeps no locks.
  if (dos::NamesOpenFile(target, fileno(from.get()))) return {KIV_MISUSE, "Unable to open: ", CopyOutcome::kTarget, 0};
  const Stream to(sfiles::OpenWithRetries(target, "wb", KIV_SH_DENYWR, wait));
  if (!to) return Refused(CopyOutcome::kTarget, "Unable to open: ", errno);
  // Taken once the target is open: bytes that the source gains later are not copied.
  const long length = dos::filelength(fileno(from.get()));
  if (length < 0) return Refused(CopyOutcome::kSource, "Disk read error: ", errno);
  if (const CopyOutcome moved = MoveBlocks(block.get(), length, from.get(), to.get(), wait); moved.status != KIV_OK) {
    return moved;
  }
  // The stamp goes on last: nothing is written to the target after it. A stamp that could not be
  // read is not set: the copy then keeps the time at which it was written.
  if (std::fflush(to.get()) != 0) return Refused(CopyOutcome::kTarget, "Disk write error: ", errno);
  if (stamped) dos::setftime(fileno(to.get()), &stamp);
  return {};
}

}  // namespace kiv

// Reports nothing: a missing source creates no target; a target that cannot be opened is left as
// it was; a block that cannot be read or written stops the copy with the blocks written so far.
void KivCopyFile(const char* source, const char* target) { kiv::CopyFile(source, target, sfiles::kClassicWait); }
