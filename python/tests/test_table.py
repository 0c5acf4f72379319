"""The library's table of records, read through ctypes from libkiv.so, against the layouts of the
Python core, which move onto the table later: every layout of the core is a record type of the
table, with its size and fields, and the table's others are those the core makes no class of."""

import ctypes
import os

import pytest

import kiv
from kiv import _kiv

LIBRARY = os.environ.get("KIV_SHARED_LIBRARY")
KINDS = {1: "signed", 2: "unsigned", 3: "text", 4: "bytes"}
# The user indexes' entry: the core searches the indexes but makes no record class of them.
NOT_IN_THE_CORE = {"UserIndexEntry"}


class FileInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("family", ctypes.c_int), ("place", ctypes.c_int),
                ("record_size", ctypes.c_size_t), ("part_count", ctypes.c_size_t)]


class PartInfo(ctypes.Structure):
    _fields_ = [("record", ctypes.c_char_p), ("size", ctypes.c_size_t), ("repeat", ctypes.c_int),
                ("field_count", ctypes.c_size_t)]


class FieldInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("offset", ctypes.c_size_t), ("width", ctypes.c_size_t),
                ("kind", ctypes.c_int)]


@pytest.fixture(scope="module")
def table():
    if not LIBRARY:
        pytest.skip("no shared library in this build (KIV_SHARED_LIBRARY unset)")
    library = ctypes.CDLL(LIBRARY)
    library.kiv_file_count.restype = ctypes.c_size_t
    library.kiv_file_at.restype = ctypes.POINTER(FileInfo)
    library.kiv_file_at.argtypes = [ctypes.c_size_t]
    library.kiv_part_at.restype = ctypes.POINTER(PartInfo)
    library.kiv_part_at.argtypes = [ctypes.POINTER(FileInfo), ctypes.c_size_t]
    library.kiv_field_at.restype = ctypes.POINTER(FieldInfo)
    library.kiv_field_at.argtypes = [ctypes.POINTER(PartInfo), ctypes.c_size_t]
    records = {}
    for i in range(library.kiv_file_count()):
        file = library.kiv_file_at(i)
        for p in range(file.contents.part_count):
            part = library.kiv_part_at(file, p)
            fields = [library.kiv_field_at(part, f).contents for f in range(part.contents.field_count)]
            records[part.contents.record.decode()] = (
                part.contents.size,
                [(f.name.decode(), f.offset, f.width, KINDS[f.kind]) for f in fields])
    return records


def test_the_cores_layouts_are_the_tables_records(table):
    layouts = {name: (size, [tuple(field) for field in fields]) for name, (size, fields) in _kiv.layouts().items()}
    assert set(table) - set(layouts) == NOT_IN_THE_CORE
    assert layouts == {name: layout for name, layout in table.items() if name not in NOT_IN_THE_CORE}
    assert table["NODEDATA"][1][15] == ("NodeSecurityLevel", 119, 2, "signed")
    assert kiv.USERSSUPMESSAGE.size == table["USERSSUPMESSAGE"][0] == 10
