"""Records as objects: the layouts' fields as attributes, the code page, the ranges, and the
round trip of any bytes."""

import array

import pytest
from hypothesis import given, strategies as st

import kiv

RECORDS = [kiv.NODEDATA, kiv.SYSDAT1DATA, kiv.SYSDAT2DATA, kiv.DOORSTMPDATA, kiv.MCONFDATA, kiv.MPTRDATA,
           kiv.MIDXDATA, kiv.FAREADATA, kiv.USERSDATA, kiv.USERSSUPMESSAGE, kiv.USERSSUPFILE]


def test_fields_are_those_of_the_layouts():
    node = kiv.NODEDATA.fields()
    assert len(node) == 26 and kiv.NODEDATA.size == 256
    assert node["NodeSecurityLevel"] == (119, 2, "signed")
    assert node["MaximumBaudRate"] == (97, 2, "unsigned")
    assert node["InitializationString"] == (0, 81, "text") and node["ATH1String"] == (179, 16, "text")
    assert node["ReservedDataArea"] == (195, 61, "bytes")
    assert kiv.SYSDAT2DATA.fields()["Node1sMainDirectory"] == (0, 81, "text")
    assert kiv.SYSDAT1DATA.fields()["AliasesEnabled"] == (157, 2, "signed")
    assert kiv.USERSDATA.fields()["MessagesPosted"] == (181, 4, "unsigned")
    assert kiv.MIDXDATA.fields()["MessageNumber"] == (8, 4, "signed")
    assert kiv.USERSSUPMESSAGE.fields()["WaitingMessages"] == (8, 2, "signed")
    assert [r.size for r in RECORDS] == [256, 256, 256, 256, 256, 239, 16, 1280, 256, 10, 2]


def test_fields_read_and_write_their_bytes_little_endian():
    node = kiv.NODEDATA(NodeSecurityLevel=-2, MaximumBaudRate=0xABCD, ATZString="AT&F")
    raw = bytes(node)
    assert raw[119:121] == b"\xfe\xff" and raw[97:99] == b"\xcd\xab" and raw[131:136] == b"AT&F\0"
    users = kiv.USERSDATA(MessagesPosted=65536)
    assert bytes(users)[181:185] == b"\x00\x00\x01\x00"
    assert kiv.NODEDATA(raw) == node and kiv.NODEDATA(raw) is not node


def test_text_is_code_page_437_and_the_bytes_after_the_nul_stay():
    raw = bytearray(256)
    raw[131:147] = b"\x80\xe1\x9b\0garbage\0\xff\xff\xff\xff"
    node = kiv.NODEDATA(raw)
    assert node.ATZString == "Çß¢"
    node.ATZString = "ÄÖ"
    assert bytes(node)[131:147] == b"\x8e\x99\0\0garbage\0\xff\xff\xff\xff"
    node.ATZString = ""
    assert bytes(node)[131:147] == b"\0\x99\0\0garbage\0\xff\xff\xff\xff"


def test_text_without_a_nul_reads_whole():
    node = kiv.NODEDATA(bytes(131) + b"A" * 16 + bytes(109))
    assert node.ATZString == "A" * 16


# Every kind of field, each with values out of its range or of its code page, and a type that it
# does not take. A refused value changes nothing.
BAD_VALUES = [
    (kiv.NODEDATA, "NodeSecurityLevel", [32768, -32769, 1 << 40], ["1", 1.0, None]),
    (kiv.NODEDATA, "MaximumBaudRate", [65536, -1], ["9600"]),
    (kiv.MIDXDATA, "MessageNumber", [1 << 31, -(1 << 31) - 1], [b"\0\0\0\0"]),
    (kiv.USERSDATA, "MessagesPosted", [1 << 32, -1], [2.5]),
    (kiv.NODEDATA, "ATZString", ["A" * 16, "A" * 100, "€", "日本", "a\0b"], [b"ATZ", 7]),
    (kiv.NODEDATA, "InitializationString", ["x" * 81, "\u2028"], [None]),
    (kiv.SYSDAT2DATA, "Node1sMainDirectory", ["C:\\" + "B" * 78], [["C:\\BBS"]]),
    (kiv.NODEDATA, "ReservedDataArea", [bytes(60), bytes(62), b""], ["x" * 61, 0]),
    (kiv.MCONFDATA, "Data", [bytes(255)], [list(range(256))]),
]


