// What the files of the Linux host give each other: the owner of a descriptor, the regular-file
// open, the one lock call, the sharing check and the fork table's entry point. Nothing above the
// host layer sees it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "host.h"

namespace dos::host {

// An open descriptor, closed when its owner ends unless it was released first. The close keeps
// errno, so a failure can be set before the descriptor that failed goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int handle) : handle_(handle) {}
  Descriptor(Descriptor&& other) noexcept : handle_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Descriptor();
  int get() const { return handle_; }
  bool valid() const { return handle_ >= 0; }
  int release() { return std::exchange(handle_, -1); }

 private:
  int handle_ = -1;
};

// linux_files.cpp: the descriptor moved to 3 or above where the host handed out 0, 1 or 2.
Descriptor AboveStandard(int handle);
// linux_files.cpp: opens a regular file, and nothing else, without waiting; leaves its status in
// `st`. `flags` are open(2)'s; the descriptor is 3 or above.
Descriptor OpenRegularFile(const std::string& path, int flags, struct stat* st);

// linux_locks.cpp: one open-file-description lock request, never the waiting kind but for the
// queue's (linux_wait.cpp, F_OFD_SETLKW).
int SetLock(int handle, short type, off_t offset, off_t length, int command = F_OFD_SETLK);
// linux_locks.cpp: places the handle's sharing marks and tests the opposing ones (host.cpp's
// protocol); 0 when the open may stand, or the errno with which it fails. *placed as host.h says.
int MarkAndCheckSharing(int handle, const Marks& own, bool readable, bool* placed = nullptr);

// linux_channel.cpp: the word of the file on which the nodes of this machine that wait for a
// range starting at `rangeOffset` sleep, and which its release wakes; `address` null where the
// handle has none (it cannot read, the file system maps no pages). Valid in the thread that asked
// until the thread asks again.
struct ChannelWord {
  std::uint32_t* address = nullptr;
  int handle = -1;
  off_t offset = 0;  // of the word in the file
};
ChannelWord ChannelFor(int handle, off_t rangeOffset);
// linux_channel.cpp: what the file holds at the word, read through the handle; false where it
// holds nothing there (the range lies past the end of the file).
bool ReadWord(const ChannelWord& word, std::uint32_t* value);
// linux_channel.cpp: while it lives, the handle tells the releases of the range starting at
// `rangeOffset` that a node listens on its channel: a shared lock on the range's wait slot
// (host.h), let go at the end, errno kept. Nothing is held where the handle cannot hold a shared
// lock (it cannot read, and so never listens) or the file system takes no wait slot.
class ListeningSaid {
 public:
  ListeningSaid(int handle, off_t rangeOffset);
  ~ListeningSaid();
  ListeningSaid(const ListeningSaid&) = delete;
  ListeningSaid& operator=(const ListeningSaid&) = delete;

 private:
  int handle_;
  off_t slot_ = -1;  // the byte locked, or -1
};

// linux_fork.cpp: remembers a descriptor that _fsopen handed out, so that a forked child gets
// an open file of its own for it; `marked`: whether its open file holds sharing marks. False when
// it cannot (memory short): the open then fails, for a child would share the file.
bool Remember(int handle, const struct stat& st, const Marks& marks, bool marked, const std::string& hostPath);

}  // namespace dos::host
