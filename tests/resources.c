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

Resources HeldResources(void) {
  Resources held = {0, 0, 0};
  CountDescriptors(&held);
#if defined(__SANITIZE_ADDRESS__)
  held.heapBytes = __sanitizer_get_current_allocated_bytes();
#else
  held.heapBytes = mallinfo2().uordblks;
#endif
  return held;
}