@pytest.mark.parametrize("record_type, field, out_of_range, wrong_types", BAD_VALUES,
                         ids=[f"{r.__name__}.{f}" for r, f, _, _ in BAD_VALUES])
def test_bad_values_are_refused_and_change_nothing(record_type, field, out_of_range, wrong_types):
    record = record_type(bytes(range(256)) * (record_type.size // 256) + bytes(range(record_type.size % 256)))
    before = bytes(record)
    for value in out_of_range:
        with pytest.raises(ValueError, match=field):
            setattr(record, field, value)
    for value in wrong_types:
        with pytest.raises(TypeError, match=field):
            setattr(record, field, value)
    assert bytes(record) == before


def test_ranges_reach_their_ends():
    node = kiv.NODEDATA(NodeSecurityLevel=-32768, MaximumBaudRate=65535, ATZString="A" * 15)
    assert (node.NodeSecurityLevel, node.MaximumBaudRate, node.ATZString) == (-32768, 65535, "A" * 15)
    assert kiv.USERSDATA(MessagesPosted=(1 << 32) - 1).MessagesPosted == (1 << 32) - 1


def test_records_of_the_wrong_size_or_unknown_fields_are_refused():
    with pytest.raises(ValueError):
        kiv.NODEDATA(bytes(255))
    with pytest.raises(AttributeError):
        kiv.NODEDATA(NodeLevel=3)
    with pytest.raises(AttributeError):
        kiv.NODEDATA().NodeLevel = 3


def test_supplemental_entries_are_views_of_the_record():
    record = kiv.SupplementalRecord(3, 2)
    record.conference(2).WaitingMessages = 7
    record.file_area(2).Data = b"\x01\x02"
    assert bytes(record) == bytes(18) + b"\x07\x00" + bytes(12) + b"\x01\x02"
    with pytest.raises(IndexError):
        record.conference(4)
    with pytest.raises(ValueError):
        kiv.SupplementalRecord(3, 2, bytes(33))


@pytest.mark.parametrize("record_type", RECORDS, ids=lambda r: r.__name__)
@given(data=st.data())
def test_decode_then_encode_gives_the_same_bytes(record_type, data):
    raw = data.draw(st.binary(min_size=record_type.size, max_size=record_type.size))
    record = record_type(raw)
    for name, (offset, size, kind) in record_type.fields().items():
        value = getattr(record, name)
        if kind == "text" and b"\0" not in raw[offset:offset + size]:
            with pytest.raises(ValueError):  # the whole field is text: no room for its NUL
                setattr(record, name, value)
        else:
            setattr(record, name, value)
    assert bytes(record) == raw


# Views of every kind as a record's bytes and as a bytes field's: a strided view gives its bytes
# in its order, a view of wider items its bytes, never its count of items.
def test_records_and_fields_take_any_view_by_its_bytes():
    raw = bytes(range(256))
    backwards = memoryview(raw[::-1] * 2)[::2]
    assert bytes(kiv.NODEDATA(backwards)) == raw[::-1][::2] + raw[::-1][::2]
    words = memoryview(array.array("H", range(128)))  # 128 items of 2 bytes
    assert bytes(kiv.MCONFDATA(words)) == bytes(words)
    record = kiv.MCONFDATA()
    record.Data = words
    assert bytes(record) == bytes(words) and len(bytes(record)) == 256
    node = kiv.NODEDATA()
    with pytest.raises(ValueError, match="exactly 61 bytes, not 122"):
        node.ReservedDataArea = memoryview(array.array("H", range(61)))
    assert bytes(node) == bytes(256)
    node.ReservedDataArea = memoryview(raw[::-1])[:122:2]
    assert bytes(node)[195:] == raw[::-1][:122:2]
    supplemental = kiv.SupplementalRecord(3, 2, memoryview(array.array("H", range(17))))
    assert supplemental.conference(1).WaitingMessages == 4
