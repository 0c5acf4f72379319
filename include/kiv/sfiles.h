/* Shared-file access: the file-sharing check, opening with sharing modes and retries, record
 * reads and writes under byte-range locks, stream operations under whole-file locks and a
 * buffered text reader. Every file that several nodes of the board
 * use goes through here. */
#ifndef KIV_SFILES_H
#define KIV_SFILES_H

#include <stdint.h>
#include <stdio.h>

#include <kiv/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sharing modes for fsopen. */
#define KIV_SH_DENYWR 0x20 /* others may open the file for reading only */
#define KIV_SH_DENYNO 0x40 /* others may open the file for reading and for writing */

/* 1 once KivCheckForShareExe has found the file-sharing service, else 0. While it is 0 no
 * operation locks or unlocks anything. */
KIV_EXPORT extern int16_t IsShare;

/* The sleep after each refused attempt of a wait for another node: fsopen's, and the lock's of
 * every transfer and of fslock, and so every wait of the toolkit. It is called with the
 * milliseconds to sleep and sleeps them; at first it points to the host's own sleep. A program
 * may point it at a routine of its own that sleeps as long, for instance to end a wait that its
 * user no longer wants by an exception or a longjmp: no lock of the wait is held during a sleep.
 * With KIV_FAST_HANDOFF=1 a refused lock waits in the host's queue instead, without sleeps,
 * while this pointer is the host's own; a routine of the program's own keeps the sleeps. */
KIV_EXPORT extern void (*KivWaitRoutine)(unsigned milliseconds);

/* Checks once whether the file-sharing service is installed; stores and returns the answer
 * (1 or 0) in IsShare. */
KIV_EXPORT int16_t KivCheckForShareExe(void);

/* Opens a DOS path as a stream with a standard mode string and a sharing mode. Only another
 * node is waited for: an open that another process's sharing mode refuses (or a lease that it
 * holds on the file) is tried up to 60 times, a second apart, and gives null with errno EACCES
 * (EAGAIN) after the last. Any other failure gives
 * null at once, with its own errno: 2 when the file or a directory of its path does not exist,
 * EPERM when this user may not open it so, EROFS on a read-only file system, ENAMETOOLONG for a
 * name too long for the host, EEXIST when a "wx" mode (create a new file only) finds the file
 * there, EISDIR (a directory), ENXIO (a FIFO, a socket, a device) or ELOOP (links that lead round
 * in a circle) when the name is not a regular file, which is then neither created, emptied nor
 * waited for. A link to a regular file is that file. The stream is unbuffered: each
 * transfer goes straight to the file, under its lock. Its descriptor is never 0, 1 or 2, and a
 * child that the program forks gets an open file of its own behind it at its first use there
 * (see the guide). */
KIV_EXPORT FILE *fsopen(const char *path, const char *mode, int16_t shflag);

/* fread and fwrite of count items of size bytes at the stream's position, holding an exclusive
 * lock of exactly those bytes while IsShare is set. The lock is tried up to 60 times, a second
 * apart. Return the number of whole items moved, as fread and fwrite do, or 0 with errno EACCES
 * when another handle kept the lock, buffer, file and position then being untouched.
 * A write is in the file before its lock is released.
 * REQUIRES: a stream from fsopen (or another unbuffered stream). */
KIV_EXPORT uint16_t fsread(void *buffer, uint16_t size, uint16_t count, FILE *stream);
KIV_EXPORT uint16_t fswrite(const void *buffer, uint16_t size, uint16_t count, FILE *stream);

/* fseek for a stream of this layer, returning what fseek returns. In a child that the program
 * forked, a stream opened before the fork becomes the child's own at its first call of this layer,
 * and the C library's fseek on it before that would move the position of the file that the child
 * still shares with its parent: fsseek makes it the child's own first, and gives -1 with errno
 * EBADF where the child can have no file of its own (see the guide). */
KIV_EXPORT int fsseek(FILE *stream, long offset, int whence);

/* A lock held across several transfers, for a read, change and write of one record that no other
 * node's transfer may fall between. fslock takes an exclusive lock of `length` bytes at `offset`
 * (a byte offset of 32 bits, as DOS gives them: every record of the board lies far below 2 GiB)
 * while IsShare is set, tried as fsread tries it: 0 when held (or when IsShare is 0 or `length`
 * is 0), -1 with errno EACCES when another handle kept it, -1 at once with another errno when it
 * can never be had. fsunlock releases exactly what fslock took. fsreadlocked and fswritelocked
 * are fsread and fswrite inside such a lock: they neither lock nor unlock (an unlock of theirs
 * would release the held lock too, which belongs to the handle), and a write is in the file when
 * fswritelocked returns. */
KIV_EXPORT int16_t fslock(FILE *stream, int32_t offset, uint32_t length);
KIV_EXPORT void fsunlock(FILE *stream, int32_t offset, uint32_t length);
KIV_EXPORT uint16_t fsreadlocked(void *buffer, uint16_t size, uint16_t count, FILE *stream);
KIV_EXPORT uint16_t fswritelocked(const void *buffer, uint16_t size, uint16_t count, FILE *stream);

/* Sets the length of the file open on the stream to `length` bytes, cutting it or extending it
 * with zero bytes, as DOS's chsize does; the stream's position stays where it was. Returns 0, or
 * -1 with errno. Takes no lock: a caller that cuts a file other nodes use holds it deny-write.
 * REQUIRES: a stream opened for writing, holding no unwritten bytes (as none of fsopen's does). */
