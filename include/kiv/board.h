/* The board handle: a board opened by the path of node 1's directory, every call returning a
 * status, the failure's fixed message and cause asked of the handle. Nothing of the process is
 * used or changed: not the current directory, not the classic face's buffers, handles or error
 * routine, not another board. Any number of boards may be open at once.
 *
 * Files are named by the library's table (<kiv/records.h>) and, for a conference's files, the
 * conference's number: a kiv_where. Records are numbered from 1; a configuration file has record
 * 1 alone. Record n of a file of record size S starts at byte (n - 1) x S. Every transfer holds
 * the lock of exactly its bytes, waiting for another node as the board's options say, and a
 * write is in the file before its lock is released.
 *
 * Threads. A board may be used from several threads at once, and nothing of it is serialised
 * but the open and close of its files: each thread that uses a numbered file of the board has an
 * open file of its own behind it, whose locks exclude the board's other threads as they exclude
 * other nodes. Transfers, changes and waits of different threads run in parallel, whatever
 * records they touch; two of them on the same bytes take turns, as two nodes do. A child forked
 * while a board is open may go on using it: its files become the child's own at their first use
 * there (see the guide), or its calls fail with KIV_IO and errno EBADF.
 *
 * The files. Each thread keeps each numbered file of the board that it has used (MCONF.DAT,
 * USERS.DAT, a conference's files...) open, deny-none, as the nodes keep them: until the thread
 * ends or kiv_board_close, and at most 16 conferences' files per thread, the one used longest
 * ago closed for a 17th. A configuration file (NODE.DAT, SYSDAT1.DAT...) is opened for each call
 * and closed after it, as the nodes open it. A numbered file that does not exist is created
 * empty, as the nodes create it; a configuration file never is. A user who may only read a file
 * reads it through the board; a write of it is then refused (KIV_NO_PERMISSION).
 *
 * Every call leaves nothing held when it returns, whatever it returns. */
#ifndef KIV_BOARD_H
#define KIV_BOARD_H

#include <stddef.h>
#include <stdint.h>

#include <kiv/export.h>
#include <kiv/records.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kiv_board kiv_board;

/* What a call came to. The values are kept for every version of the library's soname. */
typedef enum {
  KIV_OK = 0,
  KIV_HELD = 1,          /* another node kept the record or file (its lock, its sharing mode) past the wait */
  KIV_NOT_FOUND = 2,     /* the board, the file or a directory of its path does not exist; no such key or number */
  KIV_NO_PERMISSION = 3, /* this user may not open the file so, or the file system is read-only */
  KIV_OUT_OF_RANGE = 4,  /* a record that is not in the file, a field outside its record, a conference not of the board */
  KIV_MALFORMED = 5,     /* a file that the board's layout cannot hold: a partial record, a name that is not a
                            regular file, a path too long, more conferences than USERS.SUP holds */
  KIV_IO = 6,            /* the host's transfer or lock failed: a full disk, an I/O error; errno says why */
  KIV_NO_MEMORY = 7,
  KIV_MISUSE = 8         /* a null or closed board, a file not of the table, a buffer of the wrong size */
} kiv_status;

/* How a board waits for another node that holds a record or refuses an open. */
typedef enum {
  KIV_WAIT_SETTING = 0,     /* as the nodes of this machine are set: the fast hand-off when KIV_FAST_HANDOFF=1 */
  KIV_WAIT_CLASSIC = 1,     /* an attempt a second, as DOS nodes wait */
  KIV_WAIT_FAST_HANDOFF = 2 /* woken when the holder lets go, in the order of asking (see the guide) */
} kiv_wait;

/* The options of kiv_board_open. Zero is the default of every member. A later version appends
 * members; it reads only the members that `size` covers. */
typedef struct {
  size_t size;           /* sizeof(kiv_board_options) */
  kiv_wait wait;
  unsigned wait_seconds; /* how long a wait for another node lasts at most: 0 is the nodes' minute */
  unsigned flags;        /* KIV_BOARD_... */
} kiv_board_options;

/* Every file of the board is taken only where its own name is the file: a name that is a symbolic
 * link (or that becomes one while the file is opened) is refused, KIV_MALFORMED with errno ELOOP,
 * and nothing is read or written through it. For a program that runs with more rights than the
 * board's owner (a sysop's tool run by root), who could plant a link to another file. Without it
 * a link to a regular file is that file, as the nodes take it. */
#define KIV_BOARD_NO_LINKS 1u

/* A file of the board: a file of the table, the conference of a conference's file (from 0; 0 for
 * any other file), and for a file in a directory that the caller names (DOORS.TMP) that
 * directory's path, relative to node 1's directory unless absolute; null for any other file. */
typedef struct {
  const kiv_file_info *file;
  long conference;
  const char *directory;
} kiv_where;

/* Opens the board whose node 1 directory is `node_directory` (a host path, or a DOS path with a
 * drive letter; a relative one is taken from the current directory now, and the board keeps
 * where it led): reads SYSDAT2.DAT there for the main directory (a relative one is taken from
 * node 1's directory), and counts MCONF.DAT and FAREA.DAT for USERS.SUP's record (each created
 * empty when missing, as the nodes create them). `options` may be null: the defaults. On success
 * *board is the board; on failure it is null, and kiv_board_message(NULL) and the others tell
 * this thread why. */
KIV_EXPORT kiv_status kiv_board_open(const char *node_directory, const kiv_board_options *options,
                                     kiv_board **board);

/* Closes the board's files and frees it. Null is ignored. REQUIRES: no call on the board is
 * running or follows. */
KIV_EXPORT void kiv_board_close(kiv_board *board);

