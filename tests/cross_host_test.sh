#!/usr/bin/env bash
# One board, two hosts on one machine: privlvl built for Linux and privlvl.exe under wine give the
# same bytes on standard output and in NODE.DAT, and each waits while the other host holds the
# lock of NODE.DAT's record (wine maps Windows byte-range locks onto fcntl locks).
# usage: cross_host_test.sh LINUX_BUILD WINDOWS_BUILD WINE
# Exits 77 (skipped) when wine or the Windows build is not there, or 1 when KIV_REQUIRE_CROSS_HOST
# is set: the Windows build must then have been made first.
set -euo pipefail
linux=$1 windows=$2 wine=${3:-}
if [ -z "$wine" ] || [ ! -x "$wine" ] || [ ! -f "$windows/privlvl.exe" ] || [ ! -f "$windows/tests/kiv_peer.exe" ]; then
  echo "needs wine and the Windows build in $windows (cmake --workflow --preset windows, first)"
  [ -n "${KIV_REQUIRE_CROSS_HOST:-}" ] && exit 1
  exit 77
fi
linux=$(cd "$linux" && pwd) windows=$(cd "$windows" && pwd)
export WINEDEBUG=-all
work=$(mktemp -d /tmp/kiv-cross-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The command on each host: run HOST DIRECTORY ARGUMENTS... writes its output to $work/out.
run() {
  local host=$1 directory=$2
  shift 2
  local status=0
  if [ "$host" = linux ]; then
    (cd "$directory" && "$linux/privlvl" "$@") >"$work/out" || status=$?
  else
    (cd "$directory" && "$wine" "$windows/privlvl.exe" "$@") >"$work/out" || status=$?
  fi
  echo "$status" >>"$work/out"
}

# A fresh board under $work/NAME; prints node 1's directory.
board() { rm -rf "${work:?}/$1" && "$linux/tools/makeboard" "$work/$1"; }

# Same bytes from the same request on copies of one board.
for arguments in "77" "1000" "" "abc" "999 5"; do
  linuxNode=$(board L) windowsNode=$(board W)
  # shellcheck disable=SC2086  # the arguments are split on purpose
  run linux "$linuxNode" $arguments && cp "$work/out" "$work/linux.out"
  # shellcheck disable=SC2086
  run windows "$windowsNode" $arguments && cp "$work/out" "$work/windows.out"
  cmp -s "$work/linux.out" "$work/windows.out" || fail "output differs for '$arguments'"
  cmp -s "$linuxNode/NODE.DAT" "$windowsNode/NODE.DAT" || fail "NODE.DAT differs for '$arguments'"
done
[ "$failures" -eq 0 ] && echo "same output and NODE.DAT on both hosts"

# While a node of one host holds NODE.DAT's record for 2.5 s, the command of the other waits and
# then goes on; HOLDER is the peer program of the holding host.
waits() {
  local holder=$1 waiter=$2 node
  node=$(board H)
  if [ "$holder" = linux ]; then
    coproc PEER { cd "$node" && exec "$linux/tests/kiv_peer" open NODE.DAT r+b 64 lock 0 256 sleep 2500 unlock 0 256; }
  else
    coproc PEER { cd "$node" && exec "$wine" "$windows/tests/kiv_peer.exe" open NODE.DAT r+b 64 lock 0 256 sleep 2500 unlock 0 256; }
  fi
  local peer=$PEER_PID reports=${PEER[0]} opened locked
  read -r opened <&"$reports"
  read -r locked <&"$reports"
  [ "$opened $locked" = "open ok lock ok" ] || fail "$holder peer: $opened $locked"
  local start end
  start=$(date +%s%N)
  run "$waiter" "$node" 55
  end=$(date +%s%N)
  wait "$peer" || true
  local waited=$(((end - start) / 1000000))
  tail -n 1 "$work/out" | grep -qx 0 || fail "$waiter privlvl failed while $holder held the lock"
  grep -q "new security level is 55" "$work/out" || fail "$waiter privlvl did not report the change"
  [ "$(od -An -tu2 -j119 -N2 "$node/NODE.DAT" | tr -d ' ')" = 55 ] || fail "$waiter privlvl did not store 55"
  [ "$waited" -ge 2000 ] || fail "$waiter privlvl went on after $waited ms, while $holder still held the lock"
  echo "$holder holds the record: $waiter privlvl waited $waited ms and went on"
}
waits linux windows
waits windows linux

[ "$failures" -eq 0 ]
