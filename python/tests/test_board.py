"""The board from Python: start-up, the configuration records, the numbered files, the users,
the searches and the counters, on a sample board."""

import errno
import os
import pathlib
import pickle
import pydoc
import struct

import pytest

import kiv
from conftest import CONFERENCES, FILE_AREAS, USERS, descriptors, key_of, make_board


def test_start_up_reads_the_node_and_the_main_directory_and_leaves_the_current_directory(node, place):
    before = os.getcwd()
    with kiv.Board(node) as board:
        assert os.getcwd() == before
        assert (board.number_of_users, board.number_of_message_areas, board.number_of_file_areas) == (
            USERS, CONFERENCES, FILE_AREAS)
        assert board.supplemental_length == 10 * CONFERENCES + 2 * FILE_AREAS and board.is_share
        assert os.path.samefile(board.sysdat2.read().Node1sMainDirectory, place / "BOARD")
        assert os.getcwd() == before
    assert board.closed and os.getcwd() == before


def test_a_relative_node_directory_is_where_it_led_at_the_opening(node, place, monkeypatch):
    monkeypatch.chdir(place)
    with kiv.Board(os.path.relpath(node, place)) as board:
        monkeypatch.chdir("/")  # the process moves on; the board stays where it was opened
        assert board.node.read().NodeSecurityLevel == 10 and len(board.users) == USERS
        (pathlib.Path(node) / "DOORS.TMP").write_bytes(bytes(range(256)))
        assert bytes(board.doors(".").read().Data) == bytes(range(256))  # relative to node 1's directory
        assert os.getcwd() == "/"


def test_a_dos_path_with_a_drive_letter_opens_the_board(node, place, monkeypatch):
    monkeypatch.setenv("KIV_DRIVE_Q", str(place))
    with kiv.Board("Q:\\" + os.path.relpath(node, place)) as board:
        assert board.node.read().NodeSecurityLevel == 10 and len(board.users) == USERS
    with pytest.raises(kiv.Error) as missing:
        kiv.Board("Q:\\NODE9")
    assert missing.value.status == kiv.Status.NOT_FOUND


def test_several_boards_open_at_once_and_a_closed_board_refuses(node, place):
    other_place = place / "OTHER"
    other_place.mkdir()
    other = make_board(other_place, "--no-aliases")
    open_before = descriptors()
    with kiv.Board(node) as board, kiv.Board(other) as second, kiv.Board(node) as again:
        board.node.change("NodeSecurityLevel", 33)
        second.node.change("NodeSecurityLevel", 44)
        assert (again.node.read().NodeSecurityLevel, second.node.read().NodeSecurityLevel) == (33, 44)
        board.update_from_and_to(key_of(1), key_of(2), 1)
        assert again.users.read(1).MessagesPosted == 1 and second.users.read(1).MessagesPosted == 0
        assert second.users.find(5 * 40503) is None and board.users.find(5 * 40503) == 5  # each its own SYSDAT1
    with pytest.raises(kiv.Error, match="The board is closed") as closed:
        board.node.read()
    assert closed.value.status == kiv.Status.MISUSE
    with kiv.Board(node) as reopened:  # a closed board leaves the next to open as ever
        assert reopened.node.read().NodeSecurityLevel == 33
        kiv.Board(node)  # let go of without closing: closed as it goes
        with pytest.raises(kiv.Error, match="The board is closed"):  # not the board open now
            again.users.read(1)
    assert descriptors() == open_before
    with pytest.raises(ValueError):
        kiv.Board(node + "\0/elsewhere")


def test_configuration_records_read_write_and_change(board, node):
    record = board.node.read()
    assert record.NodeSecurityLevel == 10
    record.NodeSecurityLevel = 20
    record.ATZString = "ATZ1"
    board.node.write(record)
    with open(os.path.join(node, "NODE.DAT"), "rb") as raw:
        assert struct.unpack_from("<h", raw.read(), 119)[0] == 20
    assert board.node.change("NodeSecurityLevel", 30) == 20
    assert board.node.change("ATZString", "AT") == "ATZ1"
    again = board.node.read(into=record)
    assert again is record and (record.NodeSecurityLevel, record.ATZString) == (30, "AT")
    with open(os.path.join(node, "NODE.DAT"), "rb") as raw:
        assert raw.read()[131:136] == b"AT\0\x31\0"  # the text's bytes after its NUL stay


def test_a_bad_value_is_refused_before_anything_is_written(board, node):
    path = os.path.join(node, "NODE.DAT")
    stamp, content = os.stat(path).st_mtime_ns, open(path, "rb").read()
    for field, value in [("NodeSecurityLevel", 40000), ("ATZString", "A" * 16), ("ATZString", "€"),
                         ("ReservedDataArea", b"x")]:
        with pytest.raises(ValueError):
            board.node.change(field, value)
    with pytest.raises(TypeError):
        board.node.write(kiv.USERSDATA())
    assert open(path, "rb").read() == content and os.stat(path).st_mtime_ns == stamp


