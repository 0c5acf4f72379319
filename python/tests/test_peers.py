"""A Python node beside the board's other nodes, each a real process: a C node (tests/peer),
privlvl, and a DOS program under the DOS emulator."""

import fcntl
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile

import pytest

import kiv
from conftest import PRIVLVL, Peer, Running, key_of

NODE_RECORD = ("0", "256")


def level_in(node) -> int:
    return struct.unpack_from("<h", pathlib.Path(node, "NODE.DAT").read_bytes(), 119)[0]


def test_a_python_node_and_a_c_node_posting_to_one_user_lose_no_update(board):
    users = pathlib.Path(board.sysdat2.read().Node1sMainDirectory, "MWORK", "USERS.DAT")
    posts = 300
    # The C node keeps user 1's MessagesPosted (byte 181 of record 1) counting up under the lock
    # of the record, while this node posts as user 1 through the toolkit's counters.
    with Peer("open", users, "r+b", "64", "increment", "256", "181", "0") as other:
        other.expect("open ok")
        # Both nodes at work at once, however the machine schedules them: this node goes on
        # posting until the other's counting shows in the record too.
        posted = 0
        while posted < posts or (board.users.read(1).MessagesPosted == posted and posted < 100 * posts):
            board.update_from_and_to(key_of(1), key_of(2), 1)
            posted += 1
        other.go_on()
        counted = int(other.finish().split()[-1])
    assert counted > 0
    assert board.users.read(1).MessagesPosted == posted + counted


def test_privlvl_waits_while_a_python_node_holds_the_node_record(node):
    with kiv.open(os.path.join(node, "NODE.DAT")) as held:
        lock = held.lock(0, 256)
        privlvl = subprocess.Popen([PRIVLVL, "77"], cwd=node, stdout=subprocess.PIPE, text=True)
        with pytest.raises(subprocess.TimeoutExpired):
            privlvl.wait(1.5)
        assert level_in(node) == 10
        lock.release()
        out, _ = privlvl.communicate(timeout=30)
    assert "Node 1's security level was 10." in out and level_in(node) == 77


def test_a_python_node_waits_while_privlvls_record_is_held_and_keeps_privlvls_level(board, node):
    with Peer("open", "NODE.DAT", "r+b", "64", "lock", *NODE_RECORD, "wait", "unlock", *NODE_RECORD,
              cwd=node) as other:
        other.expect("open ok", "lock ok")
        change = Running(board.node.change, "ATZString", "ATZ9")
        assert change.still_waiting_after(1.5)
        other.go_on()
        other.expect("unlocked")
        assert change.outcome() == "ATZ"
    subprocess.run([PRIVLVL, "88"], cwd=node, check=True, capture_output=True)
    node_record = board.node.read()
    assert (node_record.NodeSecurityLevel, node_record.ATZString) == (88, "ATZ9")


def test_a_field_change_from_python_undoes_no_other_nodes_change(board, node):
    # Another node holds the record and writes its level; the change of another field, waiting
    # meanwhile, reads the record only once that write is in, and keeps it.
    with Peer("open", "NODE.DAT", "r+b", "64", "lock", *NODE_RECORD, "wait", "write", "119", "5", "1", "write",
              "120", "0", "1", "unlock", *NODE_RECORD, cwd=node) as other:
        other.expect("open ok", "lock ok")
        change = Running(board.node.change, "NumberOfRings", 4)
        assert change.still_waiting_after(1)
        other.go_on()
        other.expect("written", "written", "unlocked")
        change.outcome()
    record = board.node.read()
    assert (record.NodeSecurityLevel, record.NumberOfRings) == (5, 4)


# ---- The DOS node ----

def dos_emulator():
    """The emulator's prefix and the DOS program, or the reason why the test cannot run."""
    program = os.environ.get("KIV_DOS_PROGRAM", "")
    script = os.environ.get("KIV_DOS_EMULATOR", "")
    if not program or not os.path.isfile(program):
        pytest.skip("no DOS program (nasm was not found when the build was configured)")
    found = subprocess.run([script, "prefix"], capture_output=True, text=True)
    if found.returncode != 0:
        pytest.skip(found.stdout.strip() + found.stderr.strip())
    return found.stdout.strip(), program


# The emulator's configuration that the DOS-node tests run it with (the processor emulated).
DOSEMURC = pathlib.Path(__file__).resolve().parents[2] / "tests" / "dosemurc"


class DosNode:
    """dosnode.asm under the emulator, carrying out a script on the drive made of `share`."""

    def __init__(self, share, script):
        prefix, program = dos_emulator()
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="kivdos"))
        for directory in ("home", "home/.dosemu", "run", "shell"):
            (self.work / directory).mkdir()
        shutil.copy(DOSEMURC, self.work / "home" / ".dosemu" / "dosemurc")
        shutil.copy(program, self.work / "shell" / "command.com")
        pathlib.Path(share, "DOSNODE.TXT").write_text("".join(line + "\r\n" for line in script))
        # Not the sanitiser runtimes that a sanitised build preloads for the module.
        environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        environment.update(PATH=f"{prefix}/bin:{os.environ['PATH']}", HOME=str(self.work / "home"),
                           XDG_RUNTIME_DIR=str(self.work / "run"), DOSEMU2_COMCOM_DIR=str(self.work / "shell"))
        # The emulator keeps /tmp/dosemu2_UID for itself: one runs at a time, as dos_node_test.sh has it.
        self.turn = open(f"/tmp/kiv-dosemu2-{os.getuid()}.lock", "a")  # never truncated: it may be another run's
        fcntl.flock(self.turn, fcntl.LOCK_EX)
        self.process = subprocess.Popen([f"{prefix}/bin/dosemu", "-dumb", "-d", str(share)], env=environment,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, start_new_session=True)

    def next(self) -> str:
        for line in self.process.stdout:
            text = line.decode("cp437", "replace").rstrip("\r\n")
            if text.startswith("DOSNODE "):
                return text[len("DOSNODE "):]
        return "(the emulator ended)"

    def expect(self, *reports):
        for report in reports:
            assert self.next() == report

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, 9)
        self.process.wait()
        self.turn.close()
        shutil.rmtree(self.work)


def test_the_dos_node_and_a_python_node_exclude_each_others_locks(place):
    node = __import__("conftest").make_board(place)
    with kiv.Board(node) as board:
        users = pathlib.Path(board.sysdat2.read().Node1sMainDirectory, "MWORK", "USERS.DAT")
        dos = DosNode(place, ["open BOARD\\MWORK\\USERS.DAT 42", "waitfor HELD", "lock 256 256", "lock 0 256",
                              "unlock 0 256", "waitfor FREE", "lock 256 256", "waitfor DONE", "unlock 256 256",
                              "close"])
        try:
            dos.expect("open BOARD\\MWORK\\USERS.DAT 42: ok")
            with kiv.open(users) as file, file.lock(256, 256):  # record 2, held by the Python node
                (place / "HELD").touch()
                dos.expect("waitfor HELD: ok", "lock 256 256: error 0021", "lock 0 256: ok", "unlock 0 256: ok")
            (place / "FREE").touch()
            dos.expect("waitfor FREE: ok", "lock 256 256: ok")
            read = Running(board.users.read, 2)  # now held by the DOS node
            assert read.still_waiting_after(1.5)
            (place / "DONE").touch()
            dos.expect("waitfor DONE: ok", "unlock 256 256: ok", "close: ok", "end")
            assert read.outcome().MessagesPosted == 1
        finally:
            dos.close()
