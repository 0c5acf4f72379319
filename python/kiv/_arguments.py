"""The arguments of the board's and the files' calls, checked before they reach the core: a
number in the range of its field in the toolkit, a path without a NUL, and a record to read into
that is of the file's own record type.
"""

from __future__ import annotations

import os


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
