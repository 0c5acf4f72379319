"""The library's table of records, read through ctypes from libkiv.so, against the module's
record classes: every class is a record type of the table, with its size and fields, and the
table's others are those the module makes no class of. The module is a binding of that library:
it loads libkiv.so.0, not a copy of its own."""

import ctypes
import os
import subprocess
import sys

import pytest

import kiv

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


def test_the_record_classes_are_the_tables_records(table):
    classes = {name: getattr(kiv, name) for name in kiv.__all__
               if isinstance(getattr(kiv, name), type) and issubclass(getattr(kiv, name), kiv.Record)
               and getattr(kiv, name) is not kiv.Record}
    layouts = {name: (record.size, [(field, *place) for field, place in record.fields().items()])
               for name, record in classes.items()}
    assert set(table) - set(layouts) == NOT_IN_THE_CORE
    assert layouts == {name: layout for name, layout in table.items() if name not in NOT_IN_THE_CORE}
    assert table["NODEDATA"][1][15] == ("NodeSecurityLevel", 119, 2, "signed")
    assert kiv.USERSSUPMESSAGE.size == table["USERSSUPMESSAGE"][0] == 10


def test_the_module_loads_the_shared_library():
    # A process that imports kiv and nothing else of the library maps libkiv.so.0, once.
    maps = subprocess.run([sys.executable, "-c", "import kiv; print(open('/proc/self/maps').read())"],
                          capture_output=True, text=True, check=True).stdout
    loaded = {os.path.realpath(line.split()[-1]) for line in maps.splitlines() if "/libkiv.so" in line}
    assert len(loaded) == 1 and os.path.basename(loaded.pop()).startswith("libkiv.so.0")
