#!/usr/bin/env bash
# One board, two hosts on one machine: privlvl built for Linux and privlvl.exe under wine give the
# same bytes on standard output and in NODE.DAT, each waits while the other host holds the lock of
# NODE.DAT's record (wine maps Windows byte-range locks onto fcntl locks), and each host's opens
# honour the sharing modes of the other's (the sharing marks, which are such locks too).
# usage: cross_host_test.sh LINUX_BUILD WINDOWS_BUILD
# Wine and the Windows build are looked for at each run, so that installing or building them
# later needs no new configuration. Exits 77 (skipped) when either is not there, or 1 when
# KIV_REQUIRE_CROSS_HOST is set: the Windows build must then have been made first.
set -euo pipefail
linux=$1 windows=$2
wine=$(PATH=$PATH:/usr/lib/wine && { command -v wine64 || command -v wine || true; })
missing=
if [ -z "$wine" ]; then
  missing="no wine64 or wine on PATH or in /usr/lib/wine (tools/setup windows installs it)"
elif [ ! -f "$windows/privlvl.exe" ] || [ ! -f "$windows/tests/kiv_peer.exe" ]; then
  missing="no Windows build in $windows (cmake --workflow --preset windows makes it)"
fi
if [ -n "$missing" ]; then
  echo "needs wine and the Windows build: $missing"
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
board() { rm -rf "${work:?}/$1" && "$linux/kivboard/makeboard" "$work/$1"; }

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

# The peer program of a host, run in directory $node.
peer() {
  local host=$1
  shift
  if [ "$host" = linux ]; then
    (cd "$node" && exec "$linux/tests/kiv_peer" "$@")
  else
    (cd "$node" && exec "$wine" "$windows/tests/kiv_peer.exe" "$@")
  fi
}

# While a node of HOLDER has NODE.DAT open with MODE and SHFLAG, each open "MODE SHFLAG" of the
# other host is admitted ("ok") or refused ("refused") as listed, and a refused one leaves the file
# as it was; once the holder closes, the other host's write open is admitted.
shares() {
  local holder=$1 other=$2 held="$3 $4"
  shift 4
  node=$(board S)
  cp "$node/NODE.DAT" "$work/before"
  # shellcheck disable=SC2086  # mode and sharing flag are two arguments
  coproc HOLDER { peer "$holder" open NODE.DAT $held ready wait close; }
  local reports=${HOLDER[0]} requests=${HOLDER[1]} holderPid=$HOLDER_PID opened ready
  read -r opened <&"$reports"
  read -r ready <&"$reports"
  [ "$opened $ready" = "open ok ready" ] || fail "$holder open $held: $opened"
  local expectation open expected result
  for expectation in "$@"; do
    open=${expectation% *} expected=${expectation##* }
    [ "$expected" = ok ] && expected="open ok" || expected="open refused 13"
    # shellcheck disable=SC2086  # mode and sharing flag are two arguments
    result=$(peer "$other" open NODE.DAT $open)
    [ "$result" = "$expected" ] || fail "$holder holds NODE.DAT ($held): $other open $open gave '$result'"
  done
  cmp -s "$node/NODE.DAT" "$work/before" || fail "$holder holds NODE.DAT ($held): a refused open changed it"
  echo >&"$requests"
  wait "$holderPid" || true
  result=$(peer "$other" open NODE.DAT r+b 64)
  [ "$result" = "open ok" ] || fail "$holder closed NODE.DAT ($held): $other write open gave '$result'"
  echo "$holder holds NODE.DAT ($held): $other opens $* and a write open after the close"
}
for hosts in "linux windows" "windows linux"; do
  # shellcheck disable=SC2086  # two hosts
  shares $hosts rb 32 "r+b 64 refused" "wb 64 refused" "rb 64 ok" "rb 32 ok"
  # shellcheck disable=SC2086
  shares $hosts r+b 64 "r+b 64 ok" "rb 64 ok" "rb 32 refused" "r+b 32 refused"
done

[ "$failures" -eq 0 ]
