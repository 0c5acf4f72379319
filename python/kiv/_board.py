"""The board of a node on the library's board handle: its configuration files, its
numbered-record files with USERS.DAT's user indexes and USERS.SUP beside it, a conference's
message index, and the message counters. Files are named by the library's table.
"""

from __future__ import annotations

import os

from . import _kiv
from ._arguments import _conference_number, _into, _key, _number, _path, _record_number
from ._closing import _ClosedOnExit
from ._records import (DOORSTMPDATA, FAREADATA, FILES, MCONFDATA, MIDXDATA, MPTRDATA, NODEDATA, SYSDAT1DATA, SYSDAT2DATA,
                       USERSDATA, SupplementalRecord, _decode, _encode)

# The file of each record type in the table (its number there and its name; nnnn is a
# conference's number), and USERS.SUP, whose record is two parts.
_FILE_OF = {parts[0][0]: (number, name) for number, (name, _family, _place, _size, parts) in enumerate(FILES)
            if len(parts) == 1}
_USERS_SUP = next(number for number, (name, *_rest) in enumerate(FILES) if name == "USERS.SUP")


class ConfigurationFile:
    """A configuration file of one 256-byte record: NODE.DAT, SYSDAT1.DAT, SYSDAT2.DAT or
    DOORS.TMP. Each call opens the file, moves the record under its lock and closes it."""

    def __init__(self, board, record_type: type, directory=b"") -> None:
        self._board = board
        self.record_type = record_type
        self._file, self._name = _FILE_OF[record_type.__name__]
        self._directory = _path(directory)

    def __repr__(self) -> str:
        where = f" in {os.fsdecode(self._directory)!r}" if self._directory else ""
        return f"<kiv.ConfigurationFile {self._name}{where}: {self.record_type.__name__}>"

    def read(self, into=None):
        """The record as the file holds it; into: a record to fill and return instead of a new one."""
        record = _into(self.record_type, into)
        self._board.transfer(self._file, 0, self._directory, 1, record._bytes, False)
        return record

    def write(self, record) -> None:
        """Writes the whole record: another node's change since it was read is undone (see change)."""
        self._board.transfer(self._file, 0, self._directory, 1, _into(self.record_type, record)._bytes, True)

    def change(self, field: str, value):
        """Sets one field under the record's lock, from the read to the write, keeping every other
        node's change to the other fields (and, for text, the bytes after its NUL); returns the
        value that the field held."""
        if field not in self.record_type._fields:
            raise AttributeError(f"{self.record_type.__name__} has no field {field}")
        offset, size, kind = self.record_type._fields[field]
        encoded = _encode(self.record_type.__name__, field, size, kind, value)
        previous = self._board.change(self._file, 0, self._directory, 1, offset, encoded)
        if kind == "text" and b"\0" not in previous:
            # The text went on past the bytes put in its place, which the change left as they were:
            # the rest of it is read from the record as it is now.
            previous += bytes(self.read()._bytes[offset + len(encoded):offset + size])
        return _decode(size, kind, previous)


