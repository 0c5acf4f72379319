"""Locked 256-byte record transfers from Python against the same transfers from C, in one run,
and two Python threads on two boards at once against one after the other.

    python_transfer [--smoke | --transfers N] [--rounds R]

Makes a sample board of 1,000 users and reads its USERS.DAT records round and round: from
Python with board.users.read(n, into=record) and from C with kiv_record_read on the board
handle (bench/record_loop), and through the shared-file layer, file.seek() and
file.readinto(record) against fseek and fsread. The record object is made once and reused.
Rounds alternate between the two sides; the best round of each counts. Prints each side's rate
and worst single transfer, and the ratio Python / C (target: at least 0.6 for the board).

Then two threads, each reading the records of a board of its own as above: the time of both at
once against the time of the one and then the other, in the same process (best round of each),
and the speed-up (2 at best: the threads hold the GIL only between their transfers). Never
fails on a figure.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import kiv


def python_loop(kind, place, count):
    record = kiv.USERSDATA()
    worst = 0.0
    if kind == "board":
        board = kiv.Board(place)
        records, read = board.number_of_users, board.users.read
        start = time.perf_counter()
        for i in range(count):
            before = time.perf_counter()
            read(i % records + 1, record)
            worst = max(worst, time.perf_counter() - before)
        seconds = time.perf_counter() - start
        board.close()
    else:
        with kiv.open(place) as file:
            records, seek, readinto = os.path.getsize(place) // 256, file.seek, file.readinto
            start = time.perf_counter()
            for i in range(count):
                before = time.perf_counter()
                seek(i % records * 256)
                readinto(record)
                worst = max(worst, time.perf_counter() - before)
            seconds = time.perf_counter() - start
    return seconds, worst


def read_round(board, count):
    record, read, records = kiv.USERSDATA(), board.users.read, board.number_of_users
    for i in range(count):
        read(i % records + 1, record)


def two_boards(nodes, count):
    """Seconds of the two boards' reads one after the other, and at once in two threads."""
    boards = [kiv.Board(node) for node in nodes]
    try:
        start = time.perf_counter()
        for board in boards:
            read_round(board, count)
        apart = time.perf_counter() - start
        threads = [threading.Thread(target=read_round, args=(board, count)) for board in boards]
        start = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return apart, time.perf_counter() - start
    finally:
        for board in boards:
            board.close()


def c_loop(loop, kind, place, count):
    words = subprocess.run([loop, kind, place, str(count)], check=True, capture_output=True, text=True).stdout.split()
    return float(words[1]), float(words[3])


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--makeboard", required=True)
    options.add_argument("--loop", required=True)
    options.add_argument("--transfers", type=int, default=200000)
    options.add_argument("--rounds", type=int, default=5)
    options.add_argument("--smoke", action="store_true")
    settings = options.parse_args()
    if settings.smoke:
        settings.transfers, settings.rounds = 2000, 1
    work = tempfile.mkdtemp(prefix="kivb", dir="/tmp")
    try:
        node = subprocess.run([settings.makeboard, work, "--users", "1000"], check=True, capture_output=True,
                              text=True).stdout.strip()
        users = os.path.join(work, "BOARD", "MWORK", "USERS.DAT")
        for kind, place, what in [("board", node, "board.users.read"), ("file", users, "file.seek + readinto")]:
            best = {"Python": (float("inf"), 0.0), "C": (float("inf"), 0.0)}
            for _ in range(settings.rounds):
                for side, run in [("Python", lambda: python_loop(kind, place, settings.transfers)),
                                  ("C", lambda: c_loop(settings.loop, kind, place, settings.transfers))]:
                    best[side] = min(best[side], run())
            for side, (seconds, worst) in best.items():
                print(f"{side} {what}: {settings.transfers / seconds:,.0f} transfers/s, worst {worst * 1e6:.0f} us")
            ratio = best["C"][0] / best["Python"][0]
            print(f"ratio Python/C {what}: {ratio:.2f}" + (" (target >= 0.6)" if kind == "board" else ""))
        second = subprocess.run([settings.makeboard, os.path.join(work, "SECOND"), "--users", "1000"], check=True,
                                capture_output=True, text=True).stdout.strip()
        apart = together = float("inf")
        for _ in range(settings.rounds):
            one_after_the_other, at_once = two_boards([node, second], settings.transfers)
            apart, together = min(apart, one_after_the_other), min(together, at_once)
        print(f"two boards, one thread each: at once {together:.3f} s, one after the other {apart:.3f} s, "
              f"speed-up {apart / together:.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
