/* The baseline of the privlvl benchmark: the least a program can do for the same change, linked
 * against libc alone. It reads the NODE.DAT record of the current directory, stores the level
 * given as its argument in bytes 119 and 120, and writes the record back. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  unsigned char record[256];
  const int level = argc > 1 ? atoi(argv[1]) : 0;
  const int handle = open("NODE.DAT", O_RDWR);
  if (handle < 0 || pread(handle, record, sizeof record, 0) != (ssize_t)sizeof record) return 1;
  record[119] = (unsigned char)(level & 0xFF);
  record[120] = (unsigned char)((level >> 8) & 0xFF);
  if (pwrite(handle, record, sizeof record, 0) != (ssize_t)sizeof record) return 1;
  return close(handle) == 0 ? 0 : 1;
}