/* The last failure of this thread's calls on the board (null: of this thread's last failed
 * kiv_board_open): its fixed message, the description's own ("Unable to open: USERS.DAT",
 * "Disk read error: Conference PTR file"), the host path of its file ("" when none), and its
 * errno (0 when the host gave none: a file that ended short). "" and 0 when the last call of this
 * thread on the board succeeded. The texts stay valid until this thread's next call on it. */
KIV_EXPORT const char *kiv_board_message(const kiv_board *board);
KIV_EXPORT const char *kiv_board_path(const kiv_board *board);
KIV_EXPORT int kiv_board_errno(const kiv_board *board);

/* A status in words: "done", "held past the wait"... */
KIV_EXPORT const char *kiv_status_text(kiv_status status);

/* The board's main directory, as SYSDAT2.DAT names it. */
KIV_EXPORT const char *kiv_board_main_directory(const kiv_board *board);

/* The host path of the file that `where` names on the board, as the board opens it (its letter
 * case found as the nodes find it), written into `path` with its NUL when `size` holds them. The
 * path's length, as snprintf gives it; 0 for a null board or a `where` that names no file. */
KIV_EXPORT size_t kiv_board_file_path(const kiv_board *board, const kiv_where *where, char *path, size_t size);

/* Bytes of one record of the file on this board (USERS.SUP's as its conferences and file areas
 * were counted at the open); 0 for a file of text or not of the table. */
KIV_EXPORT size_t kiv_board_record_size(const kiv_board *board, const kiv_file_info *file);

/* The whole records of the file in *count; a partial last record is not counted, nor records
 * past 32,767 (record numbers are 16-bit). */
KIV_EXPORT kiv_status kiv_record_count(kiv_board *board, const kiv_where *where, long *count);

/* Record n into `record`, or from it. `size` must be the file's record size on the board. A read
 * of a record that the file does not hold is KIV_OUT_OF_RANGE (a partial one, KIV_MALFORMED; the
 * buffer then holds the bytes that the file held of it, and is as it was beyond them); a write of
 * record count + 1 adds it at the end. */
KIV_EXPORT kiv_status kiv_record_read(kiv_board *board, const kiv_where *where, long n, void *record, size_t size);
KIV_EXPORT kiv_status kiv_record_write(kiv_board *board, const kiv_where *where, long n, const void *record,
                                       size_t size);

/* Records first to first + count - 1 in one locked transfer: one lock of all their bytes, one
 * transfer, one unlock. `size` is count times the record size. A read that reaches past the end
 * of the file is KIV_OUT_OF_RANGE (a partial last record, KIV_MALFORMED), as for one record: the
 * buffer then holds what the file held of those bytes, and is as it was beyond them. */
KIV_EXPORT kiv_status kiv_records_read(kiv_board *board, const kiv_where *where, long first, long count,
                                       void *records, size_t size);
KIV_EXPORT kiv_status kiv_records_write(kiv_board *board, const kiv_where *where, long first, long count,
                                        const void *records, size_t size);

/* Changes one field of record n without undoing another node's change: reads the record, puts
 * the `length` bytes at `value` at byte `offset` of it and writes it back, holding the lock of
 * the whole record from before the read until the write is in the file. `previous`, unless null,
 * receives the bytes that the field held. KIV_OUT_OF_RANGE, before anything is opened, when the
 * field does not lie within the record. */
KIV_EXPORT kiv_status kiv_record_change(kiv_board *board, const kiv_where *where, long n, size_t offset,
                                        size_t length, const void *value, void *previous);

/* The record number in USERS.DAT and USERS.SUP of the user with `key`: searched in USERS.IDX,
 * then, when SYSDAT1.DAT enables aliases, in ALIAS.IDX, each under one lock of the whole index
 * while it is searched. KIV_NOT_FOUND when neither holds it. */
KIV_EXPORT kiv_status kiv_user_find(kiv_board *board, uint32_t key, long *record);

/* In the index file of the conference, under one lock of the whole file: the record whose
 * MessageNumber is `number` (kiv_message_find), or the first whose MessageNumber is at least
 * `number` (kiv_message_next); KIV_NOT_FOUND when there is none. */
KIV_EXPORT kiv_status kiv_message_find(kiv_board *board, long conference, int32_t number, long *record);
KIV_EXPORT kiv_status kiv_message_next(kiv_board *board, long conference, int32_t number, long *record);

/* The message counters, as the classic face counts them (each record changed under one lock of
 * its bytes): one more message posted by `sender` in USERS.DAT and one more waiting for
 * `recipient` in the conference in USERS.SUP; `change` added to the user's waiting messages.
 * A key that no index holds is skipped; a conference not of the board is KIV_OUT_OF_RANGE. A
 * failure of kiv_messages_counted may come after the sender's change, which then stands. */
KIV_EXPORT kiv_status kiv_messages_counted(kiv_board *board, uint32_t sender, uint32_t recipient, long conference);
/* The two changes of kiv_messages_counted one at a time, for a caller that makes each again after
 * KIV_HELD: one more message posted by `user` (USERS.DAT), and kiv_waiting_adjust's. Each changes
 * one record, or nothing when it fails. */
KIV_EXPORT kiv_status kiv_message_posted(kiv_board *board, uint32_t user);
KIV_EXPORT kiv_status kiv_waiting_adjust(kiv_board *board, uint32_t user, long conference, int change);

/* Copies the file `source` to `target` (paths relative to node 1's directory unless absolute) as
 * KivCopyFile copies, and says what came of it. */
KIV_EXPORT kiv_status kiv_file_copy(kiv_board *board, const char *source, const char *target);

#ifdef __cplusplus
}
#endif

#endif
