"""The data files of a multi-node bulletin board, shared with the board's other nodes.

kiv reads and writes the node and system records, the conference, file-area and user files
of MWORK, their indexes and the message counters, through the kiv toolkit itself: every open
honours the other nodes' sharing modes and every transfer holds a byte-range lock of its
bytes, so a Python node, a C node, privlvl and a DOS node are peers on one board. A file or
record that another node holds is waited for in silence, as every node waits; Ctrl-C ends
such a wait with KeyboardInterrupt, and other threads run meanwhile.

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
does not fit its field raises ValueError before anything is written. What the toolkit cannot
get past raises kiv.Error, an OSError, with the toolkit's fixed message ("Unable to open:
NODE.DAT") and the host's cause where it is known.

Without a board: kiv.open() opens a file with a sharing mode for locked transfers,
kiv.Reader reads a shared text file line by line, and kiv.copy_file() copies a file.
"""

from __future__ import annotations

import os

from . import _kiv

__all__ = [
    "Board", "ConfigurationFile", "Error", "File", "HeldLock", "MessageIndex", "NumberedFile", "Reader", "Record",
    "SH_DENYNO", "SH_DENYWR", "SupplementalRecord", "Users", "copy_file", "open",
]

SH_DENYWR = _kiv.SH_DENYWR
"""Sharing mode: other nodes may open the file for reading only."""
SH_DENYNO = _kiv.SH_DENYNO
"""Sharing mode: other nodes may open the file for reading and for writing."""

_CODE_PAGE = "cp437"
_SHARING_MODES = (0x00, 0x10, 0x20, 0x30, 0x40)  # compatibility, deny-all, deny-write, deny-read, deny-none


class Error(OSError):
    """A failure that the toolkit cannot get past, or a transfer that another node kept out.

    `message` is the toolkit's fixed text ("Unable to open: NODE.DAT", "Disk read error:
    USERS.IDX"); `errno` and `strerror` give the host's cause where one is known, else None.
    """

    def __init__(self, message: str, errno: int | None = None) -> None:
        if errno:
            super().__init__(errno, os.strerror(errno))
        else:
            super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return f"{self.message} ({self.strerror})" if self.errno else self.message

    def __reduce__(self):
        return type(self), (self.message, self.errno)


_kiv.set_error_class(Error)


# ---- Records ----

def _describe(record: str, name: str, size: int, kind: str) -> str:
    if kind == "text":
        return f"text of {record}: up to {size - 1} characters of code page 437"
    if kind == "bytes":
        return f"bytes of {record}: {size} of them, carried as they are"
    bits = 8 * size
    low, high = _range_of(size, kind)
    return f"{'signed' if kind == 'signed' else 'unsigned'} {bits}-bit number of {record}: {low} to {high}"


def _range_of(size: int, kind: str) -> tuple[int, int]:
    bits = 8 * size
    return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if kind == "signed" else (0, (1 << bits) - 1)


def _encode(record: str, name: str, size: int, kind: str, value) -> bytes:
    """The bytes that `value` puts at the start of the field; ValueError when it does not fit.

    Text gives its characters and the NUL only, so that the bytes after the NUL stay.
    """
    where = f"{record}.{name}"
    if kind == "text":
        if not isinstance(value, str):
            raise TypeError(f"{where} is text, not {type(value).__name__}")
        if "\0" in value:
            raise ValueError(f"{where}: text holds no NUL")
        try:
            encoded = value.encode(_CODE_PAGE)
        except UnicodeEncodeError as error:
            raise ValueError(f"{where}: {value[error.start:error.end]!r} is not in the code page 437") from None
        if len(encoded) >= size:
            raise ValueError(f"{where}: {len(encoded)} characters do not fit with their NUL in {size} bytes")
        return encoded + b"\0"
    if kind == "bytes":
        if not isinstance(value, (bytes, bytearray, memoryview)):
            raise TypeError(f"{where} is bytes, not {type(value).__name__}")
        if len(value) != size:
            raise ValueError(f"{where} holds exactly {size} bytes, not {len(value)}")
        return bytes(value)
    if not isinstance(value, int):
        raise TypeError(f"{where} is an integer, not {type(value).__name__}")
    low, high = _range_of(size, kind)
    if not low <= value <= high:
        raise ValueError(f"{where} is from {low} to {high}, not {value}")
    return value.to_bytes(size, "little", signed=kind == "signed")


