"""The board of a node: the toolkit started from the node's directory, its configuration files,
its numbered-record files with USERS.DAT's user indexes and USERS.SUP beside it, a conference's
message index, and the message counters.
"""

from __future__ import annotations

from . import _kiv
from ._arguments import _conference_number, _into, _key, _number, _path, _record_number
from ._closing import _ClosedOnExit
from ._records import (DOORSTMPDATA, FAREADATA, MCONFDATA, MIDXDATA, MPTRDATA, NODEDATA, SYSDAT1DATA, SYSDAT2DATA, USERSDATA,
                       SupplementalRecord, _decode, _encode)


class ConfigurationFile:
    """A configuration file of one 256-byte record: NODE.DAT, SYSDAT1.DAT, SYSDAT2.DAT or
    DOORS.TMP. Each call opens the file, moves the record under its lock and closes it."""

    def __init__(self, board: int, record_type: type, directory=b"") -> None:
        self._board = board
        self.record_type = record_type
        self._directory = _path(directory)

    def read(self, into=None):
        """The record as the file holds it; into: a record to fill and return instead of a new one."""
        record = _into(self.record_type, into)
        _kiv.transfer_configuration(self._board, self.record_type.__name__, self._directory, record._bytes, False)
        return record

    def write(self, record) -> None:
        """Writes the whole record: another node's change since it was read is undone (see change)."""
        _kiv.transfer_configuration(self._board, self.record_type.__name__, self._directory, _into(self.record_type, record)._bytes,
                                    True)

    def change(self, field: str, value):
        """Sets one field under the record's lock, from the read to the write, keeping every other
        node's change to the other fields (and, for text, the bytes after its NUL); returns the
        value that the field held."""
        if field not in self.record_type._fields:
            raise AttributeError(f"{self.record_type.__name__} has no field {field}")
        offset, size, kind = self.record_type._fields[field]
        encoded = _encode(self.record_type.__name__, field, size, kind, value)
        written = self.record_type()
        previous = _kiv.change_configuration(self._board, self.record_type.__name__, self._directory, offset, encoded,
                                             written._bytes)
        return _decode(size, kind, previous + bytes(written._bytes[offset + len(encoded):offset + size]))


class NumberedFile:
    """A numbered-record file of MWORK: MCONF.DAT, FAREA.DAT, USERS.DAT, or a conference's
    pointer or index file. Records are numbered from 1; len() is the count of whole records;
    iterating reads records 1 to the count, each afresh."""

    def __init__(self, board: int, record_type: type, conference: int = 0) -> None:
        self._board = board
        self.record_type = record_type
        self.conference = _conference_number(conference)

    def __len__(self) -> int:
        return _kiv.count(self._board, self.record_type.__name__, self.conference)

    def read(self, n: int, into=None):
        """Record n; into: a record to fill and return instead of a new one."""
        record = _into(self.record_type, into)
        _kiv.transfer_numbered(self._board, self.record_type.__name__, self.conference, _record_number(n), record._bytes, False)
        return record

    def write(self, n: int, record) -> None:
        """Writes record n; n = len() + 1 adds a record at the end."""
        _kiv.transfer_numbered(self._board, self.record_type.__name__, self.conference, _record_number(n),
                               _into(self.record_type, record)._bytes, True)

    def __iter__(self):
        for n in range(1, len(self) + 1):
            yield self.read(n)


class Users(NumberedFile):
    """USERS.DAT, with the user indexes that start-up loaded and USERS.SUP beside it."""

    def __init__(self, board: int, conferences: int, file_areas: int) -> None:
        super().__init__(board, USERSDATA)
        self._supplemental = (conferences, file_areas)

    def find(self, key: int) -> int | None:
        """The record number of the user with this key (USERS.IDX, then ALIAS.IDX when aliases
        are enabled), or None."""
        n = _kiv.search_users(self._board, _key(key))
        return None if n == -1 else n

    def by_key(self, key: int, into=None):
        """The record of the user with this key, or None."""
        n = self.find(key)
        return None if n is None else self.read(n, into)

    def keys(self, aliases: bool = False) -> list[tuple[int, int]]:
        """The entries of USERS.IDX (or ALIAS.IDX) as start-up loaded them: (key, record number),
        in ascending order of key."""
        return _kiv.user_index(self._board, aliases)

    def read_supplemental(self, n: int, into: SupplementalRecord | None = None) -> SupplementalRecord:
        """User n's record of USERS.SUP."""
        record = into or SupplementalRecord(*self._supplemental)
        _kiv.transfer_supplemental(self._board, _record_number(n), record._bytes, False)
        return record

    def write_supplemental(self, n: int, record: SupplementalRecord) -> None:
        _kiv.transfer_supplemental(self._board, _record_number(n), record._bytes, True)


