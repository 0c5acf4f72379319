/*
 * The sharing-mode protocol of host.cpp (PlaceMarks, MarkAndCheckSharing) as _fsopen of the
 * Linux host runs it (linux_files.cpp, linux_locks.cpp), for three nodes that open one file.
 *
 * Each node opens the file again and again through fsopen, each time in a mode chosen anew:
 * an access (read, write, read-write) and a denial (none, write, read, all). A write-only open
 * comes in two forms: OpenDescriptor gets a read-write descriptor, whose marks are shared
 * locks on the mark bytes, or, where the file may not be read, a write-only one, whose marks are
 * exclusive locks, each in a slot of its own below the mark bytes (host.h). A handle's slot is
 * one that no other handle holds: there are more slots than nodes, so a slot that another
 * write-only handle holds only sends TryMark on to the next, and the model gives each handle a
 * slot of its own in every mark's slots at once.
 * Every fcntl call on the marks is one atomic step, as the kernel makes it; between any two
 * steps the other nodes may run, so every interleaving is explored.
 *
 * Left out: which offset range holds the marks (every node of one file system falls back to the
 * same one), file systems without locks (no marks at all there), and record locks, which never
 * reach the mark bytes. A node's process may be killed at any step; its descriptor closes then.
 *
 * Checked by tools/check-sharing-model:
 *
 * Exclusion: two handles whose modes conflict are never open at the same time. The assertion
 *   stands where a handle becomes open, the only step that can make such a pair.
 *
 * No refusal without a cause: an open is refused only when, during it, another handle whose
 *   mode conflicts with its own held marks (was being opened or was open), whatever access
 *   either descriptor has. Hence an open made while the other nodes have their handles closed,
 *   and during which none of them starts an open, succeeds, and deny-none beside deny-none
 *   always does.
 *
 * Progress (ltl settles, under weak fairness): once the other two nodes have closed their
 *   handles for good, a node whose fsopen is under way (retrying, as fsopen does) stops
 *   waiting: its open succeeds, unless its own process is killed first.
 *
 * With -DTEST_BEFORE_MARK the opens test before they mark, the order that the code must never
 * have; the check then has to find two conflicting handles open together.
 *
 * With -DWINDOWS_NODES=n the first n nodes run it over the primitives of win32_sharing.cpp (TryMark and
 * HeldElsewhere there) on the same mark bytes, as under wine, where a Windows lock is checked by the Windows
 * rules against other Windows handles and is an fcntl lock towards Linux processes. A mark whose
 * opposite the handle holds too is placed exclusive; a read-only handle's exclusive lock is a
 * shared fcntl lock. The test of an opposing mark is an exclusive lock of it through a prober
 * with write access, given back at the next step, and then one of all its slots, the same way;
 * a Windows node never places marks in slots (its handles all take shared locks). Left out there: the system's own share modes
 * (they only refuse more), the second handle of a reader that denies writing (it marks the same
 * bytes while the first still holds them), and readers that deny reading, which have no prober
 * and see the nodes of other hosts only when they open after them (the guide says so). Only
 * exclusion is checked: a probe refuses, for its one step, opens that do not clash.
 */

#define HANDLES 3
#define MARKS 4

#ifndef WINDOWS_NODES
#define WINDOWS_NODES 0
#endif
#define WINDOWS(h) ((h) < WINDOWS_NODES)

/* The mark bytes, in the order of enum Mark; the opposing mark of m is m ^ 2. SLOTS(m) names
   all the slots of mark m at once, as the range that a Windows prober locks. */
#define READ_MARK 0
#define WRITE_MARK 1
#define DENY_READ_MARK 2
#define DENY_WRITE_MARK 3
#define OPPOSING(m) ((m) ^ 2)
#define SLOTS(m) ((m) + MARKS)

/* What a handle holds on a mark byte. */
#define NONE 0
#define SHARED 1     /* F_RDLCK */
#define EXCLUSIVE 2  /* F_WRLCK */

mtype = { closed, opening, open };
mtype state[HANDLES] = closed;

/* own[h * MARKS + m]: the mode of handle h has mark m; readable[h]: it marks with shared locks. */
bool own[HANDLES * MARKS];
bool readable[HANDLES];

