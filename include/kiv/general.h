/* The board's data-file toolkit: record buffers and handles for every data file, the fatal-error
 * routine, and the functions that move records between the files and the buffers.
 *
 * All records are byte-packed and little-endian; `int` fields of the board's files are 16-bit. */
#ifndef KIV_GENERAL_H
#define KIV_GENERAL_H

#include <stdint.h>
#include <stdio.h>

#include <kiv/export.h>
#include <kiv/version.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* NODE.DAT, in the node's directory. */
typedef struct {
  char InitializationString[81];
  char ErrorCorrectingConnectionMessage[5];
  char DateOfLastCall[9];
  int16_t NodeNumber;
  uint16_t MaximumBaudRate;
  int16_t SerialPort;
  int16_t No300BaudCallersFlag;
  int16_t No1200BaudCallersFlag;
  int16_t RTSCTSHandshakingFlag;
  int16_t LockSerialPortFlag;
  int16_t DirectScreenWriteFlag;
  int16_t DelayBeforeATA;
  int16_t NumberOfRings;
  int16_t PageBellOnFlag;
  int16_t UseNodeDISPLAYDirectoryFlag;
  int16_t NodeSecurityLevel;
  int16_t No2400BaudCallersFlag;
  int16_t PhoneOffHookDuringEventsFlag;
  int16_t NonStandardIRQNumber;
  int16_t MajorVersion;
  int16_t MinorVersion;
  char ATZString[16];
  char ATAString[16];
  char ATH0String[16];
  char ATH1String[16];
  unsigned char ReservedDataArea[61];
} NODEDATA;

/* SYSDAT2.DAT, in the node's directory. */
typedef struct {
  char Node1sMainDirectory[81]; /* up to 80 characters and the NUL */
  unsigned char ReservedDataArea[175];
} SYSDAT2DATA;

/* SYSDAT1.DAT, in the main directory. */
typedef struct {
  unsigned char Reserved1[157];
  int16_t AliasesEnabled; /* not 0: ALIAS.IDX is loaded and searched after USERS.IDX */
  unsigned char Reserved2[97];
} SYSDAT1DATA;

/* DOORS.TMP, in a directory that the caller names; not interpreted. */
typedef struct {
  unsigned char Data[256];
} DOORSTMPDATA;

/* MWORK\MCONF.DAT: one record per message conference. */
typedef struct {
  unsigned char Data[256];
} MCONFDATA;

/* MWORK\Mnnnn.PTR: a conference's pointer file. */
typedef struct {
  unsigned char Data[239];
} MPTRDATA;

/* MWORK\Mnnnn.IDX: a conference's index file, in ascending order of MessageNumber. */
typedef struct {
  unsigned char Reserved1[8];
  int32_t MessageNumber;
  unsigned char Reserved2[4];
} MIDXDATA;

/* MWORK\FAREA.DAT: one record per file area. */
typedef struct {
  unsigned char Data[1280];
} FAREADATA;

/* MWORK\USERS.DAT: one record per user. */
typedef struct {
  unsigned char Reserved1[181];
  uint32_t MessagesPosted;
  unsigned char Reserved2[71];
} USERSDATA;

/* MWORK\USERS.IDX and ALIAS.IDX: entries in ascending order of UserKey (unsigned). */
typedef struct {
  uint32_t UserKey;
  int16_t UserRecordNumber; /* record of USERS.DAT and USERS.SUP, from 1 */
} UserIndexEntry;

/* One conference's entry of a supplemental record of MWORK\USERS.SUP. */
typedef struct {
  unsigned char Reserved[8];
  int16_t WaitingMessages;
} USERSSUPMESSAGE;

/* One file area's entry of a supplemental record; not interpreted. */
typedef struct {
  unsigned char Data[2];
} USERSSUPFILE;

#pragma pack(pop)

/* The fatal-error routine: called with a fixed message as its format string and no further
 * arguments; it must not return. Points at first to a routine that prints the message to
 * standard output, with no line end, and ends the program with status 1. */
