#!/usr/bin/env bash
# The board tool on a board in use: while two toolkit nodes (tests/peer) keep a counter each
# current under their record's lock and privlvl changes node 1's level again and again, kivboard
# shows, checks and sets other fields of the same records, over and over. Every check finds
# nothing, and no node's change is undone: each counter ends exactly where its node counted it,
# and each field holds what was written to it last.
#   kivboard_live_test.sh KIVBOARD MAKEBOARD PRIVLVL PEER
set -uo pipefail
kivboard=$1 makeboard=$2 privlvl=$3 peer=$4
work=$(mktemp -d)
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export KIV_FAST_HANDOFF=1  # every node of this board uses the toolkit
rounds=40

node=$("$makeboard" board --users 50 --conferences 3 --file-areas 2 --messages 20) || exit 1
mwork=board/BOARD/MWORK
supplemental=$((10 * 3 + 2 * 2))
read32() { od -An -tu4 -j "$2" -N 4 "$1" | tr -d ' '; }
read16() { od -An -tu2 -j "$2" -N 2 "$1" | tr -d ' '; }
posted_before=$(read32 $mwork/USERS.DAT 181)
waiting_before=$(read16 $mwork/USERS.SUP 8)

# Node A counts messages posted by user 1 (USERS.DAT record 1), node B messages waiting for
# user 1 in conference 1 (USERS.SUP record 1), each holding its record's lock from read to write.
# Each runs until a line comes on its standard input, then says how many changes it made.
mkfifo poster.in waiter.in
"$peer" open "$mwork/USERS.DAT" r+b 64 increment 256 181 500 <poster.in >poster.out &
poster=$!
exec 3>poster.in
"$peer" open "$mwork/USERS.SUP" r+b 64 increment "$supplemental" 8 500 <waiter.in >waiter.out &
waiter=$!
exec 4>waiter.in

(cd "$node" && for i in $(seq 1 $rounds); do "$privlvl" "$((i * 7))" >/dev/null || echo "privlvl $i failed"; done) >privlvl.log 2>&1 &
levels=$!
for i in $(seq 1 $rounds); do
  "$kivboard" --node "$node" set USERS.DAT 1 "Reserved2=$(printf '%02x' "$i")" >/dev/null || fail "set USERS.DAT round $i"
  "$kivboard" --node "$node" set USERS.SUP 1 "WaitingMessages[2]=$i" >/dev/null || fail "set USERS.SUP round $i"
  "$kivboard" --node "$node" set NODE.DAT "DateOfLastCall=12-$i" >/dev/null || fail "set NODE.DAT round $i"
  output=$("$kivboard" --node "$node" check) || fail "check round $i found '$output'"
  "$kivboard" --node "$node" show user 1 >/dev/null || fail "show user 1 round $i"
  "$kivboard" --node "$node" --json show >/dev/null || fail "show NODE.DAT round $i"
done
wait "$levels"
[ -s privlvl.log ] && fail "$(cat privlvl.log)"

echo stop >&3
echo stop >&4
wait "$poster" "$waiter"
{ [ "$(head -n 1 poster.out)" = "open ok" ] && [ "$(head -n 1 waiter.out)" = "open ok" ]; } || fail "a node could not open its file"
posted=$(tail -n 1 poster.out) waiting=$(tail -n 1 waiter.out)

[ "$(read32 $mwork/USERS.DAT 181)" -eq $((posted_before + ${posted#incremented })) ] ||
  fail "MessagesPosted is $(read32 $mwork/USERS.DAT 181), not $posted_before + ${posted#incremented }"
[ "$(read16 $mwork/USERS.SUP 8)" -eq $((waiting_before + ${waiting#incremented })) ] ||
  fail "WaitingMessages[1] is $(read16 $mwork/USERS.SUP 8), not $waiting_before + ${waiting#incremented }"
[ "$(od -An -tu1 -j 185 -N 1 $mwork/USERS.DAT | tr -d ' ')" -eq "$rounds" ] || fail "Reserved2 of user 1 is not the last one set"
[ "$(read16 $mwork/USERS.SUP 18)" -eq "$rounds" ] || fail "WaitingMessages[2] of user 1 is not the last one set"
[ "$(read16 "$node/NODE.DAT" 119)" -eq $((rounds * 7)) ] || fail "the level is not the last one privlvl set"
[ "$(dd if="$node/NODE.DAT" bs=1 skip=86 count=5 status=none)" = "12-$rounds" ] || fail "DateOfLastCall is not the last one set"
"$kivboard" --node "$node" check >/dev/null || fail "the board is not sound at the end"

rm -rf "$work"
[ "$failures" -eq 0 ] && echo "kivboard live: all cases passed (nodes counted ${posted#incremented } and ${waiting#incremented } changes)"
exit $((failures > 0))
