"""The shared-file layer from Python, with no board: sharing modes, locked transfers, a held
lock, the text reader and the copy, against another node in a process of its own."""

import os

import pytest

import kiv
from conftest import Peer, Running


@pytest.fixture
def shared(place):
    path = place / "SHARED.DAT"
    path.write_bytes(bytes(range(256)) * 4)
    return path


def test_transfers_move_the_bytes_at_the_position(shared):
    with kiv.open(shared) as file:
        file.seek(256)
        assert file.read(4) == bytes(range(4)) and file.tell() == 260
        record = kiv.USERSDATA()
        file.seek(0)
        assert file.readinto(record) == 256 and bytes(record) == bytes(range(256))
        record.MessagesPosted = 7
        file.seek(512)
        assert file.write(record) == 256
        file.seek(1020)
        assert file.read(100) == bytes(range(252, 256))  # the end of the file
    assert shared.read_bytes()[512 + 181:512 + 185] == b"\x07\0\0\0"
    assert file.closed
    with pytest.raises(ValueError):
        file.read(1)


def test_a_sharing_mode_keeps_out_what_it_denies(shared):
    with kiv.open(shared, "rb", kiv.SH_DENYWR):
        with Peer("open", shared, "r+b", "64", "open", shared, "rb", "64") as other:
            assert other.line().startswith("open refused")
            other.expect("open ok")
    with Peer("open", shared, "r+b", "32", "wait") as other:
        other.expect("open ok")
        opening = Running(kiv.open, shared, "r+b")  # waits for the other node's deny-write
        assert opening.still_waiting_after(1.5)
        other.go_on()
        opening.outcome().close()


def test_a_transfer_waits_for_another_nodes_lock_of_its_bytes(shared):
    with Peer("open", shared, "r+b", "64", "lock", "100", "10", "wait", "write", "100", "9", "10", "unlock", "100",
              "10") as other, kiv.open(shared) as file:
        other.expect("open ok", "lock ok")
        file.seek(0)
        assert file.read(100) == bytes(range(100))  # bytes next to the lock pass
        file.seek(105)
        read = Running(file.read, 1)
        assert read.still_waiting_after(1.5)
        other.go_on()
        other.expect("written", "unlocked")
        assert read.outcome() == b"\x09"


def test_a_held_lock_keeps_other_nodes_out_until_released(shared):
    with kiv.open(shared) as file:
        with file.lock(256, 256):
            with Peer("open", shared, "r+b", "64", "lock", "300", "1", "lock", "0", "256") as other:
                other.expect("open ok", "lock busy", "lock ok")
            file.seek(256)
            data = bytearray(file.read(256))  # inside the lock: the transfers leave it held
            data[0] = 0xEE
            file.seek(256)
            file.write(data)
            with Peer("open", shared, "r+b", "64", "lock", "256", "1") as other:
                other.expect("open ok", "lock busy")
            with pytest.raises(RuntimeError):
                file.lock(0, 1)
        with Peer("open", shared, "r+b", "64", "lock", "256", "256") as other:
            other.expect("open ok", "lock ok")
    assert shared.read_bytes()[256] == 0xEE


def test_closing_a_file_releases_its_held_lock(shared):
    file = kiv.open(shared)
    file.lock(0, 10)
    file.close()
    with Peer("open", shared, "r+b", "64", "lock", "0", "10") as other:
        other.expect("open ok", "lock ok")


def test_the_reader_gives_lines_as_the_board_writes_them(place):
    text = place / "NEWS.TXT"
    long_line = "x" * 10000
    text.write_bytes(b"Welcome\r\n\x81ber alles\r\r\n" + long_line.encode() + b"\nlast\r\x1anot a line\r\n")
    with kiv.Reader(text) as reader:
        assert list(reader) == ["Welcome\n", "über alles\n", long_line + "\n", "last\r"]
    with kiv.Reader(text, encoding=None) as reader:
        assert reader.readline() == b"Welcome\n"
    with pytest.raises(kiv.Error):
        kiv.Reader(place / "MISSING.TXT")


def test_the_reader_raises_on_a_chunk_cut_away_and_goes_on_once_it_is_back(place):
    text = place / "LOG.TXT"
    text.write_bytes(b"a\n" * 20000)  # two chunks
    with kiv.Reader(text) as reader:
        assert reader.readline() == "a\n"
        for _ in range(15359):
            reader.readline()
        os.truncate(text, 30720)
        with pytest.raises(kiv.Error, match="Disk read error"):
            reader.readline()
        text.write_bytes(b"a\n" * 20000)
        assert sum(1 for _ in reader) == 20000 - 15360


def test_the_copy_keeps_the_bytes_and_the_stamp(place, shared):
    os.utime(shared, ns=(1_000_000_000, 1_500_000_000_123))
    kiv.copy_file(shared, place / "COPY.DAT")
    assert (place / "COPY.DAT").read_bytes() == shared.read_bytes()
    assert os.stat(place / "COPY.DAT").st_mtime_ns == 1_500_000_000_123
    kiv.copy_file(place / "MISSING.DAT", place / "NONE.DAT")
    assert not (place / "NONE.DAT").exists()
