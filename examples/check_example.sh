#!/usr/bin/env bash
# Runs an example on a fresh sample board and compares what it prints, its exit status last,
# with the expected text.
#   check_example.sh MAKEBOARD EXPECTED PROGRAM [ARGUMENTS...]
# The board has 6 users, 3 conferences and 2 file areas, with aliases. The example runs in node
# 1's directory, which also holds NEWS.TXT: three lines with CR LF ends, a Ctrl-Z and bytes after
# it. Drive K: stands for the directory that holds the board.
set -euo pipefail
makeboard=$1 expected=$2 program=$(realpath "$3")
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

node=$("$makeboard" "$work" --users 6 --conferences 3 --file-areas 2)
printf 'Welcome to the board.\r\n\r\nThe file areas are open again.\r\n\032not a line\r\n' >"$node/NEWS.TXT"

status=0
(cd "$node" && KIV_DRIVE_K=$work "$program" "$@") >"$work/output" 2>&1 || status=$?
echo "exit status $status" >>"$work/output"
if ! diff -u "$expected" "$work/output"; then
  echo "$(basename "$program") $* printed the lines marked + above, not those marked -" >&2
  exit 1
fi
