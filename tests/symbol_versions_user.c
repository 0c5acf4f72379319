/* The toolkit as a program or a library on it uses it: fsopen with a sharing mode, a record
 * written and read back through the library's reader. Built into a program linked against the
 * shared library, and into a library of its own that a program links instead, so that the C
 * library comes before the toolkit's in that program's search. */
#define _GNU_SOURCE
#include "symbol_versions_user.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <kiv/sfiles.h>

static const char kRecord[] = "a record of the board\r\n";

/* The waits for another node end at once: the refusal below is expected. */
static void no_wait(unsigned milliseconds) { (void)milliseconds; }

/* Whether fsopen, as this code calls it, is the one of libkiv.so.0; said when not. */
static int fsopen_is_the_toolkits(void) {
  Dl_info place;
  if (dladdr((void *)fsopen, &place) == 0 || place.dli_fname == NULL) {
    fprintf(stderr, "fsopen lies in no loaded object\n");
    return 0;
  }
  const char *name = strrchr(place.dli_fname, '/');
  if (strcmp(name == NULL ? place.dli_fname : name + 1, "libkiv.so.0") != 0) {
    fprintf(stderr, "fsopen is the one of %s, not the toolkit's\n", place.dli_fname);
    return 0;
  }
  return 1;
}

int UseToolkit(const char *path) {
  if (!fsopen_is_the_toolkits()) return 1;
  KivWaitRoutine = no_wait;
  FILE *writer = fsopen(path, "w+b", KIV_SH_DENYWR);
  if (writer == NULL || fswrite(kRecord, sizeof kRecord - 1, 1, writer) != 1) {
    perror("fsopen and fswrite, deny-write");
    return 1;
  }
  /* The sharing mode holds: a second opening for writing is refused. */
  errno = 0;
  FILE *second = fsopen(path, "r+b", KIV_SH_DENYNO);
  if (second != NULL || errno != EACCES) {
    fprintf(stderr, "an opening for writing beside deny-write gave %s, errno %d, not EACCES\n",
            second == NULL ? "null" : "a stream", errno);
    return 1;
  }
  /* bopen opens through the library's own fsopen, for reading beside the writer's deny-write. */
  BFILE *reader = bopen(path);
  char line[64];
  if (reader == NULL || bgets(line, sizeof line, reader) == NULL || strcmp(line, "a record of the board\n") != 0) {
    fprintf(stderr, "bopen and bgets did not read the record back\n");
    return 1;
  }
  bclose(reader);
  fclose(writer);
  return 0;
}