class NumberedFile:
    """A numbered-record file of MWORK: MCONF.DAT, FAREA.DAT, USERS.DAT, or a conference's
    pointer or index file. Records are numbered from 1; len() is the count of whole records;
    iterating reads records 1 to the count, each afresh."""

    def __init__(self, board, record_type: type, conference: int = 0, conferences: int | None = None) -> None:
        self._board = board
        self.record_type = record_type
        self._file, self._name = _FILE_OF[record_type.__name__]
        self.conference = _conference_number(conference)
        self._conferences = conferences  # of the board, for a conference's file; else None

    def __repr__(self) -> str:
        name = self._name.replace("nnnn", f"{self.conference:04d}")
        return f"<kiv.{type(self).__name__} {name}: {self.record_type.__name__}>"

    def _checked(self) -> int:
        """The conference, one that the start-up counted (else ValueError, and no file is made)."""
        if self._conferences is not None and not 1 <= self.conference <= self._conferences:
            has = "no conferences" if self._conferences == 0 else f"conferences 1 to {self._conferences}"
            raise ValueError(f"the board has {has}, not {self.conference}")
        return self.conference if self._conferences is not None else 0

    def __len__(self) -> int:
        return self._board.count(self._file, self._checked())

    def read(self, n: int, into=None):
        """Record n; into: a record to fill and return instead of a new one."""
        # The checks of _into and _record_number, inline for a record read into one kept: the
        # loop that reads a file round and round runs through here.
        record = into if type(into) is self.record_type else _into(self.record_type, into)
        if type(n) is not int or not 1 <= n <= 0x7FFF:
            _record_number(n)
        _kiv.read_record(self._board, self._file, self._checked() if self._conferences is not None else 0, n,
                         record._bytes)
        return record

    def write(self, n: int, record) -> None:
        """Writes record n; n = len() + 1 adds a record at the end, and a larger n, as the
        toolkit's write does, extends the file with zero records before it."""
        _kiv.write_record(self._board, self._file, self._checked(), _record_number(n),
                          _into(self.record_type, record)._bytes)

    def __iter__(self):
        for n in range(1, len(self) + 1):
            yield self.read(n)


class Users(NumberedFile):
    """USERS.DAT, with the user indexes that start-up loaded and USERS.SUP beside it."""

    def __init__(self, board, counts: dict) -> None:
        super().__init__(board, USERSDATA)
        self._supplemental = (counts["conferences"], counts["file_areas"])

    def find(self, key: int) -> int | None:
        """The record number of the user with this key (USERS.IDX, then ALIAS.IDX when aliases
        are enabled), or None."""
        return self._board.find_user(_key(key))

    def by_key(self, key: int, into=None):
        """The record of the user with this key, or None."""
        n = self.find(key)
        return None if n is None else self.read(n, into)

    def keys(self, aliases: bool = False) -> list[tuple[int, int]]:
        """The entries of USERS.IDX (or ALIAS.IDX) as start-up loaded them: (key, record number),
        in ascending order of key."""
        return self._board.keys(aliases)

    def read_supplemental(self, n: int, into: SupplementalRecord | None = None) -> SupplementalRecord:
        """User n's record of USERS.SUP."""
        record = into or SupplementalRecord(*self._supplemental)
        _kiv.read_record(self._board, _USERS_SUP, 0, _record_number(n), record._bytes)
        return record

    def write_supplemental(self, n: int, record: SupplementalRecord) -> None:
        _kiv.write_record(self._board, _USERS_SUP, 0, _record_number(n), record._bytes)


class MessageIndex(NumberedFile):
    """A conference's index file Mnnnn.IDX, in ascending order of MessageNumber."""

    def search(self, number: int) -> int | None:
        """The record number of the message with exactly this number, or None."""
        return self._search(number, False)

    def get_next(self, number: int) -> int | None:
        """The record number of the first message whose number is at least this one, or None."""
        return self._search(number, True)

    def _search(self, number: int, next_one: bool) -> int | None:
        checked = _number("a message number", number, -(1 << 31), (1 << 31) - 1)
        return self._board.find_message(self._checked(), checked, next_one)


def _part(name: str, doc: str) -> property:
    """A part of the open board, read-only: the attribute _name that the opening set."""
    return property(lambda board: getattr(board, "_" + name), doc=doc)