class MessageIndex(NumberedFile):
    """A conference's index file Mnnnn.IDX, in ascending order of MessageNumber."""

    def search(self, number: int) -> int | None:
        """The record number of the message with exactly this number, or None."""
        return self._search(number, False)

    def get_next(self, number: int) -> int | None:
        """The record number of the first message whose number is at least this one, or None."""
        return self._search(number, True)

    def _search(self, number: int, next_one: bool) -> int | None:
        found = _kiv.search_messages(self._board, self.conference, _number("a message number", number, -(1 << 31), (1 << 31) - 1),
                                     next_one, MIDXDATA()._bytes)
        return None if found == -1 else found


class Board(_ClosedOnExit):
    """The board of a node: the toolkit started from the node's directory.

    Opens as the toolkit starts, in its order: the node's SYSDAT2.DAT names the main directory,
    then SYSDAT1.DAT, the counts of MCONF.DAT, FAREA.DAT and USERS.DAT, and the user indexes.
    While the board is open the node's directory is the process's current one, as for every
    node of the board (NODE.DAT and SYSDAT2.DAT are found there, and so are relative paths);
    close() returns to the directory that was current before. One board is open in a process
    at a time: the toolkit's state is one per process. A failed start raises kiv.Error and
    leaves nothing open.
    """

    _open = False

    def __init__(self, node_directory) -> None:
        self._number = number = _kiv.start(_path(node_directory))
        counts = _kiv.counts(number)
        self.number_of_users: int = counts["users"]
        self.number_of_message_areas: int = counts["conferences"]
        self.number_of_file_areas: int = counts["file_areas"]
        self.supplemental_length: int = counts["supplemental_length"]
        self.is_share: bool = counts["is_share"] != 0
        # These name the board by its number, not by a reference back to it, so that a board let go
        # of unclosed goes at once, and a part of a closed board refuses even while another is open.
        self.node = ConfigurationFile(number, NODEDATA)
        self.sysdat1 = ConfigurationFile(number, SYSDAT1DATA)
        self.sysdat2 = ConfigurationFile(number, SYSDAT2DATA)
        self.users = Users(number, self.number_of_message_areas, self.number_of_file_areas)
        self.conferences = NumberedFile(number, MCONFDATA)
        self.file_areas = NumberedFile(number, FAREADATA)
        self._open = True

    def doors(self, directory) -> ConfigurationFile:
        """DOORS.TMP in the directory given."""
        return ConfigurationFile(self._number, DOORSTMPDATA, directory)

    def pointers(self, conference: int) -> NumberedFile:
        """The conference's pointer file Mnnnn.PTR."""
        return NumberedFile(self._number, MPTRDATA, conference)

    def message_index(self, conference: int) -> MessageIndex:
        """The conference's index file Mnnnn.IDX."""
        return MessageIndex(self._number, MIDXDATA, conference)

    def update_from_and_to(self, sender: int, recipient: int, conference: int) -> None:
        """Records a message posted in a conference: the sender's MessagesPosted and the
        recipient's WaitingMessages there each go up by one, each record under its lock from the
        read to the write. An unknown key, or a conference outside the board's, changes nothing."""
        _kiv.update_from_and_to(self._number, _key(sender), _key(recipient), _conference_number(conference))

    def adjust_waiting_messages(self, user: int, conference: int, change: int) -> None:
        """Adds `change` to the user's WaitingMessages in the conference, never below 0."""
        _kiv.adjust_waiting_messages(self._number, _key(user), _conference_number(conference),
                                     _number("a change", change, -0x8000, 0x7FFF))

    @property
    def closed(self) -> bool:
        return not self._open

    def close(self) -> None:
        """Closes the board's files and returns to the directory that was current before."""
        if self._open:
            self._open = False
            _kiv.stop()

    def __del__(self) -> None:
        self.close()  # a board let go of unclosed leaves the process free to open another
