#!/usr/bin/python3
"""postmessage.py SENDER-KEY RECIPIENT-KEY CONFERENCE

Records a message posted in a conference from one user to another, as a message editor does
once the message is saved: the sender's count of messages posted and the recipient's count of
messages waiting in that conference each go up by one. Users are named by their keys in
USERS.IDX (or ALIAS.IDX, when aliases are enabled). Prints both counts before and after. Run it
from node 1's directory, the one that holds NODE.DAT and SYSDAT2.DAT.
"""
import sys

import kiv

if len(sys.argv) != 4:
    print("usage: postmessage SENDER-KEY RECIPIENT-KEY CONFERENCE", file=sys.stderr)
    sys.exit(2)
sender_key, recipient_key, conference_text = sys.argv[1:]
if not (sender_key.isdigit() and recipient_key.isdigit() and max(int(sender_key), int(recipient_key)) < 1 << 32):
    print("postmessage: a user key is a number from 0 to 4294967295", file=sys.stderr)
    sys.exit(2)

with kiv.Board(".") as board:
    # The toolkit takes the conference on trust: the program keeps it within the board's range.
    if not (conference_text.isdigit() and 1 <= int(conference_text) <= board.number_of_message_areas):
        print(f"postmessage: no conference of this board has the number {conference_text}", file=sys.stderr)
        sys.exit(2)
    conference = int(conference_text)
    # update_from_and_to skips an unknown key in silence: the program looks the keys up first.
    records = {}
    for key in (sender_key, recipient_key):
        records[key] = board.users.find(int(key))
        if records[key] is None:
            print(f"postmessage: no user of this board has the key {key}", file=sys.stderr)
            sys.exit(1)
    sender, recipient = records[sender_key], records[recipient_key]

    def counts():  # read afresh, as other nodes may have changed them meanwhile
        return (board.users.read(sender).MessagesPosted,
                board.users.read_supplemental(recipient).conference(conference).WaitingMessages)

    before = counts()
    board.update_from_and_to(int(sender_key), int(recipient_key), conference)
    after = counts()

print(f"Message from key {sender_key} (record {sender}) to key {recipient_key} (record {recipient}) "
      f"in conference {conference}")
print(f"Sender's messages posted: {before[0]} -> {after[0]}")
print(f"Recipient's messages waiting in conference {conference}: {before[1]} -> {after[1]}")
