/* The resources of this process, as tests/resources.h says. */
#define _GNU_SOURCE
#include "resources.h"

#include <dirent.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
/* The sanitizer's count of the bytes in use (its allocator_interface.h, which GCC does not ship). */
size_t __sanitizer_get_current_allocated_bytes(void);
#endif

/* The descriptors in /proc/self/fd, and the "lock:" lines of their entries in /proc/self/fdinfo:
 * the locks that each open file holds. The directory's own descriptor has no locks. */
static void CountDescriptors(Resources *held) {
  DIR *fds = opendir("/proc/self/fdinfo");
  if (fds == NULL) return;
  const struct dirent *entry;
  while ((entry = readdir(fds)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    ++held->descriptors;
    char path[300], line[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%s", entry->d_name);
    FILE *info = fopen(path, "r");
    if (info == NULL) continue;
    while (fgets(line, sizeof line, info) != NULL) {
      if (strncmp(line, "lock:", 5) == 0) ++held->locks;
    }
    fclose(info);
  }
  closedir(fds);
}

static size_t HeapBytes(void) {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

Resources HeldResources(void) {
  Resources held = {0, 0, 0};
  CountDescriptors(&held);
  held.heapBytes = HeapBytes();
  return held;
}

/* A leak grows the heap at every run of the path that leaks, by one chunk at least (32 bytes).
 * A path that leaks nothing can still change the count once or twice by 16 bytes: glibc's malloc
 * hands out a free chunk whole where what would be left of it is smaller than its least chunk,
 * so a block that the toolkit keeps for good but takes anew at every run (the fork table's copy
 * of a descriptor's path, linux_fork.cpp) may come back in a chunk 16 bytes larger or smaller
 * than the one it left. Which chunk it finds depends on all that the program allocated before,
 * down to the length of its own name, and settles within a run or two. So the count after a
 * thousand runs is held to the largest seen over the first few: a leak at even one run in a
 * hundred passes that by far, a path that leaks nothing never does. */
enum { kSettlingRuns = 8, kRuns = 1000 };

size_t HeapGrowthOverRuns(void (*run)(const void *context), const void *context) {
  size_t settled = 0;
  for (int i = 0; i < kSettlingRuns; ++i) {
    run(context);
    const size_t bytes = HeapBytes();
    if (bytes > settled) settled = bytes;
  }
  for (int i = 0; i < kRuns; ++i) run(context);
  const size_t bytes = HeapBytes();
  return bytes > settled ? bytes - settled : 0;
}
