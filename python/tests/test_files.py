"""The shared-file layer from Python, with no board: sharing modes, locked transfers, a held
lock, the text reader and the copy, against another node in a process of its own."""

import array
import errno
import os
import subprocess
import sys
import textwrap
import time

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


# Buffers of every kind: (the buffer, what readinto does with it, what write does with it). A
# strided view and a read-only buffer to read into are refused before anything moves; any
# C-contiguous buffer moves its bytes, whatever its item size or shape.
def buffer_cases():
    strided = memoryview(bytearray(range(16)))[::-1]
    every_other = memoryview(bytearray(range(32)))[::2]
    words = array.array("H", range(8))  # an item size of 2
    triples = memoryview(bytearray(range(15))).cast("B", (5, 3))  # two dimensions, contiguous
    return [
        ("strided backwards", strided, BufferError, BufferError),
        ("every other byte", every_other, BufferError, BufferError),
        ("read-only bytes", bytes(range(16)), BufferError, 16),
        ("read-only view", memoryview(bytes(range(16))), BufferError, 16),
        ("items of two bytes", words, 16, 16),
        ("two dimensions", triples, 15, 15),
    ]


@pytest.mark.parametrize("what, buffer, read, written", buffer_cases(), ids=[case[0] for case in buffer_cases()])
def test_every_buffer_is_taken_by_its_bytes_or_refused_whole(shared, what, buffer, read, written):
    content = shared.read_bytes()
    raw = bytes(memoryview(buffer).cast("B")) if memoryview(buffer).contiguous else None
    with kiv.open(shared) as file:
        file.seek(0x40)
        if isinstance(written, int):
            assert file.write(buffer) == written
        else:
            with pytest.raises(written):
                file.write(buffer)
        assert file.tell() == 0x40 + (written if isinstance(written, int) else 0)
        after_write = shared.read_bytes()
        expected = content if raw is None else content[:0x40] + raw + content[0x40 + len(raw):]
        assert after_write == expected
        before = bytes(memoryview(buffer).tobytes())
        file.seek(0)
        if isinstance(read, int):
            assert file.readinto(buffer) == read
            assert memoryview(buffer).cast("B").tobytes() == after_write[:read]
        else:
            with pytest.raises(read):
                file.readinto(buffer)
            assert memoryview(buffer).tobytes() == before and file.tell() == 0


def test_a_strided_buffer_never_reaches_outside_its_object(shared):
    # Under the C library's allocator a write in front of the bytearray's block aborts the process.
    script = textwrap.dedent(f"""
        import kiv
        data = bytearray(16)
        with kiv.open({str(shared)!r}) as file:
            for view in (memoryview(data)[::-1], memoryview(data)[1::3]):
                for call in (file.readinto, file.write):
                    try:
                        call(view)
                    except BufferError:
                        pass
        del data
        print("whole")
    """)
    run = subprocess.run([sys.executable, "-c", script], env={**os.environ, "PYTHONMALLOC": "malloc"},
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "whole\n"), run.stderr
    assert shared.read_bytes() == bytes(range(256)) * 4


# A held lock, and a transfer that lies outside it in part or whole, against another node's lock
# of those outside bytes: (the held lock, the transfer's position and size, the other's lock).
OUTSIDE_THE_HELD_LOCK = {
    "after it": ((0, 10), 2000, 3, (2000, 10)),
    "across its end": ((0, 10), 5, 10, (12, 1)),
    "across its start": ((100, 10), 95, 10, (96, 1)),
    "over it": ((100, 10), 90, 30, (115, 1)),
}


@pytest.mark.parametrize("write", [True, False], ids=["write", "read"])
@pytest.mark.parametrize("held, position, size, other", list(OUTSIDE_THE_HELD_LOCK.values()),
                         ids=list(OUTSIDE_THE_HELD_LOCK))
