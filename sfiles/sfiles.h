/* Shared-file access: the file-sharing check, opening with sharing modes and retries, and
 * record reads and writes under byte-range locks. Every file that several nodes of the board
 * use goes through here. */
#ifndef KIV_SFILES_H
#define KIV_SFILES_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sharing modes for fsopen. */
#define KIV_SH_DENYWR 0x20 /* others may open the file for reading only */
#define KIV_SH_DENYNO 0x40 /* others may open the file for reading and for writing */

/* 1 once KivCheckForShareExe has found the file-sharing service, else 0. While it is 0 no
 * operation locks or unlocks anything. */
extern int16_t IsShare;

/* Checks once whether the file-sharing service is installed; stores and returns the answer
 * (1 or 0) in IsShare. */
int16_t KivCheckForShareExe(void);

/* Opens a DOS path as a stream with a standard mode string and a sharing mode. An open that
 * another process's sharing mode refuses (or that fails for any reason but a missing file) is
 * tried up to 60 times, a second apart. Returns null at once, with errno 2, when the file or a
 * directory of its path does not exist, null at once with errno EEXIST when a "wx" mode (create
 * a new file only) finds the file there, and null after the last attempt otherwise.
 * The stream is unbuffered: each transfer goes straight to the file, under its lock. */
FILE *fsopen(const char *path, const char *mode, int16_t shflag);

/* fread and fwrite of count items of size bytes at the stream's position, holding an exclusive
 * lock of exactly those bytes while IsShare is set. The lock is tried up to 60 times, a second
 * apart. Return the number of whole items moved, as fread and fwrite do, or 0 with errno EACCES
 * when another handle kept the lock, buffer, file and position then being untouched.
 * A write is in the file before its lock is released.
 * REQUIRES: a stream from fsopen (or another unbuffered stream). */
uint16_t fsread(void *buffer, uint16_t size, uint16_t count, FILE *stream);
uint16_t fswrite(const void *buffer, uint16_t size, uint16_t count, FILE *stream);

/* Writes `directory`, one backslash unless it already ends in one, and `fileName` into
 * `destination` and returns it. Only the backslash counts as a separator ("D:" gains one).
 * REQUIRES: room for both lengths, one more and the NUL; `destination` may be `directory`. */
char *KivMakePathName(char *destination, const char *directory, const char *fileName);

#ifdef __cplusplus
}
#endif

#endif
