#!/usr/bin/python3
"""listusers.py [CONFERENCE]

Lists the users of the board in the order of their keys: each user's key, record number, the
messages the user has posted and the messages waiting for the user, in all conferences together
or, when a conference number is given, in that conference alone. Run it from node 1's
directory, the one that holds NODE.DAT and SYSDAT2.DAT.
"""
import sys

import kiv


def waiting(supplemental: kiv.SupplementalRecord, conference: int) -> int:
    if conference:
        return supplemental.conference(conference).WaitingMessages
    return sum(supplemental.conference(c).WaitingMessages for c in range(1, supplemental.conferences + 1))


with kiv.Board(".") as board:
    conferences = board.number_of_message_areas
    argument = sys.argv[1] if len(sys.argv) > 1 else None
    if argument is not None and not (argument.isdigit() and 1 <= int(argument) <= conferences):
        print(f"listusers: the board has conferences 1 to {conferences}, not '{argument}'", file=sys.stderr)
        sys.exit(2)
    conference = int(argument) if argument else 0

    print(f"{board.number_of_users} users, {conferences} conferences, {board.number_of_file_areas} file areas")
    if board.number_of_users:
        print(f"{'Key':>10} {'Record':>6} {'Posted':>8} {'Waiting':>8}" +
              (f" in conference {conference}" if conference else ""))
    user, supplemental = kiv.USERSDATA(), None
    for key, number in board.users.keys():  # the index as start-up loaded it, in ascending key order
        board.users.read(number, into=user)
        supplemental = board.users.read_supplemental(number, into=supplemental)
        print(f"{key:>10} {number:>6} {user.MessagesPosted:>8} {waiting(supplemental, conference):>8}")
