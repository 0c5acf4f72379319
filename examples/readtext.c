/* readtext FILE
 *
 * Prints a text file that other nodes may be writing, such as a bulletin or a log, line by line
 * with line numbers. FILE is a DOS path (C:\BBS\NEWS.TXT, with the drive in KIV_DRIVE_C) or a
 * path of the host. CR LF line ends come out as one line end, and a Ctrl-Z ends the file.
 * The program needs no board: it uses only the shared-file layer. */
#include <kiv/general.h>
#include <kiv/sfiles.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: readtext FILE\n", stderr);
    return 2;
  }
  /* Without a board there is no KivInitialize: the check for byte-range locks is made here, so
   * that every chunk is read under a lock of its bytes. */
  KivCheckForShareExe();

  BFILE *reader = bopen(argv[1]);
  if (reader == NULL) {
    fprintf(stderr, "readtext: cannot open %s\n", argv[1]);
    return 1;
  }
  char line[256];
  int number = 0;
  int atLineStart = 1; /* a line longer than the buffer comes in several pieces */
  while (bgets(line, sizeof line, reader) != NULL) {
    const size_t length = strlen(line);
    const int ended = length > 0 && line[length - 1] == '\n';
    KivStripNewline(line);
    if (atLineStart) printf("%4d%s", ++number, line[0] != '\0' ? "  " : "");
    fputs(line, stdout);
    if (ended) putchar('\n');
    atLineStart = ended;
  }
  if (!atLineStart) putchar('\n');
  /* bgets gives null at the end of the file, and also when the next chunk could not be read:
   * another node kept it locked through every attempt, or the file has become shorter. The
   * reader's counts tell the two apart. */
  const int stopped = reader->BytesRead < reader->FileLength;
  bclose(reader);
  if (stopped) {
    fprintf(stderr, "readtext: %s: the rest of the file could not be read\n", argv[1]);
    return 1;
  }
  return 0;
}
