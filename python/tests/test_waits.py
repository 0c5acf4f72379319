"""Waits for other nodes from Python: Ctrl-C ends them within about a second with no lock left
held, in the default wait and in the fast hand-off's queue; other threads run meanwhile, on the
same board and on others; calls from several threads lose nothing of each other's."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kiv
from conftest import Peer, Running, key_of, make_board, wait_for

# A node in a process of its own: starts the board and what the case starts first, says
# "waiting", makes the call, and reports how it ended; then, once told that the other node has let
# go and its other threads have ended, whether its descriptors are those it had before.
NODE_SCRIPT = textwrap.dedent("""
    import os, sys, threading, time
    import kiv
    board = kiv.Board(sys.argv[1])
    users = os.path.join(board.sysdat2.read().Node1sMainDirectory, "MWORK", "USERS.DAT")
    before = sorted(os.listdir("/proc/self/fd"))
    exec(sys.argv[3])
    print("waiting", flush=True)
    try:
        exec(sys.argv[2])
        print("ended", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    sys.stdin.readline()  # the other node has let go: the node's other threads end their calls
    for thread in threading.enumerate():
        if thread is not threading.main_thread():
            thread.join(30)  # and with them the files that each of them kept of the board
    print("descriptors", "kept" if sorted(os.listdir("/proc/self/fd")) == before else "leaked", flush=True)
""")

# (the call, the file that another node holds, relative to the node's directory, and the record;
# what the node starts before the call, if anything)
WAITS = {
    "a user record": ("board.users.read(1)", "../BOARD/MWORK/USERS.DAT", ("0", "256")),
    "a message counter": (f"board.update_from_and_to({key_of(1)}, {key_of(2)}, 1)", "../BOARD/MWORK/USERS.DAT",
                          ("0", "256")),
    "a locked transfer": ("kiv.open(users).read(256)", "../BOARD/MWORK/USERS.DAT", ("0", "256")),
    "a held lock": ("kiv.open(users).lock(0, 256)", "../BOARD/MWORK/USERS.DAT", ("0", "256")),
    "the text reader's chunk": ("kiv.Reader(users).readline()", "../BOARD/MWORK/USERS.DAT", ("0", "256")),
    # The other thread keeps a file of the board's of its own while it waits.
    "a record that another thread of the board waits for too": (
        "board.users.read(1)", "../BOARD/MWORK/USERS.DAT", ("0", "256"),
        "threading.Thread(target=board.users.read, args=(1,), daemon=True).start(); time.sleep(0.3)"),
    "the node record": ("board.node.read()", "NODE.DAT", ("0", "256")),
    "a field change": ("board.node.change('NodeSecurityLevel', 3)", "NODE.DAT", ("0", "256")),
}
WAIT_CASES = [(call, held, record, first[0] if first else "") for call, held, record, *first in WAITS.values()]


# The wait of the nodes: the default, and the fast hand-off's queue in the kernel.
SETTINGS = {"default wait": "0", "fast hand-off": "1"}


@pytest.mark.parametrize("fast_handoff", list(SETTINGS.values()), ids=list(SETTINGS))
@pytest.mark.parametrize("call, held, record, first", WAIT_CASES, ids=list(WAITS))
def test_ctrl_c_ends_a_wait_within_a_second_and_leaves_no_lock(node, call, held, record, first, fast_handoff):
    with Peer("open", held, "r+b", "64", "lock", *record, "wait", "unlock", *record, cwd=node) as holder:
        holder.expect("open ok", "lock ok")
        waiting = subprocess.Popen([sys.executable, "-c", NODE_SCRIPT, node, call, first], cwd=node, text=True,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   env={**os.environ, "KIV_FAST_HANDOFF": fast_handoff})
        try:
            assert waiting.stdout.readline() == "waiting\n"
            time.sleep(1.5)  # into the wait's sleeps
            interrupted = time.monotonic()
            waiting.send_signal(signal.SIGINT)
            assert waiting.stdout.readline() == "interrupted\n"
            assert time.monotonic() - interrupted < 1.5
            holder.go_on()
            holder.expect("unlocked")
            # No lock of the interrupted node's is left, nor a descriptor of the file it waited for.
            with Peer("open", held, "r+b", "64", "lock", *record, cwd=node) as other:
                other.expect("open ok", "lock ok")
            waiting.stdin.write("\n")
            waiting.stdin.flush()
            assert waiting.stdout.readline() == "descriptors kept\n"
        finally:
            waiting.kill()
            waiting.wait()


def test_other_threads_run_while_one_waits_for_another_node(board):
    users = pathlib.Path(board.sysdat2.read().Node1sMainDirectory, "MWORK", "USERS.DAT")
    with Peer("open", users, "r+b", "64", "lock", "256", "256", "wait", "unlock", "256", "256") as holder:
        holder.expect("open ok", "lock ok")
        read = Running(board.users.read, 2)
        counted, until = 0, time.monotonic() + 0.5
        while time.monotonic() < until:
            counted += 1
        assert read.still_waiting_after(0) and counted > 10000
        holder.go_on()
        assert read.outcome().MessagesPosted == 1


# While one thread waits for a record that another process holds, another thread works on
# another board (posting messages), or on other records of the same board (writing and reading
# them: the board's counters take turns in the process, see test_calls_from_several_threads_take_turns),
# and ends first.
def post_on_another_board(board, place):
    other_place = place / "OTHER"
    other_place.mkdir()
    second = kiv.Board(make_board(other_place))

    def work():
        for _ in range(200):
            second.update_from_and_to(key_of(3), key_of(4), 2)
        return second.users.read(3).MessagesPosted == 2 + 200

    return work, second.close


def write_other_records(board, place):
    def work():
        for n in range(200):
            board.users.write(3, kiv.USERSDATA(MessagesPosted=n))
            board.node.change("NodeSecurityLevel", n)
        return board.users.read(3).MessagesPosted == 199 and board.node.read().NodeSecurityLevel == 199

    return work, lambda: None


ELSEWHERE = {"another board": post_on_another_board, "other records of the board": write_other_records}


@pytest.mark.parametrize("elsewhere", list(ELSEWHERE.values()), ids=list(ELSEWHERE))
def test_a_thread_goes_on_elsewhere_while_another_waits_for_another_process(board, place, elsewhere):
    users = pathlib.Path(board.sysdat2.read().Node1sMainDirectory, "MWORK", "USERS.DAT")
    work, done = elsewhere(board, place)
    with Peer("open", users, "r+b", "64", "lock", "0", "256", "wait", "unlock", "0", "256") as holder:
        holder.expect("open ok", "lock ok")
        waiting = Running(board.update_from_and_to, key_of(1), key_of(2), 1)  # user 1, whose record is held
        working = Running(work)
        assert working.outcome(timeout=20)
        assert waiting.still_waiting_after(0)
        holder.go_on()
        holder.expect("unlocked")
        waiting.outcome()
    assert board.users.read(1).MessagesPosted == 1
    done()


# A message posted while another node holds, for seconds, what the counters' call locks: the
# bytes held (the file in MWORK, and its first byte and length on the sample board).
COUNTERS_KEPT_OUT = {
    # after the sender's change: the seconds of the wait make it again for the recipient's alone
    "the recipient's USERS.SUP record": ("USERS.SUP", lambda board: (board.supplemental_length,) * 2),
    # before either change: the call waits for the index before it changes anything
    "USERS.IDX": ("USERS.IDX", lambda board: (0, 6 * board.number_of_users)),
}


@pytest.mark.parametrize("name, held", list(COUNTERS_KEPT_OUT.values()), ids=list(COUNTERS_KEPT_OUT))
def test_a_message_kept_out_for_seconds_counts_each_user_once(board, name, held):
    path = pathlib.Path(board.sysdat2.read().Node1sMainDirectory, "MWORK", name)
    offset, length = held(board)
    posted, waiting = board.users.read(1).MessagesPosted, board.users.read_supplemental(2).conference(3).WaitingMessages
    with Peer("open", path, "r+b", "64", "lock", offset, length, "wait", "unlock", offset, length) as holder:
        holder.expect("open ok", "lock ok")
        post = Running(board.update_from_and_to, key_of(1), key_of(2), 3)
        assert post.still_waiting_after(2.5)  # past two of its slices
        holder.go_on()
        holder.expect("unlocked")
        post.outcome()
    assert board.users.read(1).MessagesPosted == posted + 1
    assert board.users.read_supplemental(2).conference(3).WaitingMessages == waiting + 1


def files_open_under(directory) -> list:
    """The files of the board's directory that this process has open."""
    links = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            links.append(os.readlink(f"/proc/self/fd/{fd}"))
        except FileNotFoundError:  # the descriptor of the listing itself
            pass
    return [link for link in links if link.startswith(str(directory))]


def test_a_close_while_another_thread_waits_ends_that_wait_and_leaves_nothing_open(node, place):
    board = kiv.Board(node)
    users = pathlib.Path(board.sysdat2.read().Node1sMainDirectory, "MWORK", "USERS.DAT")
    with Peer("open", users, "r+b", "64", "lock", "0", "256", "wait") as holder:
        holder.expect("open ok", "lock ok")
        read = Running(board.users.read, 1)
        assert read.still_waiting_after(0.3)
        closing = time.monotonic()
        board.close()  # waits for the call, which gives up within its second
        assert time.monotonic() - closing < 2.5
        with pytest.raises(kiv.Error, match="^The board is closed$"):
            read.outcome()
    assert files_open_under(place) == []


def blocked_in_the_kernels_queue(path) -> bool:
    """Whether a lock request on the file waits in the kernel's queue (a "->" line of /proc/locks)."""
    inode = f":{os.stat(path).st_ino} "
    with open("/proc/locks") as locks:
        return any("->" in line and inode in line for line in locks)


def test_with_the_fast_hand_off_a_python_waiter_waits_in_the_kernels_queue(node, monkeypatch):
    monkeypatch.setenv("KIV_FAST_HANDOFF", "1")
    with kiv.Board(node) as board:
        users = pathlib.Path(board.sysdat2.read().Node1sMainDirectory, "MWORK", "USERS.DAT")
        with Peer("open", users, "r+b", "64", "lock", "256", "256", "wait", "unlock", "256", "256") as holder:
            holder.expect("open ok", "lock ok")
            read = Running(board.users.read, 2)
            wait_for(lambda: blocked_in_the_kernels_queue(users), timeout=5)
            holder.go_on()
            holder.expect("unlocked")
            assert read.outcome().MessagesPosted == 1


def test_calls_from_several_threads_take_turns(board):
    rounds, workers = 50, 4
    seen_wrong = []

    def post_and_read():
        mine = kiv.USERSDATA()
        for _ in range(rounds):
            board.update_from_and_to(key_of(3), key_of(4), 2)
            if board.users.read(5, into=mine).MessagesPosted != 4:  # another thread's record in the buffer
                seen_wrong.append(mine.MessagesPosted)

    threads = [threading.Thread(target=post_and_read) for _ in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not seen_wrong
    assert board.users.read(3).MessagesPosted == 2 + rounds * workers
    assert board.users.read_supplemental(4).conference(2).WaitingMessages == 4 + rounds * workers


def test_a_forked_child_uses_the_board_as_a_node_of_its_own(board):
    # Another thread holds the toolkit's turn, waiting for another node, as the process forks.
    users = pathlib.Path(board.sysdat2.read().Node1sMainDirectory, "MWORK", "USERS.DAT")
    with Peer("open", users, "r+b", "64", "lock", "256", "256", "wait", "unlock", "256", "256") as holder:
        holder.expect("open ok", "lock ok")
        read = Running(board.users.read, 2)
        time.sleep(0.3)
        child = os.fork()
        if child == 0:
            try:
                board.update_from_and_to(key_of(1), key_of(1), 1)
                os._exit(0 if board.users.read(1).MessagesPosted == 1 else 1)
            finally:
                os._exit(2)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        holder.go_on()
        read.outcome()
    assert board.users.read(1).MessagesPosted == 1


# A node whose daemon thread waits in a call for another node's lock as the interpreter exits. The
# exit takes a while (a finaliser sleeps), so that the waiting thread looks for the GIL meanwhile.
EXIT_SCRIPT = textwrap.dedent("""
    import os, sys, threading, time
    import kiv
    class Slow:
        def __del__(self):
            time.sleep(1)
    slow = Slow()
    board = kiv.Board(sys.argv[1])
    node_record = kiv.open("NODE.DAT")
    calls = {"change": lambda: board.node.change("NodeSecurityLevel", 3), "read": lambda: node_record.read(10),
             "lock": lambda: node_record.lock(0, 10), "user": lambda: board.users.read(1)}
    threading.Thread(target=calls[sys.argv[2]], daemon=True).start()
    time.sleep(0.5)  # into the wait
    print("exiting", flush=True)
    sys.exit(3)
""")


@pytest.mark.parametrize("call, held", [("change", "NODE.DAT"), ("read", "NODE.DAT"), ("lock", "NODE.DAT"),
                                        ("user", "../BOARD/MWORK/USERS.DAT")])
def test_the_interpreter_exits_with_its_status_while_a_daemon_thread_waits_in_a_call(node, call, held):
    with Peer("open", held, "r+b", "64", "lock", "0", "256", "wait", cwd=node) as holder:
        holder.expect("open ok", "lock ok")
        ended = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, node, call], cwd=node, capture_output=True,
                               text=True, timeout=60)
        assert (ended.returncode, ended.stdout, ended.stderr) == (3, "exiting\n", "")