KIV_EXPORT extern void (*KivErrorRoutine)(const char *format, ...);

/* Heap blocks taken at start-up; null until then. */
KIV_EXPORT extern USERSSUPMESSAGE *UsersSupMessages; /* NumberOfMessageAreas entries */
KIV_EXPORT extern USERSSUPFILE *UsersSupFiles;       /* NumberOfFileAreas entries */
KIV_EXPORT extern UserIndexEntry *UsersIndex;        /* the first NumberOfUsers entries of USERS.IDX */
KIV_EXPORT extern UserIndexEntry *AliasIndex;        /* the same of ALIAS.IDX, when aliases are enabled */

/* Counts taken at start-up. */
KIV_EXPORT extern int16_t NumberOfMessageAreas;
KIV_EXPORT extern int16_t NumberOfFileAreas;
KIV_EXPORT extern int16_t NumberOfUsers;
KIV_EXPORT extern int16_t SupplementalLength; /* bytes of one record of USERS.SUP */

/* Streams of the numbered files; null until opened. */
KIV_EXPORT extern FILE *MConfFile, *MPtrFile, *MIdxFile, *MTxtFile, *FAreaFile, *UsersFile, *UsersSupFile;

/* One buffer per kind of record. */
KIV_EXPORT extern SYSDAT1DATA SysDat1Data;
KIV_EXPORT extern SYSDAT2DATA SysDat2Data;
KIV_EXPORT extern NODEDATA NodeData;
KIV_EXPORT extern DOORSTMPDATA DoorsTmpData;
KIV_EXPORT extern MCONFDATA MConfData;
KIV_EXPORT extern MPTRDATA MPtrData;
KIV_EXPORT extern MIDXDATA MIdxData;
KIV_EXPORT extern FAREADATA FAreaData;
KIV_EXPORT extern USERSDATA UsersData;

/* The board's main directory, set by the caller before any path in it is built. */
KIV_EXPORT extern char Node1sMainDirectory[81];

/* The configuration records: each moves one 256-byte record between the start of its file and
 * its buffer, waiting out another node's lock. A file that cannot be opened (it is never
 * created), is too short to hold the record, or cannot be written ends through KivErrorRoutine
 * with "Unable to open: ", "Disk read error: " or "Disk write error: " and the file's name.
 * SYSDAT1.DAT is in Node1sMainDirectory; SYSDAT2.DAT and NODE.DAT in the current directory. */
KIV_EXPORT void KivReadSYSDAT1DAT(void);
KIV_EXPORT void KivWriteSYSDAT1DAT(void);
KIV_EXPORT void KivReadSYSDAT2DAT(void);
KIV_EXPORT void KivWriteSYSDAT2DAT(void);
KIV_EXPORT void KivReadNODEDAT(void);
KIV_EXPORT void KivWriteNODEDAT(void);
KIV_EXPORT void KivReadDOORSTMP(const char *directory);
KIV_EXPORT void KivWriteDOORSTMP(const char *directory);

/* Changes one field of a configuration record without undoing another node's change: reads the
 * record into its buffer, puts the `length` bytes at `value` at byte `offset` of it and writes
 * it back, holding the lock of the record's 256 bytes from before the read until the write is in
 * the file, so that no other node's transfer of the record falls in between. `previous`, unless
 * null, receives the bytes that the field held; the buffer then holds the record as written.
 * `value` is taken before the read, so it may lie in the buffer itself. Another node's lock is
 * waited for, in silence, as the read and write functions wait. Fatal as they are, and
 * "Field outside the record: " with the file's name, before anything is opened, when the field
 * does not lie within the 256 bytes. For instance:
 *   KivChangeNODEDAT(offsetof(NODEDATA, NodeSecurityLevel), sizeof level, &level, &old); */
