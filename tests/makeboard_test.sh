#!/usr/bin/env bash
# The board tool as an operator uses it: an option is never taken for the directory, the main
# directory that SYSDAT2.DAT names (a drive letter, a relative path) is where privlvl finds it,
# and a file left out is missing.
#   makeboard_test.sh MAKEBOARD PRIVLVL VERSION
set -uo pipefail
makeboard=$1 privlvl=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Misuse: status 2, what is wrong, and nothing made.
# shellcheck disable=SC2086 # the arguments of a case are words
while IFS='|' read -r arguments message; do
  output=$("$makeboard" $arguments 2>&1)
  status=$?
  [ "$status" -eq 2 ] || fail "makeboard $arguments: status $status, not 2"
  [[ $output == *"$message"* ]] || fail "makeboard $arguments printed '$output', not '$message'"
  [ -z "$(ls -A)" ] || fail "makeboard $arguments made $(ls -A)"
done <<'CASES'
--hlep|unknown option --hlep
-x board|unknown option -x
|no DIRECTORY given
board --users|--users needs N
board --users 10923|invalid --users '10923': a number from 0 to 10922
board --users 40000|invalid --users '40000': a number from 0 to 10922
board --conferences 3000 --file-areas 2000|may not exceed 32767
board --level=abc|invalid --level 'abc'
board --main-directory=|invalid --main-directory ''
board --no-aliases=1|--no-aliases takes no value
board --without NODE.DAT --without USERS.IDY|invalid --without 'USERS.IDY': the name of a file of the board
board --without=users.idx|invalid --without 'users.idx'
one two|one directory only, not one and two
CASES

[ "$("$makeboard" --version)" = "makeboard (kiv) $version" ] || fail "makeboard --version printed '$("$makeboard" --version)'"
output=$("$makeboard" board --help)
[[ $output == "usage: makeboard [OPTION...] DIRECTORY"* && $output == *--main-directory* ]] ||
  fail "makeboard --help printed '$output'"
[ -z "$(ls -A)" ] || fail "makeboard --help made $(ls -A)"
{ node=$("$makeboard" -- -board) && [ "$node" = "$work/-board/NODE1" ] && [ -f -board/BOARD/SYSDAT1.DAT ]; } ||
  fail "makeboard -- -board made no board in -board"

