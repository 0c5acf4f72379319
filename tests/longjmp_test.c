/* A C program whose error routine leaves by longjmp, as a C program that must have its errors
 * back does. The toolkit releases what a failing call held before it calls the routine, so the
 * jump skips nothing: no descriptor, lock or heap block is left behind (counted from /proc), and
 * the program goes on using the toolkit, start-up included. A leak grows with every run: the
 * second run of a case leaves every descriptor and lock as it found them, and a thousand more
 * leave the heap no larger than it settled (HeapGrowthOverRuns, resources.c). Exit status 0 when
 * every case holds. */
#define _GNU_SOURCE
#include <kiv/general.h>

#include <setjmp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kiv/sfiles.h>

#include "resources.h"

static jmp_buf back;
static char lastMessage[128];
static int failures;

static void JumpBack(const char *message, ...) {
  snprintf(lastMessage, sizeof lastMessage, "%s", message);
  longjmp(back, 1);
}

/* A wait that the program ends, as a user who no longer wants it may. */
static void JumpOutOfTheWait(unsigned milliseconds) {
  (void)milliseconds;
  longjmp(back, 1);
}

static void Fail(const char *what, const char *how) {
  fprintf(stderr, "longjmp_test: %s: %s\n", what, how);
  ++failures;
}

static void WriteBytes(const char *path, size_t size, char value) {
  FILE *file = fopen(path, "wb");
  for (size_t i = 0; i < size; ++i) fputc(value, file);
  fclose(file);
}

struct Call {
  void (*call)(void);
};

/* One run of the call, left through the error routine. */
static void RunCall(const void *context) {
  lastMessage[0] = '\0';
  if (setjmp(back) == 0) ((const struct Call *)context)->call();
}

/* Runs `call` twice, expecting `message` each time, and the second run to leave held what it
 * found; then many more, which must not grow the heap. */
static void ExpectFatal(const char *what, void (*call)(void), const char *message) {
  const struct Call context = {call};
  for (int run = 0; run < 2; ++run) {
    const Resources before = HeldResources();
    RunCall(&context);
    const Resources after = HeldResources();
    if (strcmp(lastMessage, message) != 0) Fail(what, lastMessage);
    if (run == 1 && after.descriptors != before.descriptors) Fail(what, "a descriptor more");
    if (run == 1 && after.locks != before.locks) Fail(what, "a lock more");
  }
  if (HeapGrowthOverRuns(RunCall, &context) != 0) Fail(what, "heap left");
}

static void ChangeLevel(void) {
  const int16_t level = 50;
  KivChangeNODEDAT(offsetof(NODEDATA, NodeSecurityLevel), sizeof level, &level, NULL);
}

static void ReadFirstUser(void) { KivReadUSERSDAT(1); }

int main(void) {
  char root[] = "/tmp/kiv-longjmp-XXXXXX", path[256];
  if (mkdtemp(root) == NULL) return 2;
  snprintf(path, sizeof path, "%s/BOARD", root);
  mkdir(path, 0755);
  if (strlen(path) >= sizeof Node1sMainDirectory) return 2;
  strcpy(Node1sMainDirectory, path);
  snprintf(path, sizeof path, "%s/BOARD/MWORK", root);
  mkdir(path, 0755);
  snprintf(path, sizeof path, "%s/BOARD/SYSDAT1.DAT", root);
  WriteBytes(path, 256, '\0');
  snprintf(path, sizeof path, "%s/BOARD/MWORK/USERS.DAT", root);
  WriteBytes(path, 256, 'u');  /* one user, and no USERS.IDX */
  snprintf(path, sizeof path, "%s/NODE1", root);
  mkdir(path, 0755);
  if (chdir(path) != 0) return 2;
  KivErrorRoutine = JumpBack;

  ExpectFatal("start-up", KivInitialize, "Disk read error: USERS.IDX");
  ExpectFatal("a missing NODE.DAT", KivReadNODEDAT, "Unable to open: NODE.DAT");
  WriteBytes("NODE.DAT", 100, 'n');
  ExpectFatal("a field change of a short NODE.DAT", ChangeLevel, "Disk read error: NODE.DAT");

  /* Usable again: start-up on a board without users, a numbered read that fails, a change. */
  snprintf(path, sizeof path, "%s/BOARD/MWORK/USERS.DAT", root);
  remove(path);
  if (setjmp(back) == 0) {
    KivInitialize();
  } else {
    Fail("start-up again", lastMessage);
  }
  ExpectFatal("a user beyond the last", ReadFirstUser, "Disk read error: USERS.DAT");
  WriteBytes("NODE.DAT", 256, 'n');
  /* A wait left by a longjmp out of KivWaitRoutine leaves the toolkit to this thread still. */
  FILE *holder = fsopen("NODE.DAT", "r+b", KIV_SH_DENYNO);
  void (*sleep)(unsigned) = KivWaitRoutine;
  if (holder == NULL || fslock(holder, 0, 256) != 0) return 2;
  KivWaitRoutine = JumpOutOfTheWait;
  if (setjmp(back) == 0) {
    KivReadNODEDAT();
    Fail("a wait left by a longjmp", "not left");
  }
  KivWaitRoutine = sleep;
  fclose(holder);
  if (setjmp(back) == 0) {
    ChangeLevel();
    KivReadNODEDAT();
    if (NodeData.NodeSecurityLevel != 50) Fail("the change after the errors", "level not stored");
  } else {
    Fail("the change after the errors", lastMessage);
  }

  snprintf(path, sizeof path, "rm -rf '%s'", root);
  if (system(path) != 0) Fail("clean-up", root);
  return failures == 0 ? 0 : 1;
}
