/* The C side of bench/node_transfer.js: the same locked record transfers through the board
 * handle as the Node side makes, timed the same way.
 *
 *   board_loop NODE-DIRECTORY COUNT   kiv_record_read of USERS.DAT's records 1, 2, ... (round
 *                                     the file), each under the lock of its bytes
 *
 * Prints "seconds S worst W": the time of all COUNT transfers and of the slowest one. */
#include <kiv/board.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: board_loop NODE-DIRECTORY COUNT\n", stderr);
    return 2;
  }
  const long count = atol(argv[2]);
  kiv_board *board = NULL;
  if (kiv_board_open(argv[1], NULL, &board) != KIV_OK) {
    fprintf(stderr, "board_loop: %s\n", kiv_board_message(NULL));
    return 1;
  }
  const kiv_where users = {kiv_file_find("USERS.DAT"), 0, NULL};
  long records = 0;
  if (kiv_record_count(board, &users, &records) != KIV_OK || records == 0) return 1;
  unsigned char record[256];
  double worst = 0;
  const double start = Now();
  for (long i = 0; i < count; ++i) {
    const double before = Now();
    if (kiv_record_read(board, &users, i % records + 1, record, sizeof record) != KIV_OK) {
      fprintf(stderr, "board_loop: %s\n", kiv_board_message(board));
      return 1;
    }
    const double took = Now() - before;
    if (took > worst) worst = took;
  }
  printf("seconds %.6f worst %.6f\n", Now() - start, worst);
  kiv_board_close(board);
  return 0;
}