class Board(_ClosedOnExit):
    """The board of a node, opened by the path of node 1's directory.

    Opens as the nodes start, in their order: the node's SYSDAT2.DAT names the main directory,
    then SYSDAT1.DAT, the counts of MCONF.DAT, FAREA.DAT and USERS.DAT, and the user indexes.
    The process's current directory is neither used nor changed, and any number of boards may
    be open at once, from any threads. A failed start, a node directory that does not exist or
    is no directory included, raises kiv.Error and leaves nothing open; so does whatever
    interrupts the opening (Ctrl-C).
    """

    _core = None

    node = _part("node", "NODE.DAT of the node's directory, a ConfigurationFile of NODEDATA.")
    sysdat1 = _part("sysdat1", "SYSDAT1.DAT of the main directory, a ConfigurationFile of SYSDAT1DATA.")
    sysdat2 = _part("sysdat2", "SYSDAT2.DAT of the node's directory, a ConfigurationFile of SYSDAT2DATA.")
    users = _part("users", "USERS.DAT with the user indexes and USERS.SUP, a Users.")
    conferences = _part("conferences", "MCONF.DAT, a NumberedFile of MCONFDATA: conference n is record n.")
    file_areas = _part("file_areas", "FAREA.DAT, a NumberedFile of FAREADATA.")
    number_of_users = _part("number_of_users", "The users that start-up counted in USERS.DAT.")
    number_of_message_areas = _part("number_of_message_areas",
                                    "The conferences that start-up counted in MCONF.DAT: they are 1 to this.")
    number_of_file_areas = _part("number_of_file_areas", "The file areas that start-up counted in FAREA.DAT.")
    supplemental_length = _part("supplemental_length", "The bytes of a user's record of USERS.SUP.")
    is_share = _part("is_share", "Whether every transfer locks its bytes: always, on a board.")

    def __init__(self, node_directory) -> None:
        path = _path(node_directory)
        self._directory = node_directory
        try:
            # The core's board closes itself when it goes unheld: an interrupt that comes before
            # it is kept here closes it as the interpreter lets go of it.
            self._core = _kiv.Board(path)
            self._open_parts(self._core)
        except BaseException:
            self.close()
            raise

    def _open_parts(self, core) -> None:
        counts = _kiv.counts(core)
        self._number_of_users = counts["users"]
        self._number_of_message_areas = counts["conferences"]
        self._number_of_file_areas = counts["file_areas"]
        self._supplemental_length = counts["supplemental_length"]
        self._is_share = counts["is_share"] != 0
        self._node = ConfigurationFile(core, NODEDATA)
        self._sysdat1 = ConfigurationFile(core, SYSDAT1DATA)
        self._sysdat2 = ConfigurationFile(core, SYSDAT2DATA)
        self._users = Users(core, counts)
        self._conferences = NumberedFile(core, MCONFDATA)
        self._file_areas = NumberedFile(core, FAREADATA)

    def __repr__(self) -> str:
        return f"<kiv.Board {self._directory!r} {'closed' if self.closed else 'open'}>"

    def doors(self, directory) -> ConfigurationFile:
        """DOORS.TMP in the directory given (relative to node 1's directory unless absolute)."""
        return ConfigurationFile(self._core, DOORSTMPDATA, directory)

    def pointers(self, conference: int) -> NumberedFile:
        """The conference's pointer file Mnnnn.PTR, of a conference 1 to number_of_message_areas
        (ValueError for any other, when the file is first used)."""
        return NumberedFile(self._core, MPTRDATA, conference, self._number_of_message_areas)

    def message_index(self, conference: int) -> MessageIndex:
        """The conference's index file Mnnnn.IDX, of a conference 1 to number_of_message_areas
        (ValueError for any other, when the file is first used)."""
        return MessageIndex(self._core, MIDXDATA, conference, self._number_of_message_areas)

    def update_from_and_to(self, sender: int, recipient: int, conference: int) -> None:
        """Records a message posted in a conference: the sender's MessagesPosted and the
        recipient's WaitingMessages there each go up by one, each record under its lock from the
        read to the write. An unknown key, or a conference outside the board's, changes nothing."""
        self._core.count_message(_key(sender), _key(recipient), _conference_number(conference))

    def adjust_waiting_messages(self, user: int, conference: int, change: int) -> None:
        """Adds `change` to the user's WaitingMessages in the conference, never below 0."""
        self._core.adjust_waiting(_key(user), _conference_number(conference),
                                  _number("a change", change, -0x8000, 0x7FFF))

    @property
    def closed(self) -> bool:
        return self._core is None or self._core.closed

    def close(self) -> None:
        """Closes the board's files. A board let go of unclosed is closed as it goes, once none of
        its parts is held either."""
        if self._core is not None:
            self._core.close()
