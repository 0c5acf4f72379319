"""Locked 256-byte record transfers from Python against the same transfers from C, in one run.

    python_transfer [--smoke | --transfers N] [--rounds R]

Makes a sample board of 1,000 users and reads its USERS.DAT records round and round: from
Python with board.users.read(n, into=record) and from C with KivReadUSERSDAT (bench/record_loop),
and through the shared-file layer, file.seek() and file.readinto(record) against fseek and
fsread. The record object is made once and reused. Rounds alternate between the two sides; the
best round of each counts. Prints each side's rate and worst single transfer, and the ratio
Python / C (target: at least 0.5). Never fails on a figure.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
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
            print(f"ratio Python/C {what}: {ratio:.2f} (target >= 0.5)")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
