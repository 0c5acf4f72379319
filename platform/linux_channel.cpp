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
// ever written through the mapping, and the board's files gain no file beside them. The page is
// mapped through an open file of the channel's own, which never holds a lock or a sharing mark:
// a mapping keeps the open file that it was made through, and a stream's locks go with its close.
//
// A waiter sleeps only while the word holds what it read just before its last refused attempt
// (the kernel compares, under the futex's own lock), and the value is read with pread, never
// through the mapping, so that a file cut short under the mapping cannot fault. A release that
// falls between that attempt and the sleep wakes nobody; the waiter then hears the next one, or
// looks again after a millisecond or more, or the kernel's queue takes over after a silence
// (linux_wait.cpp). Only nodes of this machine that use the fast hand-off announce their
// releases; for any other node (the default wait, a DOS node, one on another machine through the
// file server) the kernel's queue is the channel.
//
// Each thread keeps the pages that it mapped (four at most) while their channel is busy, since a
// mapping made and unmapped at every release costs more than the rest of the release; a page
// through which no waiter has slept for a second is unmapped at the thread's next use of any
// channel, so that a file keeps a mapping of the toolkit's only as long as the contention for it
// and a second more, or, where the thread never uses a channel again, until the thread ends (a
// file deleted meanwhile keeps its space until then, as it would for a descriptor held open). A
// page is known by the descriptor and the page's offset, and is not checked at each use, which
// would cost a call on the path of every locked transfer: where the program closed the
// descriptor and opened another file under its number, a waiter on the old page finds the word
// unlike the file's, or hears nothing, and queues in the kernel (linux_wait.cpp), and a release
// through it wakes no node of the new file; the old page goes once it has been idle a second.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "linux.h"

namespace dos {
namespace {

std::size_t PageSize() {
  static const std::size_t size = std::size_t(sysconf(_SC_PAGESIZE));
  return size;
}

using Clock = std::chrono::steady_clock;

// A page with no waiter through it for this long is unmapped at the thread's next use of a channel.
constexpr auto kIdlePage = std::chrono::seconds(1);
// A release this soon after one of the same thread that woke a node through the page wakes
// nobody: that node is still on its way to the record (a wake-up costs the releasing node more
// than the rest of its release, and the woken one tens of microseconds before it runs), and
// another woken now would find it held as well. A woken node that finds the record held looks
// again a little later (linux_wait.cpp), so a release that wakes nobody leaves no node asleep
// beside a free record.
constexpr auto kWakeUnderWay = std::chrono::microseconds(30);

struct MappedPage {
  int handle = -1;
  off_t offset = -1;  // of the page in the file
  void* address = nullptr;
  Clock::time_point busy;  // when it was mapped, or last had a waiter
  Clock::time_point woke;  // when a release of this thread last woke a node through it
};

// The page mapped through an open file of its own: a mapping keeps the open file that it was made
// through, and the locks of the stream's must go with its close. Null where the file cannot be
// opened again for reading or mapped (a sandbox without /proc, a file system without mappings).
void* MapPage(int handle, off_t offset) {
  const std::string path = "/proc/self/fd/" + std::to_string(handle);
  const host::Descriptor reader(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!reader.valid()) return nullptr;
  void* address = mmap(nullptr, PageSize(), PROT_READ, MAP_SHARED, reader.get(), offset);
  return address == MAP_FAILED ? nullptr : address;
}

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

  // The page of the open file, mapped now where it was not; null where it cannot be. Pages idle
  // for kIdlePage go first.
  MappedPage* Find(int handle, off_t offset) {
    const Clock::time_point now = Clock::now();
    MappedPage* found = nullptr;
    for (MappedPage& page : pages_) {
      if (page.address != nullptr && page.handle == handle && page.offset == offset) {
        found = &page;
      } else if (page.address != nullptr && now - page.busy > kIdlePage) {
        Unmap(page);
      }
    }
    if (found != nullptr) return found;
    void* address = MapPage(handle, offset);
    if (address == nullptr) return nullptr;
    MappedPage& slot = pages_[next_];
    next_ = (next_ + 1) % pages_.size();
    Unmap(slot);
    slot = {handle, offset, address, now, {}};
    return &slot;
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

// The word at `wordOffset` of the file, on its page.
std::uint32_t* WordOf(const MappedPage& page, off_t wordOffset) {
  return static_cast<std::uint32_t*>(page.address) + (wordOffset - page.offset) / 4;
}

off_t WordOffset(off_t rangeOffset) { return rangeOffset & ~off_t{3}; }
off_t PageOffset(off_t wordOffset) { return wordOffset & ~off_t(PageSize() - 1); }

}  // namespace

host::ChannelWord host::ChannelFor(int handle, off_t rangeOffset) {
  if (rangeOffset < 0) return {};
  const off_t wordOffset = WordOffset(rangeOffset);
  MappedPage* page = mappedPages.Find(handle, PageOffset(wordOffset));
  if (page == nullptr) return {};
  page->busy = Clock::now();  // a waiter
  return {WordOf(*page, wordOffset), handle, wordOffset};
}

bool host::ReadWord(const ChannelWord& word, std::uint32_t* value) {
  return pread(word.handle, value, sizeof *value, word.offset) == sizeof *value;
}

void AnnounceRelease(int handle, long offset) {
  if (offset < 0) return;
  const off_t wordOffset = WordOffset(offset);
  MappedPage* page = mappedPages.Find(handle, PageOffset(wordOffset));
  if (page == nullptr) return;
  const Clock::time_point now = Clock::now();
  if (now - page->woke < kWakeUnderWay) return;
  if (syscall(SYS_futex, WordOf(*page, wordOffset), FUTEX_WAKE, 1, nullptr, nullptr, 0) > 0) {
    page->busy = page->woke = now;
  }
}

}  // namespace dos
