/* The C side of bench/python_transfer.py: the same locked 256-byte record transfers as the Python
 * loop, timed the same way.
 *
 *   record_loop board NODE-DIRECTORY COUNT   kiv_record_read of USERS.DAT's records 1, 2, ...
 *                                            (round the file) on the board handle, opened as the
 *                                            Python module opens it
 *   record_loop file PATH COUNT              fseek and fsread of 256 bytes, records round the file
 *
 * Prints "seconds S worst W": the time of all COUNT transfers and of the slowest one. */
#include <kiv/board.h>
#include <kiv/sfiles.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "board") != 0 && strcmp(argv[1], "file") != 0)) {
    fputs("usage: record_loop board NODE-DIRECTORY COUNT | file PATH COUNT\n", stderr);
    return 2;
  }
  const int board = strcmp(argv[1], "board") == 0;
  const long count = atol(argv[3]);
  FILE *file = NULL;
  kiv_board *handle = NULL;
  const kiv_where users = {kiv_file_find("USERS.DAT"), 0, NULL};
  long records;
  if (board) {
    const kiv_board_options options = {sizeof options, KIV_WAIT_SETTING, 1, 0};
    if (kiv_board_open(argv[2], &options, &handle) != KIV_OK || kiv_record_count(handle, &users, &records) != KIV_OK ||
        records == 0) {
      return 1;
    }
  } else {
    KivCheckForShareExe();
    file = fsopen(argv[2], "r+b", KIV_SH_DENYNO);
    if (file == NULL) return 1;
    fseek(file, 0, SEEK_END);
    records = ftell(file) / 256;
  }
  unsigned char record[256];
  double worst = 0;
  const double start = Now();
  for (long i = 0; i < count; ++i) {
    const double before = Now();
    const long n = i % records;
    if (board) {
      if (kiv_record_read(handle, &users, n + 1, record, sizeof record) != KIV_OK) return 1;
    } else if (fseek(file, n * 256, SEEK_SET) != 0 || fsread(record, 256, 1, file) != 1) {
      return 1;
    }
    const double took = Now() - before;
    if (took > worst) worst = took;
  }
  printf("seconds %.6f worst %.6f\n", Now() - start, worst);
  kiv_board_close(handle);
  return 0;
}