def _decode(size: int, kind: str, raw: bytes):
    if kind == "text":
        end = raw.find(b"\0")
        return (raw if end < 0 else raw[:end]).decode(_CODE_PAGE)
    if kind == "bytes":
        return bytes(raw)
    return int.from_bytes(raw, "little", signed=kind == "signed")


class Record:
    """One record of a board file, its bytes as the file holds them.

    Made empty (all zero), from bytes of the record's size, or with fields by name:
    NODEDATA(NodeSecurityLevel=10). bytes(record) gives its bytes; two records are equal when
    their bytes are. Every field is an attribute; see the class's fields().
    """

    __slots__ = ("_bytes",)
    size = 0
    _fields: dict[str, tuple[int, int, str]] = {}

    def __init__(self, data=None, **fields) -> None:
        if data is None:
            self._bytes = bytearray(self.size)
        elif isinstance(data, int):
            raise TypeError(f"a {type(self).__name__} is made from bytes, not from a number")
        else:
            self._bytes = bytearray(data)
            if len(self._bytes) != self.size:
                raise ValueError(f"a {type(self).__name__} is {self.size} bytes, not {len(self._bytes)}")
        for name, value in fields.items():
            if name not in self._fields:
                raise AttributeError(f"{type(self).__name__} has no field {name}")
            setattr(self, name, value)

    @classmethod
    def fields(cls) -> dict[str, tuple[int, int, str]]:
        """The fields in their order: name -> (offset, size, kind), kind one of "text",
        "bytes", "signed" or "unsigned"."""
        return dict(cls._fields)

    @classmethod
    def _over(cls, memory: memoryview) -> Record:
        record = cls.__new__(cls)
        record._bytes = memory
        return record

    def __bytes__(self) -> bytes:
        return bytes(self._bytes)

    def __eq__(self, other) -> bool:
        return type(other) is type(self) and self._bytes == other._bytes

    __hash__ = None  # records change

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._fields)
        return f"{type(self).__name__}({shown})"

    def copy(self) -> Record:
        return type(self)(self._bytes)

    def asdict(self) -> dict:
        return {name: getattr(self, name) for name in self._fields}


def _field_property(record: str, name: str, offset: int, size: int, kind: str) -> property:
    def get(self):
        return _decode(size, kind, bytes(self._bytes[offset:offset + size]))

    def put(self, value):
        encoded = _encode(record, name, size, kind, value)
        self._bytes[offset:offset + len(encoded)] = encoded

    return property(get, put, doc=_describe(record, name, size, kind))


def _record_class(name: str, size: int, fields: list) -> type:
    namespace = {
        "__slots__": (),
        "__doc__": f"The {size}-byte record {name}, fields {', '.join(f[0] for f in fields)}.",
        "size": size,
        "_fields": {field: (offset, length, kind) for field, offset, length, kind in fields},
    }
    for field, offset, length, kind in fields:
        namespace[field] = _field_property(name, field, offset, length, kind)
    return type(name, (Record,), namespace)


for _name, (_size, _fields) in _kiv.layouts().items():
    globals()[_name] = _record_class(_name, _size, _fields)
    __all__.append(_name)
del _name, _size, _fields