def test_a_transfer_outside_a_held_lock_waits_for_another_nodes_lock(shared, held, position, size, other, write):
    content = shared.read_bytes()
    with kiv.open(shared) as file, file.lock(*held):
        with Peer("open", shared, "r+b", "64", "lock", *other, "wait", "unlock", *other) as node:
            node.expect("open ok", "lock ok")
            file.seek(position)
            transfer = Running(file.write, b"\xee" * size) if write else Running(file.read, size)
            assert transfer.still_waiting_after(1.5)
            assert shared.read_bytes()[position:position + size] != b"\xee" * size
            node.go_on()
            node.expect("unlocked")
            assert transfer.outcome() == (size if write else content[position:position + size])
        # The held lock is held whole still, and the bytes outside it are free again.
        start, length = held
        with Peer("open", shared, "r+b", "64", "lock", start, 1, "lock", start + length - 1, 1, "lock", *other) as node:
            node.expect("open ok", "lock busy", "lock busy", "lock ok")
    if write:
        assert shared.read_bytes()[position:position + size] == b"\xee" * size


def test_a_forked_childs_copy_of_a_held_lock_holds_nothing(shared):
    with kiv.open(shared) as file:
        lock = file.lock(0, 10)
        child = os.fork()
        if child == 0:
            try:
                file.seek(0)
                file.write(b"child")  # waits for the parent's lock, as any other node's write
                os._exit(0)
            finally:
                os._exit(1)
        try:
            time.sleep(1.5)
            assert shared.read_bytes()[:5] == bytes(range(5))
            assert os.waitpid(child, os.WNOHANG) == (0, 0)
        finally:
            lock.release()
            _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0 and shared.read_bytes()[:5] == b"child"


def test_a_lock_takes_only_the_offsets_of_the_layer(shared):
    with kiv.open(shared) as file:
        for offset, length in [(2**32 + 100, 10), (2**31 + 5, 10), (2**31, 1), (-1, 1), (0, 2**32)]:
            with pytest.raises(ValueError):
                file.lock(offset, length)
        with Peer("open", shared, "r+b", "64", "lock", "100", "10", "lock", "5", "1") as node:
            node.expect("open ok", "lock ok", "lock ok")  # nothing of them was locked
        with file.lock(2**31 - 1, 0xFFFFFFFF):
            with Peer("open", shared, "r+b", "64", "lock", 2**31 - 1, 1, "lock", 2**32, 1) as node:
                node.expect("open ok", "lock busy", "lock busy")


def test_the_reader_gives_lines_with_nuls_whole(place):
    text = place / "NULS.TXT"
    text.write_bytes(b"abc\0def\nghi\n\0\0\r\n\0" + b"x\0" * 20000 + b"\n")  # the last line crosses a chunk
    with kiv.Reader(text, encoding=None) as reader:
        assert list(reader) == [b"abc\0def\n", b"ghi\n", b"\0\0\n", b"\0" + b"x\0" * 20000 + b"\n"]
    with kiv.Reader(text) as reader:
        assert reader.readline() == "abc\0def\n"


def test_the_twenty_first_reader_says_that_twenty_are_open(place):
    text = place / "R.TXT"
    text.write_bytes(b"line\n")
    readers = [kiv.Reader(text) for _ in range(20)]
    try:
        with pytest.raises(kiv.Error) as raised:
            kiv.Reader(text)
        assert raised.value.message == f"Unable to open: {text}" and raised.value.errno == errno.EMFILE
        assert str(raised.value) == f"Unable to open: {text} (20 readers are open in this process, the most at once)"
        readers.pop().close()
        with kiv.Reader(text) as reader:
            assert reader.readline() == "line\n"
    finally:
        for reader in readers:
            reader.close()


def test_files_and_readers_show_what_they_are(shared):
    with kiv.open(shared, "rb", kiv.SH_DENYWR) as file:
        assert repr(file) == f"<kiv.File {shared!r} mode='rb' share=SH_DENYWR>"
        with file.lock(256, 10) as lock:
            assert repr(lock) == f"<kiv.HeldLock of 10 bytes at 256 of {shared!r}, held>"
    assert repr(file).endswith(" closed>") and repr(lock).endswith(", released>")
    with kiv.Reader(shared) as reader:
        assert repr(reader) == f"<kiv.Reader {shared!r}>"