KIV_EXPORT void KivChangeSYSDAT1DAT(size_t offset, size_t length, const void *value, void *previous);
KIV_EXPORT void KivChangeSYSDAT2DAT(size_t offset, size_t length, const void *value, void *previous);
KIV_EXPORT void KivChangeNODEDAT(size_t offset, size_t length, const void *value, void *previous);
KIV_EXPORT void KivChangeDOORSTMP(const char *directory, size_t offset, size_t length, const void *value,
                                  void *previous);

/* Text helpers, in place in the caller's string. Only the space (0x20) is trimmed and separates
 * words; only the ASCII letters change case. */
/* Removes one line feed at the end of the string, if there is one. */
KIV_EXPORT void KivStripNewline(char *string);
/* Removes the spaces at both ends; the text stays at the start of the buffer. */
KIV_EXPORT void KivStripSpaces(char *string);
/* Upper-cases the first character of every word and lower-cases its other letters; returns
 * the string. */
KIV_EXPORT char *KivInitialCaps(char *string);

/* Copies the file `source` to `target` in blocks of 61,440 bytes, both opened deny-write
 * through fsopen, and gives the target the source's date and time. Copies as many bytes as the
 * source held once the target was open. Reports nothing: a missing source creates no target; a
 * target that cannot be opened is left as it was; a block that cannot be read or written stops
 * the copy with the blocks written so far. A target that names the source file itself (under
 * another name, letter case or link) is refused before anything is opened for writing. */
KIV_EXPORT void KivCopyFile(const char *source, const char *target);

/* The numbered-record files of MWORK. Record n (from 1) of a file of size S starts at byte
 * (n - 1) x S. An open function opens its file (creating it empty when it is missing) into its
 * handle, without closing the stream that the handle held: a caller that moves to another
 * conference closes the previous file first. Read, write and count use the stream in the handle,
 * opening the file first when the handle is null (as MConfFile and FAreaFile are after
 * KivInitialize); a handle that the caller has closed must be opened again before use.
 * A transfer that another node's lock holds up is repeated, reopening the file, until it passes.
 * Fatal, through KivErrorRoutine with the file's name ("USERS.DAT", "Conference IDX file"):
 * "Unable to open: " when the file can be neither opened nor created; "Disk read error: " when
 * record n is not in the file (n outside 1 to the count, a partial record) or cannot be read;
 * "Disk write error: " when n is below 1 or the write fails for another cause than a lock.
 * A write of record count + 1 adds a record at the end. Counts drop a partial last record. */
KIV_EXPORT void KivOpenMCONFDAT(void);
KIV_EXPORT void KivReadMCONFDAT(int16_t n);
KIV_EXPORT void KivWriteMCONFDAT(int16_t n);
KIV_EXPORT int16_t KivNumberInMCONFDAT(void);

/* The files of one conference: Mnnnn.PTR, Mnnnn.IDX and Mnnnn.TXT, nnnn the conference number
 * with at least four digits. The pointer and index files remember their conference, and a
 * repeated transfer reopens the file of that conference. The text file is the caller's own. */
KIV_EXPORT void KivOpenMnnnnPTR(int16_t conference);
KIV_EXPORT void KivReadMnnnnPTR(int16_t n);
KIV_EXPORT void KivWriteMnnnnPTR(int16_t n);
KIV_EXPORT int16_t KivNumberInMnnnnPTR(void);
KIV_EXPORT void KivOpenMnnnnIDX(int16_t conference);
KIV_EXPORT void KivReadMnnnnIDX(int16_t n);
KIV_EXPORT void KivWriteMnnnnIDX(int16_t n);
KIV_EXPORT int16_t KivNumberInMnnnnIDX(void);
KIV_EXPORT void KivOpenMnnnnTXT(int16_t conference);

KIV_EXPORT void KivOpenFAREADAT(void);
KIV_EXPORT void KivReadFAREADAT(int16_t n);
KIV_EXPORT void KivWriteFAREADAT(int16_t n);
KIV_EXPORT int16_t KivNumberInFAREADAT(void);