KIV_EXPORT int16_t fschsize(FILE *stream, int32_t length);

/* Writes `directory`, one backslash unless it already ends in one, and `fileName` into
 * `destination` and returns it. Only the backslash counts as a separator ("D:" gains one).
 * REQUIRES: room for both lengths, one more and the NUL; `destination` may be `directory`. */
KIV_EXPORT char *KivMakePathName(char *destination, const char *directory, const char *fileName);

/* Character, line, string and formatted access under a lock of the whole file: from byte 0 to
 * the length that the file has when the call starts (an empty file is not locked), taken while
 * IsShare is set and tried up to 60 times, a second apart. Each wraps the standard function
 * named beside it and returns what it returns; when another handle kept the lock, each returns
 * that function's end-of-file or error value, with errno EACCES, the stream and the file then
 * being untouched. The writing ones flush the stream, so that their bytes are in the file before
 * the lock is released. REQUIRES for the reading ones: a stream from fsopen (or another
 * unbuffered stream), so that what they read under the lock is what the file holds. */
KIV_EXPORT int16_t fsgetc(FILE *stream);                        /* fgetc: 0 to 255, or -1 */
KIV_EXPORT int16_t fsputc(int16_t c, FILE *stream);             /* fputc: the character, or -1 */
KIV_EXPORT char *fsgets(char *buffer, int16_t n, FILE *stream); /* fgets: the buffer, or null */
KIV_EXPORT int fsputs(const char *string, FILE *stream);        /* fputs: not negative, or -1 */
/* vfprintf: the number of bytes written, or -1. */
KIV_EXPORT int fsprintf(FILE *stream, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Reads a NUL-terminated string of at most max characters into buffer (max + 1 bytes), under
 * one lock of the whole file: it stops after a NUL read from the stream (which stays consumed),
 * at end of file, or after max characters, reading nothing beyond. Returns a pointer to the
 * terminating NUL stored in buffer; when another handle kept the lock, buffer itself, holding an
 * empty string. */
KIV_EXPORT char *fsgetstring(char *buffer, uint16_t max, FILE *stream);

/* A text reader over a file that other nodes may be writing: the file is read in chunks of at
 * most 30,720 bytes into a 32,000-byte buffer, each chunk under a lock of its bytes (as fsread),
 * and handed out with CR LF (and any run of CRs before an LF) as LF, and a Ctrl-Z byte as the
 * end of the file. Bytes appended after bopen are not read. At most 20 readers are open at once.
 * A reader is used by one thread at a time; other threads may use other readers meanwhile.
 * The fields are the reader's own, to be read at most; a run of CRs that it is still handing out
 * one by one already lies behind NextChar.
 *
 * The layout is part of the library's binary interface, as a FILE's buffer pointers are of the C
 * library's: the bgetc of a program compiled against this header reads and moves NextChar,
 * BytesLeft and PlainEnd itself. Every library of this major version keeps these seven fields
 * where they are, and adds a field only after PlainEnd (a BFILE is made by bopen alone). */
typedef struct {
  FILE *Stream;            /* opened "rb", deny-none */
  unsigned char *Buffer;   /* 32,000 bytes */
  unsigned char *NextChar; /* the next byte not yet handed out */
  int16_t BytesLeft;       /* bytes from NextChar on not yet handed out */
  int32_t BytesRead;       /* bytes moved from the file since bopen; a Ctrl-Z makes it FileLength */
  int32_t FileLength;      /* the file's length at bopen */
  /* The bytes from NextChar up to PlainEnd are handed out as they stand: none of them is a CR, an
   * LF or a Ctrl-Z, and no CRs are pending before them. At or past it (at once after bopen),
   * bgetc asks the library. */
  const unsigned char *PlainEnd;
} BFILE;

/* Opens a reader on a DOS path; null when 20 readers are open, memory is short, the file cannot
 * be opened (as fsopen: at once when it does not exist) or its length cannot be taken. */
KIV_EXPORT BFILE *bopen(const char *name);
/* Closes a reader from bopen and frees it; null, a reader closed already and any other pointer
 * that no open reader has are ignored. */
KIV_EXPORT void bclose(BFILE *reader);
/* Closes every open reader. */
KIV_EXPORT void bcloseall(void);
/* The next character, 0 to 255, or -1 at the end of the file or when the next chunk could not be
 * read (a lock kept by another node, a file grown shorter); such a read is tried again by the
 * next call. bgetc is also a macro, as getc is: it hands out a byte below PlainEnd in the
 * program itself and calls bgetcslow for every other; (bgetc)(reader) calls the function. */
KIV_EXPORT int16_t bgetc(BFILE *reader);
/* bgetc without its fast path: the refills, the line ends, the Ctrl-Z and the end, from any state
 * of the reader. For the macro bgetc; a program calls bgetc. */
KIV_EXPORT int16_t bgetcslow(BFILE *reader);
/* Reads up to n - 1 characters into buffer, up to and including an LF, and ends them with a NUL.
 * Returns buffer, or null (buffer untouched) when the end comes before any character or when n
 * is less than 1. */
KIV_EXPORT char *bgets(char *buffer, int16_t n, BFILE *reader);

/* bgetc's fast path, for the macro. */
static inline int16_t bgetcfast(BFILE *reader) {
  if (reader->NextChar < reader->PlainEnd) {
    --reader->BytesLeft;
    return *reader->NextChar++;
  }
  return bgetcslow(reader);
}
#define bgetc(reader) bgetcfast(reader)

#ifdef __cplusplus
}
#endif

#endif
