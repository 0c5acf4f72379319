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
// looks again a little later, or the kernel's queue takes over after a silence (linux_wait.cpp).
// Only nodes of this machine that use the fast hand-off announce their releases; for any other
// node (the default wait, a DOS node, one on another machine through the file server) the
// kernel's queue is the channel.
//
// A release with nobody listening costs one call: before its first attempt on the channel, a
// waiter takes a shared lock on the wait slot of the range's word (host.h), and a release asks
// with one F_OFD_GETLK whether another open file holds that slot; only then does it map the page
// and wake. The slot is taken before the attempt, so a release that follows a refused attempt
// always sees it. Words share the 256 slots by a hash of their place, so a release may wake for a
// waiter of another range (a wake-up that finds nobody on its futex, nothing worse). A waiter
// whose slot is the same as that of another wait on the same open file (two threads of one
// stream) lets go of it for both; the other one then hears only the looks and the queue. The
// slot is a lock of the waiter's open file, so it goes with the waiter's process, whatever ends it.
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

#include <algorithm>
#include <array>
#include <cerrno>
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
// A release this soon after one of the same thread that woke a node through the page wakes
// without asking whether a node listens: on a page so contended the answer is nearly always yes,
// and the wake-up costs no more than the question.
constexpr auto kStillContended = std::chrono::milliseconds(1);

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
    UnmapIdle(now);
    if (MappedPage* found = Mapped(handle, offset)) return found;
    void* address = MapPage(handle, offset);
    if (address == nullptr) return nullptr;
    MappedPage& slot = pages_[next_];
    next_ = (next_ + 1) % pages_.size();
    Unmap(slot);
    slot = {handle, offset, address, now, {}};
    return &slot;
  }

  // The page of the open file where this thread has it mapped, else null; no call.
  MappedPage* Mapped(int handle, off_t offset) {
    for (MappedPage& page : pages_) {
      if (page.address != nullptr && page.handle == handle && page.offset == offset) return &page;
    }
    return nullptr;
  }

  // Unmaps the pages idle for kIdlePage at `now`; no call while none is.
  void UnmapIdle(Clock::time_point now) {
    for (MappedPage& page : pages_) {
      if (page.address != nullptr && now - page.busy > kIdlePage) Unmap(page);
    }
  }

  // The same now; the clock is not even read while no page is mapped.
  void UnmapIdle() {
    if (std::any_of(pages_.begin(), pages_.end(), [](const MappedPage& page) { return page.address != nullptr; })) {
      UnmapIdle(Clock::now());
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

// The word at `wordOffset` of the file, on its page.
std::uint32_t* WordOf(const MappedPage& page, off_t wordOffset) {
  return static_cast<std::uint32_t*>(page.address) + (wordOffset - page.offset) / 4;
}

off_t WordOffset(off_t rangeOffset) { return rangeOffset & ~off_t{3}; }
off_t PageOffset(off_t wordOffset) { return wordOffset & ~off_t(PageSize() - 1); }

// The wait slot of the word at `wordOffset` among the slots from `base` on: a multiplicative hash,
// for records of one size lie a fixed step apart, which a remainder would crowd into few slots.
static_assert(host::kWaitSlots == 256, "the hash gives 8 bits");
off_t WaitSlot(std::int64_t base, off_t wordOffset) {
  return off_t(host::WaitSlotsOf(base)) + off_t((std::uint64_t(wordOffset) * 0x9E3779B97F4A7C15ULL) >> 56);
}

// Whether another open file holds the wait slot of the word (one call); true where the kernel
// cannot say, so that a release then wakes as it would have without the slots.
bool SomeoneListens(int handle, off_t wordOffset) {
  for (const std::int64_t base : host::kMarkBases) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = WaitSlot(base, wordOffset);
    probe.l_len = 1;
    if (fcntl(handle, F_OFD_GETLK, &probe) == 0) return probe.l_type != F_UNLCK;
    if (errno != EINVAL) return host::ClassifyLockError(errno) != host::LockFailure::kNoLocksHere;
    // EINVAL: a file system that refuses the offset; the waiters are at the next base.
  }
  return false;  // no base taken: nobody can say that it listens
}

}  // namespace

// At the first base that the file system takes, as the marks; EBADF (a handle that cannot read,
// which never listens) or any other refusal leaves the wait to the looks and the queue.
host::ListeningSaid::ListeningSaid(int handle, off_t rangeOffset) : handle_(handle) {
  if (rangeOffset < 0) return;
  const int error = errno;
  for (const std::int64_t base : kMarkBases) {
    const off_t slot = WaitSlot(base, WordOffset(rangeOffset));
    if (SetLock(handle, F_RDLCK, slot, 1) == 0) {
      slot_ = slot;
      break;
    }
    if (errno != EINVAL) break;
  }
  errno = error;
}

host::ListeningSaid::~ListeningSaid() {
  if (slot_ < 0) return;
  const int error = errno;
  SetLock(handle_, F_UNLCK, slot_, 1);
  errno = error;
}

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

// A release on a page that this thread has not mapped, the common one where nobody waits, costs
// the question alone: the clock is read only once a node listens, or where the thread has pages
// to sweep, for a reading of it costs a tenth as much as the question.
void AnnounceRelease(int handle, long offset) {
  if (offset < 0) return;
  const off_t wordOffset = WordOffset(offset);
  const off_t pageOffset = PageOffset(wordOffset);
  MappedPage* page = mappedPages.Mapped(handle, pageOffset);
  const bool asked = page == nullptr;
  if (asked) {
    if (!SomeoneListens(handle, wordOffset)) {
      mappedPages.UnmapIdle();
      return;
    }
    if ((page = mappedPages.Find(handle, pageOffset)) == nullptr) return;
  }
  const Clock::time_point now = Clock::now();
  if (!asked) {
    if (now - page->woke < kWakeUnderWay) return;
    if (now - page->woke > kStillContended && !SomeoneListens(handle, wordOffset)) {
      mappedPages.UnmapIdle(now);
      return;
    }
  }
  if (syscall(SYS_futex, WordOf(*page, wordOffset), FUTEX_WAKE, 1, nullptr, nullptr, 0) > 0) {
    page->busy = page->woke = now;
  }
}

}  // namespace dos