typedef MarkByte { byte by[HANDLES] };
MarkByte held[MARKS];  /* held[m].by[h]: the lock of handle h on mark byte m, as fcntl sees it */
MarkByte heldWin[MARKS];  /* the same lock as the Windows rules see it, for a Windows node */
MarkByte slot[MARKS];     /* slot[m].by[h]: the exclusive lock of handle h on a slot of mark m */
#define NO_PROBE 255
byte probing[HANDLES] = NO_PROBE;  /* the mark byte, or SLOTS(m), that a Windows node's prober holds */

bool retrying[HANDLES];  /* the node's fsopen is under way: it tries until its open succeeds */
bool finished[HANDLES];  /* the node has closed its handle for good */
bool clashed[HANDLES];   /* during the open under way, a clashing handle held marks */

#define OWN(h, m) own[(h) * MARKS + (m)]
#define CONFLICT(i, j) \
  ((OWN(i, READ_MARK) && OWN(j, DENY_READ_MARK)) || (OWN(i, WRITE_MARK) && OWN(j, DENY_WRITE_MARK)) || \
   (OWN(j, READ_MARK) && OWN(i, DENY_READ_MARK)) || (OWN(j, WRITE_MARK) && OWN(i, DENY_WRITE_MARK)))
#define CLASH(i, j) CONFLICT(i, j)

/* A handle other than h holds at least `kind` on mark byte m, or probes it. */
#define HELD_BY_ANOTHER(h, m, kind) \
  ((h != 0 && (held[m].by[0] >= kind || probing[0] == m)) || (h != 1 && (held[m].by[1] >= kind || probing[1] == m)) || \
   (h != 2 && (held[m].by[2] >= kind || probing[2] == m)))
/* A handle other than h holds a slot of mark m, or probes them all. */
#define SLOT_HELD_BY_ANOTHER(h, m) \
  ((h != 0 && (slot[m].by[0] != NONE || probing[0] == SLOTS(m))) || \
   (h != 1 && (slot[m].by[1] != NONE || probing[1] == SLOTS(m))) || \
   (h != 2 && (slot[m].by[2] != NONE || probing[2] == SLOTS(m))))
/* A prober other than h holds all the slots of mark m. */
#define SLOTS_PROBED(h, m) ((h != 0 && probing[0] == SLOTS(m)) || (h != 1 && probing[1] == SLOTS(m)) || \
                            (h != 2 && probing[2] == SLOTS(m)))

/* The lock or probe of node j on mark byte m refuses a lock of handle h that is `win` by the
   Windows rules and `unix` for fcntl: between two Windows nodes the Windows rules decide, else
   fcntl does. */
#define BOTH_WINDOWS(j, h) (WINDOWS(j) && WINDOWS(h))
#define MEETS(lock, kind) (lock != NONE && (kind == EXCLUSIVE || lock == EXCLUSIVE))
#define REFUSES(j, h, m, win, unix) \
  (j != h && (probing[j] == m || (BOTH_WINDOWS(j, h) && MEETS(heldWin[m].by[j], win)) || \
              (!BOTH_WINDOWS(j, h) && MEETS(held[m].by[j], unix))))
#define REFUSED(h, m, win, unix) \
  (REFUSES(0, h, m, win, unix) || REFUSES(1, h, m, win, unix) || REFUSES(2, h, m, win, unix))

/* The mode of a node's next fsopen: ParseMode and DecodeSharing, and whether OpenDescriptor
   gets a descriptor that can read. */
inline ChooseMode(h) {
  if
  :: OWN(h, READ_MARK) = true;  OWN(h, WRITE_MARK) = false; readable[h] = true   /* "rb" */
  :: OWN(h, READ_MARK) = false; OWN(h, WRITE_MARK) = true;  readable[h] = true   /* "wb" */
  :: OWN(h, READ_MARK) = false; OWN(h, WRITE_MARK) = true;  readable[h] = false  /* "wb", O_WRONLY */
  :: OWN(h, READ_MARK) = true;  OWN(h, WRITE_MARK) = true;  readable[h] = true   /* "r+b" */
  fi;
  if
  :: OWN(h, DENY_READ_MARK) = false; OWN(h, DENY_WRITE_MARK) = false  /* SH_DENYNO */
  :: OWN(h, DENY_READ_MARK) = false; OWN(h, DENY_WRITE_MARK) = true   /* SH_DENYWR */
  :: OWN(h, DENY_READ_MARK) = true;  OWN(h, DENY_WRITE_MARK) = false  /* SH_DENYRD */
  :: OWN(h, DENY_READ_MARK) = true;  OWN(h, DENY_WRITE_MARK) = true   /* SH_DENYRW */
  fi;
  if
  :: WINDOWS(h) && !OWN(h, WRITE_MARK) && OWN(h, DENY_READ_MARK) -> OWN(h, DENY_READ_MARK) = false  /* left out */
  :: else
  fi
}

