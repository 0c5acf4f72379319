#!/usr/bin/env bash
# kivboard set on a record that another node holds (tests/peer, holding the record's lock): it
# waits for the lock as the nodes wait and then changes the field; held past the wait, it ends
# with the library's message and status 2, the record as it was; with the fast hand-off it is
# woken at the release, ahead of the holder asking again.
#   kivboard_wait_test.sh KIVBOARD MAKEBOARD PEER
set -uo pipefail
kivboard=$1 makeboard=$2 peer=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
unset KIV_FAST_HANDOFF

node=$("$makeboard" board --users 3) || exit 1
users=board/BOARD/MWORK/USERS.DAT
# MessagesPosted of user 2: record 2 starts at byte 256, the field at byte 181 of it.
posted() { od -An -tu4 -j $((256 + 181)) -N 4 "$users" | tr -d ' '; }
# Starts the peer with the commands given, holding record 2 of USERS.DAT once it says so.
hold() {
  "$peer" open "$users" r+b 64 fslock 256 256 "$@" <holder.in >holder.out &
  holder=$!
  exec 3>holder.in
  for _ in $(seq 1 500); do grep -q fslocked holder.out && return; sleep 0.01; done
  fail "the peer did not take the lock: $(cat holder.out)"
}
mkfifo holder.in

# Held for 3 seconds, less than the nodes' minute: set waits and then changes the field.
hold sleep 3000 fsunlock 256 256
start=$(date +%s%N)
output=$("$kivboard" --node "$node" set USERS.DAT 2 MessagesPosted=7 2>&1)
status=$? took=$((($(date +%s%N) - start) / 1000000))
exec 3>&-
wait "$holder"
{ [ "$status" -eq 0 ] && [ "$(posted)" -eq 7 ]; } || fail "set of a record held for 3 s: status $status, '$output', MessagesPosted $(posted)"
[ "$took" -ge 2000 ] || fail "set of a record held for 3 s ended after $took ms, before the lock was let go"

# Held past the wait that --wait sets: status 2, the library's message, nothing changed.
before=$(md5sum <"$users")
hold wait fsunlock 256 256
output=$("$kivboard" --node "$node" set --wait 1 USERS.DAT 2 MessagesPosted=8 2>&1)
status=$?
echo >&3
exec 3>&-
wait "$holder"
[ "$status" -eq 2 ] || fail "set of a record held past the wait: status $status, '$output'"
# The library's message of the record's read, which the change begins with, held.
[ "$output" = "kivboard: could not run: Disk read error: USERS.DAT (held past the wait)" ] ||
  fail "set of a record held past the wait printed '$output'"
[ "$(md5sum <"$users")" = "$before" ] || fail "set of a record held past the wait changed USERS.DAT"

# The fast hand-off: the holder lets go and asks again at once; set, which asked first, is woken
# at the release and changes the field before the holder has the record again, so that the
# holder reads the new value. The holder lets go once set has opened USERS.DAT to change it.
export KIV_FAST_HANDOFF=1
hold wait fsunlock 256 256 fslock 256 256 read $((256 + 181)) 4 fsunlock 256 256
"$kivboard" --node "$node" set USERS.DAT 2 MessagesPosted=9 >set.out 2>&1 &
setting=$!
for _ in $(seq 1 1000); do
  for fd in "/proc/$setting/fd/"*; do
    [[ $(readlink "$fd") == */USERS.DAT ]] && break 2
  done
  sleep 0.01
done
sleep 0.5  # from its open to its wait for the lock
echo >&3
exec 3>&-
wait "$setting"
status=$?
wait "$holder"
[ "$status" -eq 0 ] || fail "set with the fast hand-off: status $status, '$(cat set.out)'"
grep -qx 09000000 holder.out || fail "set with the fast hand-off was not woken at the release: the holder read $(tail -n 2 holder.out | head -n 1)"

[ "$failures" -eq 0 ] && echo "kivboard wait: all cases passed"
exit $((failures > 0))
