"""Every failure of a call on the board raises kiv.Error with its fixed message and the board
handle's status, and leaves no descriptor, lock or heap block behind: the board stays usable,
or, when it did not start, is closed."""

import gc
import os
import pathlib
import resource
import signal

import pytest

import kiv
from conftest import Peer, descriptors, heap_in_use, make_board

S = kiv.Status

REPEATS = 20  # a leak of the smallest heap block of the sample board, 4 bytes, shows over five times these


def main_directory(node) -> pathlib.Path:
    return pathlib.Path(node).parent / "BOARD"


def cut(path, length):
    os.truncate(path, length)


# Start-up: (what is done to a fresh board, the message, the status, the file to find unheld
# afterwards).
START_FAILURES = [
    ("no SYSDAT2.DAT", lambda n: os.remove(f"{n}/SYSDAT2.DAT"), "Unable to open: SYSDAT2.DAT", S.NOT_FOUND, None),
    ("short SYSDAT2.DAT", lambda n: cut(f"{n}/SYSDAT2.DAT", 100), "Disk read error: SYSDAT2.DAT", S.MALFORMED,
     "SYSDAT2.DAT"),
    ("no SYSDAT1.DAT", lambda n: os.remove(main_directory(n) / "SYSDAT1.DAT"), "Unable to open: SYSDAT1.DAT",
     S.NOT_FOUND, None),
    ("main directory without a NUL", lambda n: pathlib.Path(n, "SYSDAT2.DAT").write_bytes(b"A" * 256),
     "Unable to open: SYSDAT1.DAT", S.MALFORMED, None),
    ("no MWORK", lambda n: os.rename(main_directory(n) / "MWORK", main_directory(n) / "OLD"),
     "Unable to open: MCONF.DAT", S.NOT_FOUND, None),
    ("short USERS.IDX", lambda n: cut(main_directory(n) / "MWORK/USERS.IDX", 7), "Disk read error: USERS.IDX",
     S.MALFORMED, "MWORK/USERS.IDX"),
    ("short ALIAS.IDX", lambda n: cut(main_directory(n) / "MWORK/ALIAS.IDX", 0), "Disk read error: ALIAS.IDX",
     S.OUT_OF_RANGE, "MWORK/ALIAS.IDX"),
    ("too many conferences", lambda n: cut(main_directory(n) / "MWORK/MCONF.DAT", 3277 * 256),
     "Too many conferences and file areas for USERS.SUP", S.MALFORMED, "MWORK/MCONF.DAT"),
]


def held_by_nobody(path) -> bool:
    """Whether another node can open the file deny-write (no handle of this process has it open
    to write) and lock its first record."""
    with Peer("open", path, "r+b", "32", "lock", "0", "256") as other:
        return other.line() == "open ok" and other.line() == "lock ok"


def fail(action):
    try:
        action()
    except kiv.Error:
        return
    pytest.fail("no kiv.Error")


def assert_leaves_nothing(action, message, status, unheld):
    with pytest.raises(kiv.Error) as first:
        action()
    assert (first.value.message, first.value.status) == (message, status)
    for _ in range(REPEATS):  # what the interpreter keeps for itself, it has taken by now
        fail(action)
    gc.collect()
    open_before, heap_before = descriptors(), heap_in_use()
    for _ in range(5 * REPEATS):
        fail(action)
    gc.collect()
    assert descriptors() == open_before
    assert heap_in_use() - heap_before < 4 * 5 * REPEATS
    if unheld is not None:
        assert held_by_nobody(unheld)


@pytest.mark.parametrize("what, spoil, message, status, unheld", START_FAILURES, ids=[case[0] for case in START_FAILURES])
def test_a_start_that_fails_raises_and_leaves_the_board_closed(place, what, spoil, message, status, unheld):
    node = make_board(place)
    spoil(node)
    before = os.getcwd()
    assert_leaves_nothing(lambda: kiv.Board(node), message, status, unheld and (
        f"{node}/{unheld}" if not unheld.startswith("MWORK") else main_directory(node) / unheld))
    assert os.getcwd() == before
    with kiv.Board(make_board(place)):  # nothing of the failed start stays open
        pass


