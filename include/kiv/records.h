/* The table of every file of a board that the library knows: for each file its name, family,
 * place and record size, and the fields of its records with offset, width and kind, as the
 * record types of <kiv/general.h> lay them out (the library checks the two agree when it is
 * built). A program lists files and fields, or finds one by name.
 *
 * The contract, kept for every version of the library's soname:
 * - Every pointer handed out points to static, read-only data of the library, valid while the
 *   library is loaded; nothing is allocated, nothing is to be freed, and every call may be made
 *   from any thread at any time (no start-up is needed).
 * - The structures are only read through those pointers, never made or copied by size: later
 *   versions may append members. Their arrays are reached through the accessors alone.
 * - The order of files, of parts and of fields is that of this version's table; a later version
 *   may append files. A field's name is its member's name in the record type. */
#ifndef KIV_RECORDS_H
#define KIV_RECORDS_H

#include <stddef.h>

#include <kiv/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a file holds. */
typedef enum {
  KIV_FAMILY_CONFIGURATION = 1, /* one record of 256 bytes: NODE.DAT, SYSDAT1.DAT, ... */
  KIV_FAMILY_NUMBERED = 2,      /* records numbered from 1: MCONF.DAT, Mnnnn.IDX, USERS.SUP, ... */
  KIV_FAMILY_USER_INDEX = 3     /* entries in ascending order of their key: USERS.IDX, ALIAS.IDX */
} kiv_family;

/* The directory that holds a file. */
typedef enum {
  KIV_PLACE_NODE_DIRECTORY = 1,   /* the node's own directory */
  KIV_PLACE_MAIN_DIRECTORY = 2,   /* Node1sMainDirectory of SYSDAT2.DAT */
  KIV_PLACE_MWORK = 3,            /* MWORK in the main directory */
  KIV_PLACE_CALLERS_DIRECTORY = 4 /* a directory that the caller names (DOORS.TMP) */
} kiv_place;

/* How a field's bytes read. Integers are little-endian, of the field's width (2 or 4). */
typedef enum {
  KIV_FIELD_SIGNED = 1,   /* a signed integer */
  KIV_FIELD_UNSIGNED = 2, /* an unsigned integer */
  KIV_FIELD_TEXT = 3,     /* characters in code page 437, NUL-terminated within the field */
  KIV_FIELD_BYTES = 4     /* not interpreted */
} kiv_field_kind;

/* How many times a part of a record comes, one after the other, in one record. */
typedef enum {
  KIV_REPEAT_ONCE = 1,           /* once */
  KIV_REPEAT_PER_CONFERENCE = 2, /* once for each record of MCONF.DAT */
  KIV_REPEAT_PER_FILE_AREA = 3   /* once for each record of FAREA.DAT */
} kiv_repeat;

typedef struct {
  const char *name; /* "NodeSecurityLevel" */
  size_t offset;    /* bytes from the start of its part */
  size_t width;     /* bytes */
  kiv_field_kind kind;
} kiv_field_info;

/* A run of a record's bytes laid out by one record type. */
typedef struct {
  const char *record; /* the record type of <kiv/general.h>: "NODEDATA", "USERSSUPMESSAGE" */
  size_t size;        /* bytes of one of them */
  kiv_repeat repeat;
  size_t field_count; /* the fields, which fill the part from byte 0 to its end */
} kiv_part_info;

typedef struct {
  /* The name in capitals, but for a conference's files, which have "nnnn" in the place of the
   * conference's number, four decimal digits or more ("Mnnnn.IDX": M0007.IDX for conference 7). */
  const char *name;
  kiv_family family;
  kiv_place place;
  /* Bytes of one record; 0 where the size depends on the board (USERS.SUP: ask
   * kiv_file_record_size) or where the file has no records (Mnnnn.TXT, of text). */
  size_t record_size;
  size_t part_count; /* a record's parts, in the order of their bytes; 0 for a file of text */
} kiv_file_info;

/* The files of the table, and file i from 0; null for an i past the last. */
KIV_EXPORT size_t kiv_file_count(void);
KIV_EXPORT const kiv_file_info *kiv_file_at(size_t i);

/* The file of that name, the letter case ignored as DOS ignores it: "node.dat", a conference's
 * file by its pattern ("Mnnnn.PTR") or by a name of it ("M0007.PTR"); null for another name, or
 * for null. */
KIV_EXPORT const kiv_file_info *kiv_file_find(const char *name);

/* Part i, from 0, of a file's record; null for an i past the last or a file not of the table. */
KIV_EXPORT const kiv_part_info *kiv_part_at(const kiv_file_info *file, size_t i);

/* Field i, from 0, of a part; null for an i past the last or a part not of the table. */
KIV_EXPORT const kiv_field_info *kiv_field_at(const kiv_part_info *part, size_t i);

/* The field of that name, the name's case kept (a field's name is a C member's), in the first of
 * the file's parts that has one; null when none has, or for a file not of the table. Its offset
 * is within its part: a part's names are its own, so kiv_part_at and kiv_field_at find it. */
KIV_EXPORT const kiv_field_info *kiv_field_find(const kiv_file_info *file, const char *name);

/* Bytes of one record of the file on a board of that many conferences and file areas (the
 * records of MCONF.DAT and FAREA.DAT): each part's size times the times that it comes. 0 for a
 * file of text or not of the table, or for a count that is negative or beyond 32767 (record
 * numbers are 16-bit). */
KIV_EXPORT size_t kiv_file_record_size(const kiv_file_info *file, long conferences, long file_areas);

#ifdef __cplusplus
}
#endif

#endif
