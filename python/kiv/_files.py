"""The shared-file layer without a board: a file opened with a sharing mode whose every transfer
holds the lock of its bytes, a held lock for a read, a change and a write together, the reader of
a shared text file, and the file copy.
"""

from __future__ import annotations

import os

from . import _kiv
from ._arguments import _number, _path
from ._closing import _ClosedOnExit
from ._records import _CODE_PAGE, Record

SH_DENYWR = _kiv.SH_DENYWR
"""Sharing mode: other nodes may open the file for reading only."""
SH_DENYNO = _kiv.SH_DENYNO
"""Sharing mode: other nodes may open the file for reading and for writing."""
_SHARING_MODES = (0x00, 0x10, 0x20, 0x30, 0x40)  # compatibility, deny-all, deny-write, deny-read, deny-none


def _checked_mode(mode: str) -> str:
    if not isinstance(mode, str) or not mode or mode[0] not in "rwa" or any(c not in "+bt" for c in mode[1:].replace(
            "x", "", 1 if mode[0] == "w" else 0)) or mode.count("+") > 1:
        raise ValueError(f"a mode is r, w or a, then any of +, b and t (and x after w), not {mode!r}")
    return mode


class HeldLock:
    """A lock of a file's bytes, held until released: with file.lock(offset, length): ..."""

    def __init__(self, file: File, offset: int, length: int) -> None:
        self._file = file
        # The layer's lock offsets have 32 bits, signed, as DOS gives them.
        self.offset = _number("an offset", offset, 0, (1 << 31) - 1)
        self.length = _number("a length", length, 0, 0xFFFFFFFF)
        file._file.lock(offset, length)
        self._held = True

    def __repr__(self) -> str:
        state = "held" if self._held else "released"
        return f"<kiv.HeldLock of {self.length} bytes at {self.offset} of {self._file.name!r}, {state}>"

    def release(self) -> None:
        if self._held:
            self._held = False
            self._file._file.unlock()

    def __enter__(self) -> HeldLock:
        return self

    def __exit__(self, *exception) -> None:
        self.release()


class File(_ClosedOnExit):
    """A file opened with a sharing mode; every read and write holds the lock of its bytes.

    Made by kiv.open(). Binary: read() gives bytes. A lock that another node keeps through the
    wait (a minute) raises kiv.Error with errno EACCES, nothing moved.
    """

    def __init__(self, path, mode: str = "r+b", share: int = SH_DENYNO) -> None:
        if share not in _SHARING_MODES:
            raise ValueError(f"a sharing mode is one of {', '.join(map(hex, _SHARING_MODES))}, not {share!r}")
        self.name = path
        self.mode = _checked_mode(mode)
        self.share = share
        self._file = _kiv.File(_path(path), mode, share)

    def __repr__(self) -> str:
        share = {SH_DENYNO: "SH_DENYNO", SH_DENYWR: "SH_DENYWR"}.get(self.share, hex(self.share))
        state = " closed" if self.closed else ""
        return f"<kiv.File {self.name!r} mode={self.mode!r} share={share}{state}>"

    def read(self, size: int) -> bytes:
        """Up to `size` bytes (at most 65,535) from the position, under the lock of those bytes."""
        return self._file.read(_number("a size", size, 0, 0xFFFF))

    def readinto(self, buffer) -> int:
        """Fills a record (or any writable C-contiguous buffer, of any item size: its bytes) from
        the position; returns the bytes read. A strided or read-only buffer raises BufferError."""
        return self._file.readinto(buffer._bytes if isinstance(buffer, Record) else buffer)

    def write(self, data) -> int:
        """Writes the bytes of data (a record, or any C-contiguous buffer; a strided one raises
        BufferError) at the position, under their lock."""
        return self._file.write(data._bytes if isinstance(data, Record) else data)

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        return self._file.seek(offset, whence)

    def tell(self) -> int:
        return self._file.tell()

    def lock(self, offset: int, length: int) -> HeldLock:
        """Takes the lock of `length` bytes (up to 2**32 - 1) at `offset` (up to 2**31 - 1),
        waiting as a transfer waits, and holds it until the HeldLock is released, for a read, a
        change and a write that no other node may come between. Transfers inside it take no lock
        of their own; a transfer outside it, or the part of one outside it, locks its bytes as
        ever. One lock at a time. A forked child's copy of the lock holds nothing."""
        return HeldLock(self, offset, length)

    def fileno(self) -> int:
        return self._file.fileno()

    @property
    def closed(self) -> bool:
        return self._file.closed

    def close(self) -> None:
        """Releases a held lock and closes the file."""
        self._file.close()


def open(path, mode: str = "r+b", share: int = SH_DENYNO) -> File:  # noqa: A001 - as the layer's fsopen
    """Opens a DOS path (or a host path) with a standard mode and a sharing mode (SH_DENYNO or
    SH_DENYWR). A missing file raises at once; a file that another node's sharing mode keeps
    is tried for a minute first. The file is created only by "w" and "a" modes."""
    return File(path, mode, share)


class Reader(_ClosedOnExit):
    """A text file that other nodes may be writing, line by line: for line in kiv.Reader(path).

    CR LF comes as "\\n", a Ctrl-Z ends the file; lines are str of code page 437, or bytes with
    encoding=None, whole, NULs included. Bytes appended after the open are not read. A chunk that
    another node keeps locked through a minute raises kiv.Error; the next line tries it again.
    At most 20 readers are open in a process at once: the 21st raises kiv.Error with errno
    EMFILE, saying so.
    """

    def __init__(self, path, encoding: str | None = _CODE_PAGE) -> None:
        self.name = path
        self.encoding = encoding
        self._reader = _kiv.Reader(_path(path))

    def __repr__(self) -> str:
        return f"<kiv.Reader {self.name!r}{' closed' if self.closed else ''}>"

    @property
    def closed(self) -> bool:
        return self._reader.closed

    def readline(self):
        """The next line with its "\\n", or "" (b"") at the end."""
        line = self._reader.readline()
        if line is None:
            line = b""
        return line if self.encoding is None else line.decode(self.encoding)

    def __iter__(self):
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def close(self) -> None:
        self._reader.close()


def copy_file(source, target) -> None:
    """Copies source to target in 61,440-byte blocks, both opened deny-write, and gives the
    target the source's date and time. Reports nothing, as the toolkit's copy: a missing source
    creates no target; compare the files where it matters."""
    _kiv.copy_file(_path(source), _path(target))