class SupplementalRecord:
    """One user's supplemental record of USERS.SUP: an entry of 10 bytes per conference
    (USERSSUPMESSAGE, its WaitingMessages) and one of 2 bytes per file area (USERSSUPFILE).

    conference(c) and file_area(a), counted from 1, are views of the record's bytes: changing
    them changes the record.
    """

    __slots__ = ("_bytes", "conferences", "file_areas")

    def __init__(self, conferences: int, file_areas: int, data=None) -> None:
        self.conferences = conferences
        self.file_areas = file_areas
        size = conferences * USERSSUPMESSAGE.size + file_areas * USERSSUPFILE.size  # noqa: F821
        self._bytes = bytearray(size if data is None else data)
        if len(self._bytes) != size:
            raise ValueError(f"this board's supplemental record is {size} bytes, not {len(self._bytes)}")

    def conference(self, c: int):
        if not 1 <= c <= self.conferences:
            raise IndexError(f"the board has conferences 1 to {self.conferences}, not {c}")
        at = (c - 1) * USERSSUPMESSAGE.size  # noqa: F821
        return USERSSUPMESSAGE._over(memoryview(self._bytes)[at:at + USERSSUPMESSAGE.size])  # noqa: F821

    def file_area(self, a: int):
        if not 1 <= a <= self.file_areas:
            raise IndexError(f"the board has file areas 1 to {self.file_areas}, not {a}")
        at = self.conferences * USERSSUPMESSAGE.size + (a - 1) * USERSSUPFILE.size  # noqa: F821
        return USERSSUPFILE._over(memoryview(self._bytes)[at:at + USERSSUPFILE.size])  # noqa: F821

    def __bytes__(self) -> bytes:
        return bytes(self._bytes)

    def __eq__(self, other) -> bool:
        return isinstance(other, SupplementalRecord) and self._bytes == other._bytes

    __hash__ = None

    def __repr__(self) -> str:
        waiting = [self.conference(c).WaitingMessages for c in range(1, self.conferences + 1)]
        return f"SupplementalRecord(WaitingMessages={waiting})"


# ---- Arguments ----

def _number(what: str, value, low: int, high: int) -> int:
    if not isinstance(value, int):
        raise TypeError(f"{what} is an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} is from {low} to {high}, not {value}")
    return value


def _record_number(n) -> int:
    return _number("a record number", n, 1, 0x7FFF)


def _conference_number(c) -> int:
    return _number("a conference number", c, -0x8000, 0x7FFF)


def _key(key) -> int:
    return _number("a user key", key, 0, 0xFFFFFFFF)


def _path(path) -> bytes:
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"a path holds no NUL: {path!r}")  # the toolkit would take the name before it
    return encoded


def _into(record_type: type, into):
    if into is None:
        return record_type()
    if type(into) is not record_type:
        raise TypeError(f"a {record_type.__name__} is read here, not a {type(into).__name__}")
    return into


class _ClosedOnExit:
    """Closed at the end of a with statement."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, *exception) -> None:
        self.close()


# ---- The board ----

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
        super().__init__(board, USERSDATA)  # noqa: F821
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
                                     next_one, MIDXDATA()._bytes)  # noqa: F821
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
        self.node = ConfigurationFile(number, NODEDATA)  # noqa: F821
        self.sysdat1 = ConfigurationFile(number, SYSDAT1DATA)  # noqa: F821
        self.sysdat2 = ConfigurationFile(number, SYSDAT2DATA)  # noqa: F821
        self.users = Users(number, self.number_of_message_areas, self.number_of_file_areas)
        self.conferences = NumberedFile(number, MCONFDATA)  # noqa: F821
        self.file_areas = NumberedFile(number, FAREADATA)  # noqa: F821
        self._open = True

    def doors(self, directory) -> ConfigurationFile:
        """DOORS.TMP in the directory given."""
        return ConfigurationFile(self._number, DOORSTMPDATA, directory)  # noqa: F821

    def pointers(self, conference: int) -> NumberedFile:
        """The conference's pointer file Mnnnn.PTR."""
        return NumberedFile(self._number, MPTRDATA, conference)  # noqa: F821

    def message_index(self, conference: int) -> MessageIndex:
        """The conference's index file Mnnnn.IDX."""
        return MessageIndex(self._number, MIDXDATA, conference)  # noqa: F821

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


# ---- The shared-file layer ----

def _checked_mode(mode: str) -> str:
    if not isinstance(mode, str) or not mode or mode[0] not in "rwa" or any(c not in "+bt" for c in mode[1:].replace(
            "x", "", 1 if mode[0] == "w" else 0)) or mode.count("+") > 1:
        raise ValueError(f"a mode is r, w or a, then any of +, b and t (and x after w), not {mode!r}")
    return mode