def test_doors_tmp_in_a_directory_of_the_callers(board, place):
    (place / "DOORS.TMP").write_bytes(bytes(range(256)))
    doors = board.doors(place)
    assert bytes(doors.read().Data) == bytes(range(256))
    doors.write(kiv.DOORSTMPDATA(bytes(256)))
    assert (place / "DOORS.TMP").read_bytes() == bytes(256)


def test_users_by_number_by_key_counted_and_iterated(board):
    assert len(board.users) == USERS
    posted = [user.MessagesPosted for user in board.users]
    assert posted == [n - 1 for n in range(1, USERS + 1)]
    assert board.users.find(key_of(3)) == 3 and board.users.find(5 * 40503) == 5  # an alias
    assert board.users.find(12345) is None and board.users.by_key(12345) is None
    assert board.users.by_key(key_of(2)).MessagesPosted == 1
    assert sorted(board.users.keys()) == board.users.keys() and len(board.users.keys(aliases=True)) == USERS
    user = board.users.read(4)
    user.MessagesPosted = 99
    board.users.write(4, user)
    assert board.users.read(4).MessagesPosted == 99
    board.users.write(USERS + 1, user)  # one more record at the end
    assert len(board.users) == USERS + 1


def test_counters_and_supplemental_records(board):
    before = board.users.read_supplemental(2).conference(3).WaitingMessages
    board.update_from_and_to(key_of(1), key_of(2), 3)
    assert board.users.read(1).MessagesPosted == 1
    assert board.users.read_supplemental(2).conference(3).WaitingMessages == before + 1
    board.adjust_waiting_messages(key_of(2), 3, -1000)
    assert board.users.read_supplemental(2).conference(3).WaitingMessages == 0
    record = board.users.read_supplemental(2)
    record.conference(1).WaitingMessages = 12
    board.users.write_supplemental(2, record)
    assert board.users.read_supplemental(2) == record
    for bad in [lambda: board.update_from_and_to(-1, 1, 1), lambda: board.update_from_and_to(1, 1 << 32, 1),
                lambda: board.adjust_waiting_messages(1, 1, 1 << 15), lambda: board.users.read(0),
                lambda: board.users.read(1 << 15)]:
        with pytest.raises(ValueError):
            bad()


def test_conferences_message_indexes_and_file_areas(board):
    assert len(board.conferences) == CONFERENCES and len(board.file_areas) == FILE_AREAS
    assert isinstance(board.conferences.read(1), kiv.MCONFDATA) and len(board.file_areas.read(2).Data) == 1280
    index = board.message_index(2)
    assert len(index) == 0 and index.search(10) is None and index.get_next(10) is None
    for n, number in enumerate([10, 20, 30], 1):
        index.write(n, kiv.MIDXDATA(MessageNumber=number))
    other = board.message_index(3)  # another conference's file: the one before is closed first
    other.write(1, kiv.MIDXDATA(MessageNumber=-5))
    assert [index.search(n) for n in (20, 25, 5)] == [2, None, None]
    assert [index.get_next(n) for n in (5, 15, 30, 31)] == [1, 2, 3, None]
    assert other.get_next(-100) == 1 and len(other) == 1 and len(index) == 3
    pointers = board.pointers(2)
    pointers.write(1, kiv.MPTRDATA(bytes([7]) * 239))
    assert pointers.read(1).Data == bytes([7]) * 239 and len(pointers) == 1


def test_a_board_with_aliases_disabled(place):
    with kiv.Board(make_board(place, "--no-aliases")) as board:
        assert board.users.find(5 * 40503) is None and board.users.keys(aliases=True) == []


# A node directory that cannot be entered: (what stands at the path, its errno and OSError subclass).
UNENTERABLE = [
    ("nothing", lambda path: None, errno.ENOENT, FileNotFoundError),
    ("a file", lambda path: path.write_bytes(b""), errno.ENOTDIR, NotADirectoryError),
]


@pytest.mark.parametrize("what, make, error, host_class", UNENTERABLE, ids=[case[0] for case in UNENTERABLE])
def test_a_node_directory_that_cannot_be_entered_raises_kiv_error(place, node, what, make, error, host_class):
    path = place / "NODE9"
    make(path)
    before = os.getcwd()
    with pytest.raises(kiv.Error) as raised:
        kiv.Board(path)
    assert raised.value.message == f"Unable to open: {path}" and raised.value.errno == error
    assert raised.value.status == kiv.Status.NOT_FOUND and str(raised.value.status) == "not found"
    assert isinstance(raised.value, host_class) and isinstance(raised.value, OSError)
    copied = pickle.loads(pickle.dumps(raised.value))
    assert (copied.errno, copied.status, copied.message) == (error, kiv.Status.NOT_FOUND, raised.value.message)
    assert os.getcwd() == before
    with kiv.Board(node):  # nothing of the failed start stays open
        pass


