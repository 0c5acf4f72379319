"""Records of the board's files as objects: each record's class made from the library's table of
files and records (<kiv/records.h>), its fields attributes that read and write the record's bytes (integers as int, text as str in
the DOS code page 437), and a user's supplemental record of USERS.SUP, whose size the board's
counts of conferences and file areas give.
"""

from __future__ import annotations

from . import _kiv
from ._arguments import _number

_CODE_PAGE = "cp437"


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
        raw = bytes(value)  # its bytes, whatever its item size: len() of a view counts its items
        if len(raw) != size:
            raise ValueError(f"{where} holds exactly {size} bytes, not {len(raw)}")
        return raw
    return _number(where, value, *_range_of(size, kind)).to_bytes(size, "little", signed=kind == "signed")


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


# The library's table: each file's (name, family, place, record size, parts), each part's (record
# type, size, repeat, fields), each field's (name, offset, width, kind).
FILES = _kiv.files()
_FAMILY_USER_INDEX = 3  # USERS.IDX and ALIAS.IDX: Users.keys() gives their entries as pairs


def _record_layouts() -> dict:
    """Every record type of the table's files but the user indexes', in the table's order."""
    layouts: dict = {}
    for _name, family, _place, _size, parts in FILES:
        if family != _FAMILY_USER_INDEX:
            for record, size, _repeat, fields in parts:
                layouts.setdefault(record, (size, fields))
    return layouts


# The record classes by name.
record_types = {name: _record_class(name, size, fields) for name, (size, fields) in _record_layouts().items()}
globals().update(record_types)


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
        return self._entry(USERSSUPMESSAGE, 0, "conferences", self.conferences, c)  # noqa: F821

    def file_area(self, a: int):
        start = self.conferences * USERSSUPMESSAGE.size  # noqa: F821
        return self._entry(USERSSUPFILE, start, "file areas", self.file_areas, a)  # noqa: F821

    def _entry(self, record_type: type, start: int, what: str, count: int, n: int):
        """Entry n (from 1) of `count` entries of record_type from byte `start`, a view of the
        record's bytes."""
        if not 1 <= n <= count:
            raise IndexError(f"the board has {what} 1 to {count}, not {n}")
        at = start + (n - 1) * record_type.size
        return record_type._over(memoryview(self._bytes)[at:at + record_type.size])

    def __bytes__(self) -> bytes:
        return bytes(self._bytes)

    def __eq__(self, other) -> bool:
        return isinstance(other, SupplementalRecord) and self._bytes == other._bytes

    __hash__ = None

    def __repr__(self) -> str:
        waiting = [self.conference(c).WaitingMessages for c in range(1, self.conferences + 1)]
        return f"SupplementalRecord(WaitingMessages={waiting})"