/* A node that has closed its stream has no mode until its next fsopen. */
inline ForgetMode(h) {
  OWN(h, 0) = false; OWN(h, 1) = false; OWN(h, 2) = false; OWN(h, 3) = false; readable[h] = false
}

/* Handle h, being opened, meets handle j, which holds marks: either may be refused for it. */
inline Meet(h, j) {
  if
  :: j != h && state[j] != closed && CLASH(h, j) ->
     clashed[h] = true;
     if :: state[j] == opening -> clashed[j] = true :: else fi
  :: else
  fi
}

/* The steps of MarkAndCheckSharing, one fcntl call each: steps 0 to 3 place the handle's own
   marks (PlaceMarks, one TryMark each), 4 to 11 test the opposing ones (HeldElsewhere), two
   steps for each mark: its byte, then its slots. A step for a mark that the mode lacks is no
   call. With -DTEST_BEFORE_MARK the tests come first (steps 0 to 7), the placing after. */
#define STEPS (3 * MARKS)
#ifdef TEST_BEFORE_MARK
#define PLACES(step) ((step) >= 2 * MARKS)
#define FIRST_TEST 0
#define FIRST_PLACE (2 * MARKS)
#else
#define PLACES(step) ((step) < MARKS)
#define FIRST_TEST MARKS
#define FIRST_PLACE 0
#endif
/* The handle's own mark that the step places, or whose opposite it tests. */
#define MARK_OF(step) (PLACES(step) * ((step) - FIRST_PLACE) + !PLACES(step) * (((step) - FIRST_TEST) / 2))
#define TESTS_SLOTS(step) (!PLACES(step) && ((step) - FIRST_TEST) % 2 == 1)

/* A Windows node does not test the byte of the opposite of a mark that it holds exclusive. */
#define NO_CALL(h, step) \
  (!OWN(h, MARK_OF(step)) || \
   (WINDOWS(h) && !PLACES(step) && !TESTS_SLOTS(step) && OWN(h, OPPOSING(MARK_OF(step)))))

inline SkipStepsWithoutCall(h, step) {
  do
  :: step < STEPS && NO_CALL(h, step) -> step++
  :: else -> break
  od;
  skip
}

/* TryMark of one of the handle's marks: shared on its byte where the descriptor can read,
   else exclusive in a slot of its own; a lock that another handle's lock refuses (on the byte,
   or a prober's over every slot) fails the open with EACCES. */
inline PlaceMark(h, m, refused) {
  if
  :: readable[h] && !HELD_BY_ANOTHER(h, m, EXCLUSIVE) -> held[m].by[h] = SHARED
  :: !readable[h] && !SLOTS_PROBED(h, m) -> slot[m].by[h] = EXCLUSIVE
  :: else -> refused = true
  fi
}

/* HeldElsewhere: the F_OFD_GETLK probe for a write lock reports any lock of another handle on
   the opposing mark byte, or in its slots. */
inline TestOpposingMark(h, m, slots, refused) {
  if
  :: !slots && HELD_BY_ANOTHER(h, OPPOSING(m), SHARED) -> refused = true
  :: slots && SLOT_HELD_BY_ANOTHER(h, OPPOSING(m)) -> refused = true
  :: else
  fi
}

/* The Windows host's TryMark: LockFileEx of one of the handle's marks. */
#define WIN_KIND(h, m) (OWN(h, OPPOSING(m)) -> EXCLUSIVE : SHARED)
#define UNIX_KIND(h, m) ((WIN_KIND(h, m) == EXCLUSIVE && OWN(h, WRITE_MARK)) -> EXCLUSIVE : SHARED)
inline PlaceWindowsMark(h, m, refused) {
  if
  :: !REFUSED(h, m, WIN_KIND(h, m), UNIX_KIND(h, m)) ->
     heldWin[m].by[h] = WIN_KIND(h, m); held[m].by[h] = UNIX_KIND(h, m)
  :: else -> refused = true
  fi
}

/* The Windows host's HeldElsewhere: the prober's exclusive lock of the opposing mark, or of all
   its slots. */
