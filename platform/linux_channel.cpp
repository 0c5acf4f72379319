// The release channel of the fast hand-off: how a node that lets go of a range wakes the nodes of
// this machine that wait for it, at the release itself.
//
// The kernel's queue of a range (F_OFD_SETLKW) wakes its waiter at the release, but the waiter
// must be a helper thread (linux_wait.cpp), which then wakes the caller: two wake-ups in a row
// while the lock is already the caller's, and a thread started for every wait. A futex that
// every node of the file can reach needs neither: the caller itself sleeps on it and the
// releasing node wakes it. The futex is a word of the file itself, mapped read-only and shared:
// the kernel keys a futex of a shared file mapping by the file and the word's place in it, so
// every process that maps that page of the file meets at the same futex, whatever the address
// of its mapping. The word is the 4-byte word that holds the first byte of the range. Nothing is
// ever written through the mapping, and the board's files gain no file beside them.
//
// A waiter sleeps only while the word holds what it read just before its last refused attempt
// (the kernel compares, under the futex's own lock), and the value is read with pread, never
// through the mapping, so that a file cut short under the mapping cannot fault. A release that
// falls between that attempt and the sleep wakes nobody; the waiter then hears the next one, or
// the kernel's queue takes over after a silence (linux_wait.cpp). Only nodes of this machine that
// use the fast hand-off announce their releases; for any other node (the default wait, a DOS
// node, one on another machine through the file server) the kernel's queue is the channel.
//
// Each thread keeps the pages that it mapped for as long as their channel is busy: a release that
// wakes nobody unmaps its page, so that a file keeps no mapping of the toolkit's past the
// contention for it (a file deleted, or on a file system to unmount). A page is known by the
// descriptor and the page's offset, and is not checked at each use, which would cost a call on
// the path of every locked transfer: where the program closed the descriptor and opened another
// file under its number, a release through the old page wakes nobody and so unmaps it, and a
// waiter on it finds the word unlike the file's, or hears nothing, and queues in the kernel
// (linux_wait.cpp). A page stays mapped only where the program closed the file while others
// waited for it and never releases a lock through that descriptor number again.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "linux.h"

namespace dos {
namespace {

std::size_t PageSize() {
  static const std::size_t size = std::size_t(sysconf(_SC_PAGESIZE));
  return size;
}

struct MappedPage {
  int handle = -1;
  off_t offset = -1;  // of the page in the file
  void* address = nullptr;
};

// The pages that one thread has mapped; a forked child inherits its thread's mappings and its
// table with them.
class MappedPages {
 public:
  MappedPages() = default;
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;
  ~MappedPages() {
    for (MappedPage& page : pages_) Unmap(page);
  }

  // The page of the open file, mapped now where it was not; null where it cannot be.
  void* Find(int handle, off_t offset) {
    for (const MappedPage& page : pages_) {
      if (page.address != nullptr && page.handle == handle && page.offset == offset) return page.address;
    }
    void* address = mmap(nullptr, PageSize(), PROT_READ, MAP_SHARED, handle, offset);
    if (address == MAP_FAILED) return nullptr;  // a handle that cannot read, a file system without mappings
    MappedPage& slot = pages_[next_];
    next_ = (next_ + 1) % pages_.size();
    Unmap(slot);
    slot = {handle, offset, address};
    return address;
  }

  void Forget(void* address) {
    for (MappedPage& page : pages_) {
      if (page.address == address) Unmap(page);
    }
  }

 private:
  static void Unmap(MappedPage& page) {
    if (page.address != nullptr) munmap(page.address, PageSize());
    page = {};
  }

  std::array<MappedPage, 4> pages_;
  std::size_t next_ = 0;
};

thread_local MappedPages mappedPages;


}  // namespace

host::ChannelWord host::ChannelFor(int handle, off_t rangeOffset) {
  if (rangeOffset < 0) return {};
  const off_t wordOffset = rangeOffset & ~off_t{3};
  const off_t pageOffset = wordOffset & ~off_t(PageSize() - 1);
  void* page = mappedPages.Find(handle, pageOffset);
  if (page == nullptr) return {};
  return {static_cast<std::uint32_t*>(page) + (wordOffset - pageOffset) / 4, page, handle, wordOffset};
}

bool host::ReadWord(const ChannelWord& word, std::uint32_t* value) {
  return pread(word.handle, value, sizeof *value, word.offset) == sizeof *value;
}

void AnnounceRelease(int handle, long offset) {
  const host::ChannelWord word = host::ChannelFor(handle, offset);
  if (word.address == nullptr) return;
  const long woken = syscall(SYS_futex, word.address, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  if (woken <= 0) mappedPages.Forget(word.page);
}

}  // namespace dos
