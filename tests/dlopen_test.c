/* The shared library loaded into a process that has the C library already, as a script
 * language's foreign-function module loads it: its own calls reach its own functions, never a
 * namesake of the C library's (the C library of Linux has an fsopen of its own, for file systems).
 *   dlopen_test LIBRARY FILE     FILE: any readable regular file */
#include <dlfcn.h>
#include <stdio.h>

#include <kiv/sfiles.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  /* bopen opens its file through fsopen inside the library. */
  BFILE *(*open_reader)(const char *) = (BFILE * (*)(const char *)) dlsym(library, "bopen");
  void (*close_reader)(BFILE *) = (void (*)(BFILE *))dlsym(library, "bclose");
  if (open_reader == NULL || close_reader == NULL) return 2;
  BFILE *reader = open_reader(argv[2]);
  if (reader == NULL) {
    fprintf(stderr, "bopen of %s failed inside the loaded library\n", argv[2]);
    return 1;
  }
  close_reader(reader);
  return 0;
}
