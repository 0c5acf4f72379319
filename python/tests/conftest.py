"""What the module's tests share: sample boards, another node played by a real process, and
the descriptors, locks and heap of this process counted before and after."""

import ctypes
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import kiv

MAKEBOARD = os.environ.get("KIV_MAKEBOARD", "")
PEER = os.environ.get("KIV_PEER", "")
PRIVLVL = os.environ.get("KIV_PRIVLVL", "")

# On the sample board user n has the key n x 2654435761 (modulo 2^32), and aliases n x 40503.
USERS, CONFERENCES, FILE_AREAS = 6, 3, 2


def key_of(n: int) -> int:
    return n * 2654435761 % (1 << 32)


def make_board(directory, *options) -> str:
    """A sample board in directory, in place of one made there before; returns node 1's directory."""
    made = subprocess.run([MAKEBOARD, str(directory), "--force", "--users", str(USERS), "--conferences",
                           str(CONFERENCES), "--file-areas", str(FILE_AREAS), *options], check=True, capture_output=True, text=True)
    return made.stdout.strip()


@pytest.fixture
def place():
    """A directory of the test's own, with a short name: the toolkit's paths hold 81 characters."""
    directory = tempfile.mkdtemp(prefix="kiv", dir="/tmp")
    yield pathlib.Path(directory)
    shutil.rmtree(directory)


@pytest.fixture
def node(place):
    """Node 1's directory of a fresh sample board."""
    return make_board(place)


@pytest.fixture
def board(node):
    with kiv.Board(node) as opened:
        yield opened


class Peer:
    """Another node: tests/peer with its commands (see peer.cpp), one report a line."""

    def __init__(self, *commands, **options):
        self.process = subprocess.Popen([PEER, *map(str, commands)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, **options)

    def line(self) -> str:
        return self.process.stdout.readline().rstrip("\n")

    def expect(self, *lines):
        for expected in lines:
            assert self.line() == expected

    def go_on(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def finish(self) -> str:
        out, _ = self.process.communicate(timeout=60)
        return out

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class Running:
    """A call in another thread, to see that it waits and then what it gave."""

    def __init__(self, call, *arguments):
        self.result = self.error = None
        self.thread = threading.Thread(target=self._run, args=(call, arguments), daemon=True)
        self.thread.start()

    def _run(self, call, arguments):
        try:
            self.result = call(*arguments)
        except BaseException as error:  # noqa: BLE001 - handed to the test
            self.error = error

    def still_waiting_after(self, seconds: float = 0.5) -> bool:
        self.thread.join(seconds)
        return self.thread.is_alive()

    def outcome(self, timeout: float = 30):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the call did not end"
        if self.error is not None:
            raise self.error
        return self.result


def descriptors() -> set:
    return set(os.listdir("/proc/self/fd"))


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _MallInfo2


def heap_in_use() -> int:
    """Bytes of the C heap in use, mapped blocks included."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def python() -> list:
    """This interpreter, for a node of its own in another process."""
    return [sys.executable]


def wait_for(condition, timeout: float = 30):
    until = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < until, "the condition never came"
        time.sleep(0.01)
