/* board NODE_DIRECTORY [LEVEL]
 *
 * The board handle at work: opens the board whose node 1 directory is NODE_DIRECTORY, from
 * whatever the current directory is, shows node 1's record of NODE.DAT, lists the users with the
 * messages each has posted, read a run of records at a time, and, given a LEVEL from 0 to 999,
 * sets node 1's security level under the lock of its record, so that another node's change to
 * the record meanwhile is kept. What fails is said with its status and the board's message. */
#include <kiv/board.h>
#include <kiv/general.h>

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kRun = 64 }; /* users read in one locked transfer */

/* Says why the last call of this thread on `board` failed (null: the last kiv_board_open), and
 * gives the program's status. */
static int Failed(const kiv_board *board, kiv_status status) {
  const int error = kiv_board_errno(board);
  fflush(stdout);
  fprintf(stderr, "board: %s (%s%s%s)\n", kiv_board_message(board), kiv_status_text(status), error != 0 ? ": " : "",
          error != 0 ? strerror(error) : "");
  return 1;
}

/* The LEVEL argument, from 0 to 999; -1 when there is none. */
static int ParseLevel(int argc, char **argv) {
  if (argc < 3) return -1;
  char *end = NULL;
  errno = 0;
  const long level = strtol(argv[2], &end, 10);
  if (errno != 0 || *argv[2] == '\0' || *end != '\0' || level < 0 || level > 999) {
    fprintf(stderr, "board: a level is a number from 0 to 999, not '%s'\n", argv[2]);
    exit(2);
  }
  return (int)level;
}

static kiv_status ShowNode(kiv_board *board, const kiv_where *node) {
  NODEDATA record;
  const kiv_status status = kiv_record_read(board, node, 1, &record, sizeof record);
  if (status == KIV_OK) printf("Node %d: security level %d\n", record.NodeNumber, record.NodeSecurityLevel);
  return status;
}

/* Each user's record number and messages posted, kRun records to a transfer: each run is read
 * under one lock of all its bytes. */
static kiv_status ListUsers(kiv_board *board) {
  const kiv_where users = {kiv_file_find("USERS.DAT"), 0, NULL};
  long count = 0;
  kiv_status status = kiv_record_count(board, &users, &count);
  if (status != KIV_OK) return status;
  printf("%ld users\n%6s %8s\n", count, "Record", "Posted");
  static USERSDATA run[kRun];
  for (long first = 1; first <= count; first += kRun) {
    const long records = count - first + 1 < kRun ? count - first + 1 : kRun;
    status = kiv_records_read(board, &users, first, records, run, (size_t)records * sizeof run[0]);
    if (status != KIV_OK) return status;
    for (long i = 0; i < records; ++i) printf("%6ld %8lu\n", first + i, (unsigned long)run[i].MessagesPosted);
  }
  return KIV_OK;
}

/* NodeSecurityLevel changed alone, read and written under one lock of the record. */
static kiv_status SetLevel(kiv_board *board, const kiv_where *node, int level) {
  const int16_t value = (int16_t)level;
  int16_t previous = 0;
  const kiv_status status =
      kiv_record_change(board, node, 1, offsetof(NODEDATA, NodeSecurityLevel), sizeof value, &value, &previous);
  if (status == KIV_OK) printf("Node 1's security level was %d, is now %d.\n", previous, value);
  return status;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fputs("usage: board NODE_DIRECTORY [LEVEL]\n", stderr);
    return 2;
  }
  const int level = ParseLevel(argc, argv);
  kiv_board *board = NULL;
  kiv_status status = kiv_board_open(argv[1], NULL, &board);
  if (status != KIV_OK) return Failed(NULL, status);

  const kiv_where node = {kiv_file_find("NODE.DAT"), 0, NULL};
  status = ShowNode(board, &node);
  if (status == KIV_OK) status = ListUsers(board);
  if (status == KIV_OK && level >= 0) status = SetLevel(board, &node, level);
  const int exitStatus = status == KIV_OK ? 0 : Failed(board, status);
  kiv_board_close(board);
  return exitStatus;
}
