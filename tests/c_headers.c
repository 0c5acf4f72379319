/* The public headers as a C program sees them: they compile, inline code and macros included,
 * and the records have the layouts of the board's files, as the toolkit asserts them on its C++
 * side. */
#include <stddef.h>

#include <kiv/board.h>
#include <kiv/general.h>
#include <kiv/records.h>
#include <kiv/sfiles.h>
#include <kiv/version.h>

_Static_assert(sizeof(NODEDATA) == 256 && offsetof(NODEDATA, NodeSecurityLevel) == 119, "NODE.DAT");
_Static_assert(sizeof(SYSDAT2DATA) == 256 && offsetof(SYSDAT2DATA, Node1sMainDirectory) == 0, "SYSDAT2.DAT");
_Static_assert(sizeof(SYSDAT1DATA) == 256 && offsetof(SYSDAT1DATA, AliasesEnabled) == 157, "SYSDAT1.DAT");
_Static_assert(sizeof(DOORSTMPDATA) == 256, "DOORS.TMP");
_Static_assert(sizeof(MCONFDATA) == 256, "MCONF.DAT");
_Static_assert(sizeof(MPTRDATA) == 239, "Mnnnn.PTR");
_Static_assert(sizeof(MIDXDATA) == 16 && offsetof(MIDXDATA, MessageNumber) == 8, "Mnnnn.IDX");
_Static_assert(sizeof(FAREADATA) == 1280, "FAREA.DAT");
_Static_assert(sizeof(USERSDATA) == 256 && offsetof(USERSDATA, MessagesPosted) == 181, "USERS.DAT");
_Static_assert(sizeof(UserIndexEntry) == 6 && offsetof(UserIndexEntry, UserKey) == 0 &&
                   offsetof(UserIndexEntry, UserRecordNumber) == 4,
               "USERS.IDX");
_Static_assert(sizeof(USERSSUPMESSAGE) == 10 && offsetof(USERSSUPMESSAGE, WaitingMessages) == 8, "USERS.SUP");
_Static_assert(sizeof(USERSSUPFILE) == 2, "USERS.SUP");

int16_t KivCHeadersLevel(void) {
  KivReadNODEDAT();
  return NodeData.NodeSecurityLevel + IsShare;
}

int16_t KivCHeadersFirstCharacter(BFILE *reader) { return bgetc(reader); }
