/* What this process holds, counted from /proc (Linux): its descriptors, the byte-range locks of
 * its open files (sharing marks included) and the bytes of heap in use. A call that ends through
 * the error routine must leave each as it was. For the tests in C and in C++ alike. The heap's
 * count is exact with glibc's per-thread cache off (GLIBC_TUNABLES=glibc.malloc.tcache_count=0),
 * which keeps freed blocks counted as in use, and under AddressSanitizer. A run that leaks nothing
 * may still change it by a few bytes, once: see HeapGrowthOverRuns. */
#ifndef KIV_TESTS_RESOURCES_H
#define KIV_TESTS_RESOURCES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int descriptors;
  int locks;
  size_t heapBytes;
} Resources;

Resources HeldResources(void);

/* The bytes by which the heap grows over many more runs of a path that the caller has run once
 * already: 0 when it leaks nothing. `run` runs the path once and returns. */
size_t HeapGrowthOverRuns(void (*run)(const void *context), const void *context);

#ifdef __cplusplus
}
#endif

#endif
