"""Waits for other nodes from Python: Ctrl-C ends them within about a second with no lock left
held, other threads run meanwhile, and calls from several threads take turns."""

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
from conftest import Peer, Running, key_of

# A node in a process of its own: starts the board, says "waiting", makes the call, and reports
# how it ended and whether its descriptors are those it had; then waits for a line.
NODE_SCRIPT = textwrap.dedent("""
    import os, sys, threading, time
    import kiv
    board = kiv.Board(sys.argv[1])
    users = os.path.join(board.sysdat2.read().Node1sMainDirectory, "MWORK", "USERS.DAT")
    before = sorted(os.listdir("/proc/self/fd"))
    print("waiting", flush=True)
    try:
        exec(sys.argv[2])
        print("ended")
    except KeyboardInterrupt:
        print("interrupted")
    time.sleep(0.2)  # a thread that the call started may still be in its wait: not counted
    print("descriptors", "kept" if sorted(os.listdir("/proc/self/fd")) == before else "leaked", flush=True)
    sys.stdin.readline()
""")

# (the call, the file that another node holds, relative to the node's directory, and the record)
WAITS = {
    "a user record": ("board.users.read(1)", "../BOARD/MWORK/USERS.DAT", ("0", "256")),
    "a message counter": (f"board.update_from_and_to({key_of(1)}, {key_of(2)}, 1)", "../BOARD/MWORK/USERS.DAT",
                          ("0", "256")),
    "a locked transfer": ("kiv.open(users).read(256)", "../BOARD/MWORK/USERS.DAT", ("0", "256")),
    "the toolkit, while another thread waits in it": (
        "threading.Thread(target=board.users.read, args=(1,), daemon=True).start(); time.sleep(0.3); "
        "board.number_of_users == len(board.users)", "../BOARD/MWORK/USERS.DAT", ("0", "256")),
    "the node record": ("board.node.read()", "NODE.DAT", ("0", "256")),
    "a field change": ("board.node.change('NodeSecurityLevel', 3)", "NODE.DAT", ("0", "256")),
}


@pytest.mark.parametrize("call, held, record", list(WAITS.values()), ids=list(WAITS))
def test_ctrl_c_ends_a_wait_within_a_second_and_leaves_no_lock(node, call, held, record):
    with Peer("open", held, "r+b", "64", "lock", *record, "wait", "unlock", *record, cwd=node) as holder:
        holder.expect("open ok", "lock ok")
        waiting = subprocess.Popen([sys.executable, "-c", NODE_SCRIPT, node, call], cwd=node, text=True,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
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
