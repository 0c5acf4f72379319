#!/usr/bin/python3
"""privlvl.py LEVEL: node 1's security level changed as privlvl changes it; run in node 1's directory."""
import sys
import kiv
level = int(sys.argv[1])
if not 0 <= level <= 999:
    sys.exit("The new security level MUST be a valid number between 0 and 999")
with kiv.Board(".") as board:
    old = board.node.change("NodeSecurityLevel", level)  # under the record's lock, from read to write
print(f"Node 1's security level was {old}.\n\nNode 1's new security level is {level}.\n")