class HeldLock:
    """A lock of a file's bytes, held until released: with file.lock(offset, length): ..."""

    def __init__(self, file: File, offset: int, length: int) -> None:
        self._file = file
        file._file.lock(_number("an offset", offset, 0, (1 << 63) - 1), _number("a length", length, 0, 0xFFFFFFFF))
        self._held = True

    def release(self) -> None:
        if self._held:
            self._held = False
            self._file._file.unlock()

    def __enter__(self) -> HeldLock:
        return self

    def __exit__(self, *exception) -> None:
        self.release()


class File(_ClosedOnExit):
    """A file opened with a sharing mode; every read and write holds the lock of its bytes.

    Made by kiv.open(). Binary: read() gives bytes. A lock that another node keeps through the
    wait (a minute) raises kiv.Error with errno EACCES, nothing moved.
    """

    def __init__(self, path, mode: str = "r+b", share: int = SH_DENYNO) -> None:
        if share not in _SHARING_MODES:
            raise ValueError(f"a sharing mode is one of {', '.join(map(hex, _SHARING_MODES))}, not {share!r}")
        self.name = path
        self.mode = _checked_mode(mode)
        self._file = _kiv.File(_path(path), mode, share)

    def read(self, size: int) -> bytes:
        """Up to `size` bytes (at most 65,535) from the position, under the lock of those bytes."""
        return self._file.read(_number("a size", size, 0, 0xFFFF))

    def readinto(self, buffer) -> int:
        """Fills a record (or any writable buffer) from the position; returns the bytes read."""
        return self._file.readinto(buffer._bytes if isinstance(buffer, Record) else buffer)

    def write(self, data) -> int:
        """Writes the bytes of data (or of a record) at the position, under their lock."""
        return self._file.write(data._bytes if isinstance(data, Record) else data)

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        return self._file.seek(offset, whence)

    def tell(self) -> int:
        return self._file.tell()

    def lock(self, offset: int, length: int) -> HeldLock:
        """Takes the lock of `length` bytes at `offset`, waiting as a transfer waits, and holds it
        until the HeldLock is released, for a read, a change and a write that no other node may
        come between. Transfers inside it take no lock of their own. One lock at a time."""
        return HeldLock(self, offset, length)

    def fileno(self) -> int:
        return self._file.fileno()

    @property
    def closed(self) -> bool:
        return self._file.closed

    def close(self) -> None:
        """Releases a held lock and closes the file."""
        self._file.close()


def open(path, mode: str = "r+b", share: int = SH_DENYNO) -> File:  # noqa: A001 - as the layer's fsopen
    """Opens a DOS path (or a host path) with a standard mode and a sharing mode (SH_DENYNO or
    SH_DENYWR). A missing file raises at once; a file that another node's sharing mode keeps
    is tried for a minute first. The file is created only by "w" and "a" modes."""
    return File(path, mode, share)


class Reader(_ClosedOnExit):
    """A text file that other nodes may be writing, line by line: for line in kiv.Reader(path).

    CR LF comes as "\\n", a Ctrl-Z ends the file; lines are str of code page 437, or bytes with
    encoding=None. Bytes appended after the open are not read. A chunk that another node keeps
    locked through a minute raises kiv.Error; the next line tries it again.
    """

    def __init__(self, path, encoding: str | None = _CODE_PAGE) -> None:
        self.name = path
        self.encoding = encoding
        self._reader = _kiv.Reader(_path(path))

    def readline(self):
        """The next line with its "\\n", or "" (b"") at the end."""
        line = self._reader.readline()
        if line is None:
            line = b""
        return line if self.encoding is None else line.decode(self.encoding)

    def __iter__(self):
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def close(self) -> None:
        self._reader.close()


def copy_file(source, target) -> None:
    """Copies source to target in 61,440-byte blocks, both opened deny-write, and gives the
    target the source's date and time. Reports nothing, as the toolkit's copy: a missing source
    creates no target; compare the files where it matters."""
    _kiv.copy_file(_path(source), _path(target))