inline StartProbe(h, m, slots, refused) {
  if
  :: !slots && REFUSED(h, OPPOSING(m), EXCLUSIVE, EXCLUSIVE) -> refused = true
  :: !slots && !REFUSED(h, OPPOSING(m), EXCLUSIVE, EXCLUSIVE) -> probing[h] = OPPOSING(m)
  :: slots && SLOT_HELD_BY_ANOTHER(h, OPPOSING(m)) -> refused = true
  :: slots && !SLOT_HELD_BY_ANOTHER(h, OPPOSING(m)) -> probing[h] = SLOTS(OPPOSING(m))
  fi
}

inline NextCall(h, step, refused) {
  if
  :: !WINDOWS(h) && PLACES(step) -> PlaceMark(h, MARK_OF(step), refused); step++
  :: !WINDOWS(h) && !PLACES(step) -> TestOpposingMark(h, MARK_OF(step), TESTS_SLOTS(step), refused); step++
  :: WINDOWS(h) && PLACES(step) -> PlaceWindowsMark(h, MARK_OF(step), refused); step++
  :: WINDOWS(h) && !PLACES(step) && probing[h] == NO_PROBE -> StartProbe(h, MARK_OF(step), TESTS_SLOTS(step), refused)
  :: WINDOWS(h) && !PLACES(step) && probing[h] != NO_PROBE -> probing[h] = NO_PROBE; step++  /* given back */
  fi;
  SkipStepsWithoutCall(h, step)
}

/* _fsopen: open() in OpenDescriptor, and with it the first call of MarkAndCheckSharing (to the
   other handles, a descriptor without marks is no different from none). */
inline StartOpen(h, step, refused) {
  state[h] = opening;
  Meet(h, 0); Meet(h, 1); Meet(h, 2);
  SkipStepsWithoutCall(h, step);
  NextCall(h, step, refused)
}

/* close() of the descriptor, or the end of its process: every mark goes with it. */
inline CloseHandle(h) {
  held[0].by[h] = NONE; held[1].by[h] = NONE; held[2].by[h] = NONE; held[3].by[h] = NONE;
  heldWin[0].by[h] = NONE; heldWin[1].by[h] = NONE; heldWin[2].by[h] = NONE; heldWin[3].by[h] = NONE;
  slot[0].by[h] = NONE; slot[1].by[h] = NONE; slot[2].by[h] = NONE; slot[3].by[h] = NONE;
  probing[h] = NO_PROBE;
  state[h] = closed
}

#define OPEN_CONFLICTS(h, k) (k != h && state[k] == open && CONFLICT(h, k))

/* A node: fsopen after fsopen, each until its open succeeds, and an fclose after each. */
proctype Node(byte me) {
  byte step;  /* the next call of MarkAndCheckSharing */
  bool refused;
  do
  :: atomic {
       state[me] == closed && !retrying[me] ->
       retrying[me] = true; ChooseMode(me);
       d_step { StartOpen(me, step, refused) }
     }
  :: d_step { state[me] == opening && !refused && step < STEPS -> NextCall(me, step, refused) }
  :: d_step {
       state[me] == opening && refused ->
       /* _fsopen's failure path closes the descriptor; fsopen sleeps and tries again. */
       assert(clashed[me] || WINDOWS_NODES > 0);
       CloseHandle(me); clashed[me] = false; refused = false; step = 0
     }
  :: d_step { state[me] == closed && retrying[me] -> StartOpen(me, step, refused) }
  :: d_step {
       state[me] == opening && !refused && step == STEPS ->
       /* MarkAndCheckSharing found no opposing mark: the stream is open. */
       assert(!OPEN_CONFLICTS(me, 0) && !OPEN_CONFLICTS(me, 1) && !OPEN_CONFLICTS(me, 2));
       state[me] = open; retrying[me] = false; clashed[me] = false; step = 0
     }
  :: d_step { state[me] == open -> CloseHandle(me); ForgetMode(me) }  /* fclose, or a killed process */
  :: d_step {
       retrying[me] ->
       /* The node's process is killed during its fsopen: a descriptor closes with it. */
       CloseHandle(me); ForgetMode(me); retrying[me] = false; clashed[me] = false; refused = false; step = 0
     }
  :: state[me] == closed && !retrying[me] -> finished[me] = true; break
  od
}

init {
  atomic { run Node(0); run Node(1); run Node(2) }
}

/* The nodes are alike, so node 0 stands for each of them. */
ltl settles { [] ((retrying[0] && finished[1] && finished[2]) -> <> !retrying[0]) }