# The main directory as SYSDAT2.DAT names it, the environment privlvl needs, and what privlvl
# then prints last.
long=$(printf 'C:\\%078d' 0)  # 81 characters: no room for the NUL
while IFS='|' read -r name main environment expected; do
  rm -rf "${work:?}/$name"
  if [ ${#main} -le 64 ]; then
    node=$("$makeboard" "$name" --main-directory "$main" 2>/dev/null) || { fail "makeboard $name: status $?"; continue; }
  else  # longer than the board tool makes: the field written as another program would
    node=$("$makeboard" "$name" --main-directory 'C:\BBS' 2>/dev/null) || { fail "makeboard $name: status $?"; continue; }
    printf '%s' "$main" | dd of="$node/SYSDAT2.DAT" conv=notrunc status=none
  fi
  { cmp -s -n ${#main} <(printf '%s\0' "$main") "$node/SYSDAT2.DAT" && [ "$(stat -c %s "$node/SYSDAT2.DAT")" -eq 256 ]; } ||
    fail "$name: SYSDAT2.DAT does not name $main"
  # shellcheck disable=SC2086 # the environment is words
  output=$(cd "$node" && env $environment "$privlvl" 44)
  [[ $output == *"$expected" ]] || fail "$name: privlvl printed '$output', not '$expected'"
done <<CASES
drive|C:\\BBS|KIV_DRIVE_C=$work/drive|new security level is 44.
above-the-drive|C:\\..\\BBS|KIV_DRIVE_C=$work/above-the-drive|new security level is 44.
drive-lower-case|c:\\bbs\\main|KIV_DRIVE_C=$work/drive-lower-case|new security level is 44.
no-drive|C:\\BBS||Unable to open: SYSDAT1.DAT
relative|..\\MAIN||new security level is 44.
unterminated|$long|KIV_DRIVE_C=$work/unterminated|Main directory in SYSDAT2.DAT is longer than 80 characters
CASES
{ [ -f drive/BBS/MWORK/USERS.DAT ] && [ -f relative/MAIN/SYSDAT1.DAT ] && [ -f above-the-drive/BBS/SYSDAT1.DAT ]; } ||
  fail "the main directories are not where SYSDAT2.DAT names them"

# What the toolkit cannot use, or what lies outside DIRECTORY or behind a link, is refused with
# status 1 before any byte is written; a board already there is overwritten only with --force.
mkdir -p linked/BOARD outside && ln -s "$work/outside" linked/BOARD/MWORK
mkdir -p existing/NODE1 && echo before >existing/NODE1/NODE.DAT
while IFS='|' read -r name main message; do
  output=$("$makeboard" "$name" ${main:+--main-directory "$main"} 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "makeboard $name: status $status, not 1"
  [[ $output == *"$message"* ]] || fail "makeboard $name printed '$output', not '$message'"
  [ -z "$(find "$name" outside -type f ! -path existing/NODE1/NODE.DAT 2>/dev/null)" ] || fail "makeboard $name wrote $(find "$name" outside -type f)"
done <<CASES
too-long|C:\\$(printf '%064d' 0)|longer than the 64 characters
rooted|\\X|outside $work/rooted
climbing|..\\..\\X|outside $work/climbing
linked||$work/linked/BOARD/MWORK is a link
existing||exists: a board is there already (--force overwrites it)
CASES
[ "$(cat existing/NODE1/NODE.DAT)" = before ] || fail "makeboard replaced the NODE.DAT of a board already there"
{ "$makeboard" existing --force >/dev/null && [ "$(stat -c %s existing/NODE1/NODE.DAT)" -eq 256 ]; } ||
  fail "makeboard --force did not overwrite"

node=$("$makeboard" without --without USERS.IDX --without NODE.DAT)
for file in NODE1/SYSDAT2.DAT BOARD/SYSDAT1.DAT BOARD/MWORK/USERS.DAT BOARD/MWORK/ALIAS.IDX; do
  [ -f "without/$file" ] || fail "--without left out $file too"
done
{ [ ! -e "$node/NODE.DAT" ] && [ ! -e without/BOARD/MWORK/USERS.IDX ]; } || fail "--without wrote the files it names"

# A name of the board that is no regular file is refused at once, status 1, and left as it was:
# the open of a FIFO would wait for a reader without end.
while IFS='|' read -r name file make test; do
  mkdir -p "$name/$(dirname "$file")"
  $make "$name/$file"
  output=$(timeout 10 "$makeboard" "$name" 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "makeboard over a $name $file: status $status, not 1"
  [[ $output == *"$file is not a regular file"* ]] || fail "makeboard over a $name $file printed '$output'"
  test "$test" "$name/$file" || fail "makeboard replaced the $name $file"
done <<'CASES'
fifo|BOARD/MWORK/USERS.DAT|mkfifo|-p
directory|NODE1/NODE.DAT|mkdir|-d
CASES

# A link or a FIFO put at a name after the paths were checked, as a board's owner may while root
# runs makeboard --force over the board: not a byte goes through the link, and no open waits
# for the FIFO's reader. One name swapped without pause while the board is made again and again.
"$makeboard" raced >/dev/null && echo precious >raced.outside && cp raced.outside raced.before
(
  cd raced/BOARD/MWORK || exit 1
  while :; do
    ln -sf "$work/raced.outside" .link && mv -T .link USERS.IDX && rm -f USERS.IDX
    mkfifo .fifo && mv -T .fifo USERS.DAT && rm -f USERS.DAT
  done 2>/dev/null
) &
swapper=$!
for _ in $(seq 100); do
  timeout 10 "$makeboard" raced --force >/dev/null 2>&1
  [ $? -ne 124 ] || { fail "makeboard --force waited for a FIFO put at a name"; break; }
  cmp -s raced.outside raced.before || { fail "makeboard --force wrote through a link put at a name"; break; }
done
kill "$swapper" && wait "$swapper" 2>/dev/null

# A disk that fills while the board is made: status 1 with the cause, and what the making wrote
# is removed again, so that the directory is as it was and a second try needs no --force. The
# disk is a small tmpfs in a mount namespace of the test's own, as root.
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  mkdir full
  # shellcheck disable=SC2016 # the variables are the inner script's own
  output=$(unshare --mount --propagation private bash -c '
    mount -t tmpfs -o size=64k tmpfs full || exit 99
    mkdir full/kept && echo mine >full/kept/notes
    "$1" full/kept --users 2000 >/dev/null 2>errors
    echo "status $? $(cat errors)"
    find full/kept -mindepth 1 | sort
    "$1" full/kept --users 10 >/dev/null && echo "second try made the board"' bash "$makeboard")
  [[ $output == "status 1 "*"No space left on device"* ]] || fail "makeboard on a full disk printed '$output'"
  [[ $output == *$'\nfull/kept/notes\nsecond try made the board' ]] ||
    fail "makeboard on a full disk left more than it found: '$output'"
else
  echo "makeboard: the full disk's case skipped: it needs root, for a mount namespace"
fi

[ "$failures" -eq 0 ] && echo "makeboard: all cases passed"
exit $((failures > 0))