KIV_EXPORT void KivOpenUSERSDAT(void);
KIV_EXPORT void KivReadUSERSDAT(int16_t n);
KIV_EXPORT void KivWriteUSERSDAT(int16_t n);
KIV_EXPORT int16_t KivNumberInUSERSDAT(void);

/* Supplemental record n of USERS.SUP, SupplementalLength bytes: its conference part moves
 * between the file and UsersSupMessages, then its file-area part between the file and
 * UsersSupFiles, each under a lock of its own; a part whose count is 0 is skipped. */
KIV_EXPORT void KivOpenUSERSSUP(void);
KIV_EXPORT void KivReadUSERSSUP(int16_t n);
KIV_EXPORT void KivWriteUSERSSUP(int16_t n);

/* Starts the toolkit: the file-sharing check, SYSDAT1.DAT, the counts of MCONF.DAT, FAREA.DAT
 * and USERS.DAT (each created empty when missing, as USERS.SUP is), the supplemental arrays, the
 * user indexes in memory (ALIAS.IDX only when aliases are enabled), USERS.DAT and USERS.SUP left
 * open, and an exit handler that flushes the streams and frees the heap blocks.
 * REQUIRES: Node1sMainDirectory is set; called once, before the numbered-record functions.
 * Fatal: the messages of the files it opens, "Disk read error: USERS.IDX" (or ALIAS.IDX) when
 * the index holds fewer entries than USERS.DAT records, "Not enough memory!", and
 * "Too many conferences and file areas for USERS.SUP" when a supplemental record would exceed
 * 32,767 bytes. */
KIV_EXPORT void KivInitialize(void);

/* Index searches. A user key is looked up in the copy of USERS.IDX that KivInitialize loaded,
 * then, when aliases are enabled, in that of ALIAS.IDX; no disk is read. Returns the user's
 * record number in USERS.DAT and USERS.SUP, or -1 when neither index holds the key. */
KIV_EXPORT int16_t KivSearchUSERSIDX(uint32_t key);

/* Message searches over the index file open in MIdxFile (as KivNumberInMnnnnIDX counts it: a
 * file of more than 32,767 records is searched over its first 32,767), reading one record into
 * MIdxData per probe. KivSearchMnnnnIDX gives the record whose MessageNumber is `number`, or -1;
 * KivGetNextMnnnnIDX the first record whose MessageNumber is at least `number`, or -1 when
 * there is none. Afterwards MIdxData holds the record found; when nothing is found, the last
 * record that the bisection read (KivSearchMnnnnIDX) or the file's last record
 * (KivGetNextMnnnnIDX); an empty file leaves it as it was. */
KIV_EXPORT int16_t KivSearchMnnnnIDX(int32_t number);
KIV_EXPORT int16_t KivGetNextMnnnnIDX(int32_t number);

/* Message counters. A user is named by a key of the user indexes (KivSearchUSERSIDX); a key
 * that no index holds is skipped in silence. Each record is read, changed and written back
 * under one lock of its bytes, so that no other node's change in between is lost; UsersData and
 * the supplemental arrays then hold the records as written. WaitingMessages stays from 0 to
 * 32,767 and MessagesPosted stops at 4,294,967,295. A conference outside 1 to
 * NumberOfMessageAreas changes nothing.
 * KivUpdateFromAndTo: one more message posted by `sender` (USERS.DAT) and one more waiting for
 * `recipient` in the conference (USERS.SUP). */
KIV_EXPORT void KivUpdateFromAndTo(uint32_t sender, uint32_t recipient, int16_t conference);
/* Adds `change` to the user's WaitingMessages in the conference, and rewrites the record even
 * when the count stays as it was. */
KIV_EXPORT void KivAdjustWaitingMessages(uint32_t user, int16_t conference, int16_t change);

#ifdef __cplusplus
}
#endif

#endif