# Every call on a board's parts, given the board and the node's directory: a closed board refuses each.
CALLS_ON_A_BOARD = {
    "node read": lambda b, n: b.node.read(),
    "node write": lambda b, n: b.node.write(kiv.NODEDATA()),
    "node change": lambda b, n: b.node.change("NodeSecurityLevel", 1),
    "sysdat1 read": lambda b, n: b.sysdat1.read(),
    "sysdat2 write": lambda b, n: b.sysdat2.write(kiv.SYSDAT2DATA()),
    "doors write": lambda b, n: b.doors(n).write(kiv.DOORSTMPDATA()),
    "users count": lambda b, n: len(b.users),
    "user read": lambda b, n: b.users.read(1),
    "user write": lambda b, n: b.users.write(1, kiv.USERSDATA()),
    "users iterated": lambda b, n: list(b.users),
    "user found": lambda b, n: b.users.find(key_of(1)),
    "user by key": lambda b, n: b.users.by_key(key_of(1)),
    "user keys": lambda b, n: b.users.keys(),
    "supplemental read": lambda b, n: b.users.read_supplemental(1),
    "supplemental write": lambda b, n: b.users.write_supplemental(1, kiv.SupplementalRecord(CONFERENCES, FILE_AREAS)),
    "conference read": lambda b, n: b.conferences.read(1),
    "file areas count": lambda b, n: len(b.file_areas),
    "pointers count": lambda b, n: len(b.pointers(1)),
    "pointer write": lambda b, n: b.pointers(2).write(1, kiv.MPTRDATA()),
    "index search": lambda b, n: b.message_index(1).search(1),
    "index next": lambda b, n: b.message_index(3).get_next(1),
    "counters": lambda b, n: b.update_from_and_to(key_of(1), key_of(2), 1),
    "waiting messages": lambda b, n: b.adjust_waiting_messages(key_of(1), 1, 1),
}


@pytest.mark.parametrize("call", list(CALLS_ON_A_BOARD.values()), ids=list(CALLS_ON_A_BOARD))
def test_every_call_on_a_closed_board_says_that_it_is_closed(node, call):
    (pathlib.Path(node) / "DOORS.TMP").write_bytes(bytes(256))
    with kiv.Board(node) as board:
        call(board, node)  # the call is sound on the open board
    with pytest.raises(kiv.Error, match="^The board is closed$"):
        call(board, node)


@pytest.mark.parametrize("conference", [0, -5, -32768, CONFERENCES + 1, 32767])
def test_a_conference_that_the_board_does_not_have_is_refused_and_makes_no_file(board, place, conference):
    work = place / "BOARD" / "MWORK"
    files = sorted(os.listdir(work))
    for call in [lambda: len(board.pointers(conference)), lambda: board.pointers(conference).read(1),
                 lambda: board.pointers(conference).write(1, kiv.MPTRDATA()),
                 lambda: len(board.message_index(conference)), lambda: board.message_index(conference).search(1),
                 lambda: board.message_index(conference).get_next(1)]:
        with pytest.raises(ValueError, match=f"the board has conferences 1 to {CONFERENCES}, not {conference}"):
            call()
    assert sorted(os.listdir(work)) == files
    assert len(board.pointers(CONFERENCES)) == 0  # the board's own go on


def test_help_names_the_boards_parts_and_reprs_say_what_each_is(board, node):
    shown = pydoc.render_doc(kiv.Board, renderer=pydoc.plaintext)
    for name in ["node", "sysdat1", "sysdat2", "users", "conferences", "file_areas", "number_of_users",
                 "number_of_message_areas", "number_of_file_areas", "supplemental_length", "is_share"]:
        assert f"\n |  {name}\n |      " in shown, name
    assert repr(board) == f"<kiv.Board {node!r} open>"
    assert [repr(part) for part in (board.node, board.users, board.conferences, board.pointers(2),
                                    board.message_index(3), board.doors("/tmp"))] == [
        "<kiv.ConfigurationFile NODE.DAT: NODEDATA>", "<kiv.Users USERS.DAT: USERSDATA>",
        "<kiv.NumberedFile MCONF.DAT: MCONFDATA>", "<kiv.NumberedFile M0002.PTR: MPTRDATA>",
        "<kiv.MessageIndex M0003.IDX: MIDXDATA>", "<kiv.ConfigurationFile DOORS.TMP in '/tmp': DOORSTMPDATA>"]
    with pytest.raises(AttributeError):
        board.users = None


def test_a_write_past_the_end_extends_the_file_with_zero_records_as_the_toolkits_does(board):
    board.users.write(USERS + 3, kiv.USERSDATA(MessagesPosted=9))
    assert len(board.users) == USERS + 3 and board.users.read(USERS + 3).MessagesPosted == 9
    assert bytes(board.users.read(USERS + 1)) == bytes(256) == bytes(board.users.read(USERS + 2))
