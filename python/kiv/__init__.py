"""The data files of a multi-node bulletin board, shared with the board's other nodes.

kiv reads and writes the node and system records, the conference, file-area and user files
of MWORK, their indexes and the message counters, through the kiv library's board handle:
every open honours the other nodes' sharing modes and every transfer holds a byte-range lock
of its bytes, so a Python node, a C node, privlvl and a DOS node are peers on one board. A
file or record that another node holds is waited for in silence, as every node waits; Ctrl-C
ends such a wait with KeyboardInterrupt, and other threads run meanwhile. Several boards may
be open at once, and the process's current directory is never changed.

A worked example, run with node 1's directory of a board:

    import kiv

    with kiv.Board("/srv/bbs/NODE1") as board:
        old = board.node.change("NodeSecurityLevel", 50)   # under the record's lock
        print(f"Node 1's level was {old}, is 50")
        for number, user in enumerate(board.users, 1):
            print(number, user.MessagesPosted)
        board.update_from_and_to(2654435761, 1013904226, 2)  # a message from one key to another

Records are objects whose attributes are the layouts' field names (NODEDATA.NodeSecurityLevel,
USERSDATA.MessagesPosted): integers as int, text as str in the DOS code page 437. A value that
does not fit its field raises ValueError before anything is written. What the library cannot
get past raises kiv.Error, an OSError, with the fixed message ("Unable to open: NODE.DAT"),
the host's cause where it is known and the board handle's status (kiv.Status).

Without a board: kiv.open() opens a file with a sharing mode for locked transfers,
kiv.Reader reads a shared text file line by line, and kiv.copy_file() copies a file.
"""

from __future__ import annotations

import enum
import os

from . import _kiv
from ._board import Board, ConfigurationFile, MessageIndex, NumberedFile, Users
from ._closing import _ClosedOnExit
from ._files import SH_DENYNO, SH_DENYWR, File, HeldLock, Reader, copy_file, open
from ._records import Record, SupplementalRecord
from ._records import record_types as _record_types

__all__ = [
    "Board", "ConfigurationFile", "Error", "File", "HeldLock", "MessageIndex", "NumberedFile", "Reader", "Record",
    "SH_DENYNO", "SH_DENYWR", "Status", "SupplementalRecord", "Users", "copy_file", "open",
]


class _Status(enum.IntEnum):
    """A status whose str() is the library's words for it (kiv_status_text)."""

    def __str__(self) -> str:
        return _STATUS_TEXTS[self.value]


_STATUS_TEXTS = {value: text for _name, value, text in _kiv.statuses()}
Status = _Status("Status", [(name, value) for name, value, _text in _kiv.statuses()], module=__name__,
                 qualname="Status")
Status.__doc__ = """What a call on the board came to: the board handle's statuses, of the same values
(Status.HELD is KIV_HELD). str() gives the library's words for it: "held past the wait"."""


class Error(OSError):
    """A failure that the library cannot get past, or a transfer that another node kept out.

    `message` is the fixed text ("Unable to open: NODE.DAT", "Disk read error: USERS.IDX");
    `errno` and `strerror` give the host's cause where one is known, else None; `status` is the
    board handle's status of a call on the board (kiv.Status.HELD, NOT_FOUND...), None for the
    files of kiv.open and the reader, which are not the board's. As OSError does, an error with
    an errno is also the OSError subclass of that errno: a missing node directory raises a
    kiv.Error that is a FileNotFoundError too.
    """

    def __new__(cls, message: str, errno: int | None = None, strerror: str | None = None, status: int | None = None):
        # OSError takes its errno and strerror in __new__ once a subclass has one of its own.
        if errno:
            return super().__new__(_with_errno_class(cls, errno), errno, strerror or os.strerror(errno))
        return super().__new__(cls, message)

    def __init__(self, message: str, errno: int | None = None, strerror: str | None = None,
                 status: int | None = None) -> None:
        self.message = message
        self.status = None if status is None else Status(status)

    def __str__(self) -> str:
        return f"{self.message} ({self.strerror})" if self.errno else self.message

    def __reduce__(self):
        return Error, (self.message, self.errno, self.strerror, self.status)


_errno_classes: dict = {}


def _with_errno_class(cls: type, errno: int) -> type:
    """cls, or a class of it and of the OSError subclass that the errno has (FileNotFoundError)."""
    host_class = type(OSError(errno, ""))
    if cls is not Error or host_class is OSError:
        return cls
    if host_class not in _errno_classes:
        _errno_classes[host_class] = type("Error", (Error, host_class), {"__module__": __name__, "__qualname__": "Error",
                                                                          "__doc__": Error.__doc__})
    return _errno_classes[host_class]


_kiv.set_error_class(Error)

globals().update(_record_types)
__all__.extend(_record_types)

# The face's classes and functions are kiv's, whichever file of the package holds them: repr(),
# help(kiv) and pickle name them as a program does (kiv.Board, kiv.NODEDATA), and help(kiv) names
# the base that the board and the files share as kiv's too.
for _value in [*map(globals().get, __all__), _ClosedOnExit]:
    if callable(_value):
        _value.__module__ = __name__
del _record_types, _value
