#!/usr/bin/env bash
# What the three commands print and the statuses they end with, as processes: every line of
# help and usage within 80 columns; an output that is lost said by the status, apart from a run
# that changed the board; a write beyond the limit on a file's size ended with its message and
# cause, never by the signal.
#   commands_test.sh KIVBOARD MAKEBOARD PRIVLVL
set -uo pipefail
export LC_ALL=C.UTF-8  # a line's length in characters
# shellcheck disable=SC2034 # kivboard and privlvl are named by the cases: "${!program}"
kivboard=$1 makeboard=$2 privlvl=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Prints node 1's directory of a fresh board $1 of 10 users.
board() { rm -rf "${work:?}/$1" && "$makeboard" "$work/$1" >/dev/null && echo "$work/$1/NODE1"; }

# The help and usage texts, and a message of misuse with them, in an 80-column terminal.
# shellcheck disable=SC2086 # the arguments of a case are words
while IFS='|' read -r program arguments; do
  output=$("${!program}" $arguments 2>&1)
  [ -n "$output" ] || fail "$program $arguments printed nothing"
  while IFS= read -r line; do
    [ "${#line}" -le 80 ] || fail "$program $arguments: a line of ${#line} columns: $line"
  done <<<"$output"
done <<'CASES'
privlvl|--help
privlvl|
privlvl|abc
kivboard|--help
kivboard|show --help
kivboard|set --help
kivboard|check --help
kivboard|repair --help
kivboard|make --help
kivboard|frob
kivboard|
makeboard|--help
makeboard|board --users abc
makeboard|board --conferences 3000 --file-areas 2000
CASES

# Standard output full (/dev/full) or closed: the status says that the text was lost, and a run
# that changed the board says that too (3), apart from one that changed nothing. What the run
# does to the board is done all the same.
#   program | arguments ($node: node 1's directory of a fresh board) | output | status | the
#   shell test of what the board must hold afterwards
mwork() { echo "$node/../BOARD/MWORK"; }
# shellcheck disable=SC2317 # called by the cases, through eval
level() { od -An -tu2 -j119 -N2 "$node/NODE.DAT" | tr -d ' '; }
# shellcheck disable=SC2086 # the arguments of a case are words
while IFS='|' read -r program arguments output status after; do
  node=$(board lost) || { fail "no board"; continue; }
  printf 'partial' >>"$(mwork)/USERS.DAT"  # what repair mends: the partial last record
  arguments=${arguments//\$node/$node} arguments=${arguments//\$work/$work}
  if [ "$output" = closed ]; then
    "${!program}" $arguments >&- 2>errors
  else
    "${!program}" $arguments >/dev/full 2>errors
  fi
  actual=$?
  [ "$actual" -eq "$status" ] || fail "$program $arguments > $output: status $actual, not $status ($(cat errors))"
  case $status in
    3) said='done, but the report could not be written to standard output' ;;
    *) said='could not write to standard output' ;;
  esac
  grep -q "$said" errors || fail "$program $arguments > $output said '$(cat errors)', not '$said'"
  eval "$after" || fail "$program $arguments > $output: the board does not hold what it must: $after"
done <<'CASES'
kivboard|--help|/dev/full|2|true
kivboard|--version|closed|2|true
kivboard|--node $node show --help|/dev/full|2|true
kivboard|--node $node show|/dev/full|2|true
kivboard|--node $node --json check|/dev/full|2|true
kivboard|--node $node set NODE.DAT NodeSecurityLevel=33|/dev/full|3|[ "$(level)" = 33 ]
kivboard|--node $node set NODE.DAT NodeSecurityLevel=34|closed|3|[ "$(level)" = 34 ]
kivboard|--node $node --json set USERS.DAT 2 MessagesPosted=7|/dev/full|3|[ "$(od -An -tu4 -j$((256 + 181)) -N4 "$(mwork)/USERS.DAT" | tr -d ' ')" = 7 ]
kivboard|--node $node repair --dry-run|/dev/full|2|[ "$(stat -c %s "$(mwork)/USERS.DAT")" = 2567 ]
kivboard|--node $node repair|/dev/full|3|[ "$(stat -c %s "$(mwork)/USERS.DAT")" = 2560 ] && [ -f "$(mwork)/USERS.DAT.bak" ]
kivboard|make $work/made|/dev/full|3|[ -f made/NODE1/NODE.DAT ] && rm -r made
kivboard|make --help|/dev/full|1|true
makeboard|$work/made|/dev/full|3|[ -f made/NODE1/NODE.DAT ] && rm -r made
makeboard|$work/made|closed|3|[ -f made/NODE1/NODE.DAT ] && rm -r made
makeboard|--help|/dev/full|1|true
makeboard|--version|closed|1|true
CASES

# A write beyond the limit on a file's size, run in a subshell under `ulimit -f 0`: status and
# message as for any write that cannot pass, with the cause, not the silent end of SIGXFSZ; the
# board is as it was.
#   program | arguments | status | what standard error says
checksums() { find "$1" -type f -exec md5sum {} + | sort; }
# shellcheck disable=SC2086 # the arguments of a case are words
while IFS='|' read -r program arguments status message; do
  node=$(board limited) || { fail "no board"; continue; }
  before=$(checksums limited)
  arguments=${arguments//\$node/$node} arguments=${arguments//\$work/$work}
  errors=$( (ulimit -f 0 && exec "${!program}" $arguments 2>&1 >/dev/null) )
  actual=$?
  message=${message//\$work/$work}
  [ "$actual" -eq "$status" ] || fail "$program $arguments under ulimit -f 0: status $actual, not $status ($errors)"
  [[ $errors == *"$message"* ]] || fail "$program $arguments under ulimit -f 0 said '$errors', not '$message'"
  [ "$(checksums limited)" = "$before" ] || fail "$program $arguments under ulimit -f 0 changed the board"
done <<'CASES'
kivboard|--node $node set NODE.DAT NodeSecurityLevel=44|2|kivboard: could not run: Disk write error: NODE.DAT (File too large)
kivboard|--node $node set USERS.DAT 1 MessagesPosted=44|2|kivboard: could not run: Disk write error: USERS.DAT (File too large)
makeboard|$work/limited-made|1|makeboard: cannot write $work/limited-made/BOARD/SYSDAT1.DAT: File too large
kivboard|make $work/limited-make|1|kivboard make: cannot write $work/limited-make/BOARD/SYSDAT1.DAT: File too large
CASES

[ "$failures" -eq 0 ] && echo "commands: all cases passed"
exit $((failures > 0))
