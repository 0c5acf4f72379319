"""The base of the objects that a with statement closes at its end: the board, a file, a reader."""

from __future__ import annotations


class _ClosedOnExit:
    """Closed at the end of a with statement."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, *exception) -> None:
        self.close()
