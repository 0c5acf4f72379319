/* listusers [CONFERENCE]
 *
 * Lists the users of the board in the order of their keys: each user's key, record number,
 * the messages the user has posted and the messages waiting for the user, in all conferences
 * together or, when a conference number is given, in that conference alone.
 * Run it from node 1's directory, the one that holds NODE.DAT and SYSDAT2.DAT. */
#include <kiv/general.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Start-up: the main directory comes from the node's SYSDAT2.DAT, and only then does the toolkit
 * start, because every path in the main directory is built from it. */
static void StartToolkit(void) {
  KivReadSYSDAT2DAT();
  if (memchr(SysDat2Data.Node1sMainDirectory, '\0', sizeof SysDat2Data.Node1sMainDirectory) == NULL) {
    fputs("listusers: the main directory in SYSDAT2.DAT is longer than 80 characters\n", stderr);
    exit(1);
  }
  strcpy(Node1sMainDirectory, SysDat2Data.Node1sMainDirectory);
  KivInitialize();
}

/* The conference argument, from 1 to NumberOfMessageAreas; 0 for all conferences. */
static int ParseConference(int argc, char **argv) {
  if (argc < 2) return 0;
  char *end = NULL;
  errno = 0;
  const long conference = strtol(argv[1], &end, 10);
  if (errno != 0 || *argv[1] == '\0' || *end != '\0' || conference < 1 || conference > NumberOfMessageAreas) {
    fprintf(stderr, "listusers: the board has conferences 1 to %d, not '%s'\n", NumberOfMessageAreas, argv[1]);
    exit(2);
  }
  return (int)conference;
}

/* Waiting messages of the supplemental record now in UsersSupMessages. */
static long Waiting(int conference) {
  if (conference != 0) return UsersSupMessages[conference - 1].WaitingMessages;
  long total = 0;
  for (int c = 0; c < NumberOfMessageAreas; ++c) total += UsersSupMessages[c].WaitingMessages;
  return total;
}

int main(int argc, char **argv) {
  StartToolkit();
  const int conference = ParseConference(argc, argv);

  printf("%d users, %d conferences, %d file areas\n", NumberOfUsers, NumberOfMessageAreas, NumberOfFileAreas);
  if (NumberOfUsers == 0) return 0;
  if (conference != 0) {
    printf("%10s %6s %8s %8s in conference %d\n", "Key", "Record", "Posted", "Waiting", conference);
  } else {
    printf("%10s %6s %8s %8s\n", "Key", "Record", "Posted", "Waiting");
  }
  /* The user index is in memory since start-up: one entry per user, in ascending key order. */
  for (int i = 0; i < NumberOfUsers; ++i) {
    const UserIndexEntry entry = UsersIndex[i];
    KivReadUSERSDAT(entry.UserRecordNumber);
    KivReadUSERSSUP(entry.UserRecordNumber);
    printf("%10lu %6d %8lu %8ld\n", (unsigned long)entry.UserKey, entry.UserRecordNumber,
           (unsigned long)UsersData.MessagesPosted, Waiting(conference));
  }
  return 0;
}