# A node that opens the board over and over while SIGINT comes every few milliseconds, each
# interrupt once (the handler disarms itself); after each opening, interrupted or not, the
# process is where it was and a board opens, and at the end no descriptor of a board is left.
OPENINGS_SCRIPT = textwrap.dedent("""
    import gc, os, signal, sys
    import kiv
    armed = False
    def interrupt(*_):
        global armed
        if armed:
            armed = False
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, interrupt)
    here, interrupted = os.getcwd(), 0
    kiv.Board(sys.argv[1]).close()
    descriptors = sorted(os.listdir("/proc/self/fd"))
    print("ready", flush=True)
    for _ in range(int(sys.argv[2])):
        armed = True
        try:
            kiv.Board(sys.argv[1]).close()
        except KeyboardInterrupt:
            interrupted += 1
        armed = False
        try:
            assert os.getcwd() == here, os.getcwd()
            kiv.Board(sys.argv[1]).close()
        except BaseException as error:
            print("left open:", repr(error), flush=True)
            sys.exit(1)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the signals that still come as it ends
    gc.collect()
    if sorted(os.listdir("/proc/self/fd")) != descriptors:
        print("descriptors left open", flush=True)
        sys.exit(1)
    print("interrupted", interrupted, flush=True)
""")


def test_an_interrupt_anywhere_in_the_opening_leaves_no_board_open(node):
    opening = subprocess.Popen([sys.executable, "-c", OPENINGS_SCRIPT, node, "3000"], stdout=subprocess.PIPE,
                               text=True)
    try:
        assert opening.stdout.readline() == "ready\n"
        while opening.poll() is None:
            opening.send_signal(signal.SIGINT)
            time.sleep(0.0005)
        out = opening.stdout.read()
        assert opening.returncode == 0, out
        assert int(out.split()[-1]) > 20  # the openings were interrupted, many times
    finally:
        opening.kill()
        opening.wait()


def test_an_interrupt_after_the_start_up_gives_the_board_back(node, monkeypatch):
    # The opening's last step, after the toolkit's start-up, raises as Ctrl-C there would.
    def interrupted(board_number):
        raise KeyboardInterrupt

    before = os.getcwd()
    monkeypatch.setattr(kiv._board._kiv, "counts", interrupted)
    with pytest.raises(KeyboardInterrupt):
        kiv.Board(node)
    monkeypatch.undo()
    assert os.getcwd() == before
    with kiv.Board(node) as board:
        assert len(board.users) == board.number_of_users