# An open board: (what is done, the call that fails, the message, the status, the file to find unheld).
BOARD_FAILURES = [
    ("no NODE.DAT", lambda b, n: os.remove(f"{n}/NODE.DAT"), lambda b: b.node.read(), "Unable to open: NODE.DAT",
     S.NOT_FOUND, None),
    ("short NODE.DAT", lambda b, n: cut(f"{n}/NODE.DAT", 255), lambda b: b.node.read(), "Disk read error: NODE.DAT",
     S.MALFORMED, "NODE.DAT"),
    ("short NODE.DAT, a field change", lambda b, n: cut(f"{n}/NODE.DAT", 120),
     lambda b: b.node.change("NodeSecurityLevel", 1), "Disk read error: NODE.DAT", S.MALFORMED, "NODE.DAT"),
    ("no DOORS.TMP", lambda b, n: None, lambda b: b.doors("/nonexistent").read(), "Unable to open: DOORS.TMP",
     S.NOT_FOUND, None),
    ("a user beyond the file", lambda b, n: None, lambda b: b.users.read(7), "Disk read error: USERS.DAT",
     S.OUT_OF_RANGE, None),
    ("a supplemental record beyond the file", lambda b, n: None, lambda b: b.users.read_supplemental(9),
     "Disk read error: USERS.SUP", S.OUT_OF_RANGE, None),
    ("a conference's index without MWORK", lambda b, n: os.rename(main_directory(n) / "MWORK",
                                                                  main_directory(n) / "OLD"),
     lambda b: len(b.message_index(2)), "Unable to open: Conference IDX file", S.NOT_FOUND, None),
    # The board keeps a numbered file open from its first use, as the nodes do (MCONF.DAT, counted
    # at the opening, stays readable): a file first used after MWORK has gone cannot be opened.
    ("a conference's pointers without MWORK", lambda b, n: os.rename(main_directory(n) / "MWORK",
                                                                     main_directory(n) / "OLD"),
     lambda b: b.pointers(1).read(1), "Unable to open: Conference PTR file", S.NOT_FOUND, None),
]


@pytest.mark.parametrize("what, spoil, call, message, status, unheld", BOARD_FAILURES,
                         ids=[c[0] for c in BOARD_FAILURES])
def test_a_fatal_error_on_an_open_board_raises_and_the_board_goes_on(place, what, spoil, call, message, status, unheld):
    node = make_board(place)
    with kiv.Board(node) as board:
        board.node.read()
        spoil(board, node)
        assert_leaves_nothing(lambda: call(board), message, status, unheld and f"{node}/{unheld}")
        assert board.users.read(2).MessagesPosted == 1  # still usable


def test_a_write_that_can_never_pass_raises_disk_write_error(board):
    users = pathlib.Path(board.sysdat2.read().Node1sMainDirectory, "MWORK", "USERS.DAT")
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (users.stat().st_size, limits[1]))  # as a full disk would
    try:
        open_before = descriptors()
        with pytest.raises(kiv.Error) as raised:
            board.users.write(7, kiv.USERSDATA())
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, previous)
    assert raised.value.message == "Disk write error: USERS.DAT" and raised.value.errno is not None
    assert raised.value.status == kiv.Status.IO and str(raised.value.status) == "I/O error"
    assert isinstance(raised.value, OSError) and descriptors() == open_before
    assert len(board.users) == 6


def test_the_shared_file_layer_raises_with_the_hosts_cause(place):
    with pytest.raises(kiv.Error) as missing:
        kiv.open(place / "MISSING.DAT")
    assert missing.value.errno == 2 and str(missing.value).startswith("Unable to open: ")
    assert missing.value.status is None  # not a call on a board
    with pytest.raises(kiv.Error) as directory:
        kiv.Reader(place)
    assert directory.value.errno is not None
    for bad in [lambda: kiv.open(place / "X", "rw"), lambda: kiv.open(place / "X", "r", 0x50),
                lambda: kiv.open(place / "X", "q")]:
        with pytest.raises(ValueError):
            bad()
    assert not (place / "X").exists()
