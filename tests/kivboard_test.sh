#!/usr/bin/env bash
# The board tool as an operator uses it, as processes on boards made by makeboard: one board
# per kind of damage, each checked, repaired and checked again; what repair must not guess at
# left byte for byte; show and set as they read and write the records; and bad input, which is
# refused with what is wrong, at once, with nothing written.
#   kivboard_test.sh KIVBOARD MAKEBOARD VERSION
set -uo pipefail
kivboard=$1 makeboard=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A board of 10 users, 2 conferences of 5 messages and 1 file area: a USERS.SUP record is 22
# bytes. Prints node 1's directory.
board() { rm -rf "${work:?}/$1" && "$makeboard" "$1" --users 10 --conferences 2 --file-areas 1 --messages 5; }
# Swaps records 1 and 2 of a file of records of $2 bytes. (The damages call it through eval.)
# shellcheck disable=SC2317
swap() {
  cp "$1" "$1.was"
  dd if="$1.was" of="$1" bs="$2" skip=1 count=1 conv=notrunc status=none
  dd if="$1.was" of="$1" bs="$2" seek=1 count=1 conv=notrunc status=none
  rm "$1.was"
}
# Writes the bytes of a printf format at offset $2 of the file.
# shellcheck disable=SC2059 # the format is the bytes
poke() { printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
checksums() { find "$1" -type f -exec md5sum {} + | sort; }

# name | file in the board's directory | the damage, done to "$f" | the first finding | the
# findings | whether repair mends them
while IFS='|' read -r name file damage expected count mended; do
  board "$name" >/dev/null || { fail "$name: no board"; continue; }
  f=$name/$file
  eval "$damage"
  before=$(checksums "$name")
  [ -f "$f" ] && cp -p "$f" "$work/$name.damaged"
  node=$name/NODE1
  output=$(timeout 20 "$kivboard" --node "$node" check)
  status=$?
  [ "$status" -eq 1 ] || fail "$name: check's status $status, not 1"
  [[ $(head -n 1 <<<"$output") == "$expected"* ]] || fail "$name: check printed '$output', not '$expected...'"
  [ "$(($(wc -l <<<"$output") - 1))" -eq "$count" ] || fail "$name: check printed '$output', not $count findings"
  "$kivboard" --node "$node" repair --dry-run >/dev/null || fail "$name: repair --dry-run failed"
  [ "$(checksums "$name")" = "$before" ] || fail "$name: repair --dry-run changed the board"
  timeout 20 "$kivboard" --node "$node" repair >/dev/null || fail "$name: repair's status $?"
  after=$(timeout 20 "$kivboard" --node "$node" check)
  status=$?
  if [ "$mended" = yes ]; then
    [ "$status" -eq 0 ] || fail "$name: check after repair printed '$after'"
    cmp -s "$f.bak" "$work/$name.damaged" || fail "$name: $f.bak does not hold the bytes from before"
  else
    { [ "$status" -eq 1 ] && [ "$after" = "$output" ]; } || fail "$name: check after repair printed '$after'"
    [ "$(checksums "$name")" = "$before" ] || fail "$name: repair changed what it must not guess at"
  fi
done <<'CASES'
out-of-order|BOARD/MWORK/USERS.IDX|swap "$f" 6|USERS.IDX record 2: is out of ascending order of UserKey|1|yes
past-the-users|BOARD/MWORK/USERS.IDX|printf '\377\377\377\377\143\000' >>"$f"|USERS.IDX record 11: UserRecordNumber 99 lies past the 10 users|1|yes
partial-user|BOARD/MWORK/USERS.DAT|printf 'partial' >>"$f"|USERS.DAT record 11: is a partial record of 7 bytes|1|yes
partial-alias|BOARD/MWORK/ALIAS.IDX|printf 'abc' >>"$f"|ALIAS.IDX record 11: is a partial record of 3 bytes|1|yes
short-supplemental|BOARD/MWORK/USERS.SUP|truncate -s 176 "$f"|USERS.SUP: holds 8 records for the 10 users|1|yes
partial-supplemental|BOARD/MWORK/USERS.SUP|printf 'abcde' >>"$f"|USERS.SUP record 11: is a partial record of 5 bytes|1|yes
messages-out-of-order|BOARD/MWORK/M0001.IDX|swap "$f" 16|M0001.IDX record 2: is out of ascending order of MessageNumber|1|yes
partial-pointer|BOARD/MWORK/M0002.PTR|printf 'abc' >>"$f"|M0002.PTR record 6: is a partial record of 3 bytes|1|yes
key-twice|BOARD/MWORK/USERS.IDX|dd if="$f" of="$f" bs=6 count=1 seek=1 conv=notrunc status=none|USERS.IDX record 2: UserKey|2|no
key-twice-out-of-order|BOARD/MWORK/USERS.IDX|dd if="$f" of="$f" bs=6 count=1 seek=2 conv=notrunc status=none; swap "$f" 6|USERS.IDX record 3: UserKey|3|no
message-twice|BOARD/MWORK/M0002.IDX|dd if="$f" of="$f" bs=16 count=1 seek=1 conv=notrunc status=none|M0002.IDX record 2: MessageNumber 1 is also that of record 1|1|no
negative-count|BOARD/MWORK/USERS.SUP|poke "$f" 52 '\373\377'|USERS.SUP record 3: WaitingMessages[1] is -5, which no node writes|1|no
short-index|BOARD/MWORK/USERS.IDX|truncate -s 48 "$f"|USERS.IDX: holds 8 entries for 10 users|3|no
short-node|NODE1/NODE.DAT|truncate -s 100 "$f"|NODE.DAT: holds 100 bytes, less than its record of 256|1|no
missing-text|BOARD/MWORK/M0002.TXT|rm "$f"|M0002.TXT: is missing|1|no
fifo-index|BOARD/MWORK/USERS.IDX|rm "$f"; mkfifo "$f"|USERS.IDX: is not a regular file|1|no
nowhere|NODE1/SYSDAT2.DAT|poke "$f" 0 'C:\\NOWHERE\000'|SYSDAT2.DAT: Node1sMainDirectory C:\NOWHERE names no directory on this host|1|no
CASES

# show and set on one board: every field by name, the text decoded from code page 437 with
# what a terminal must not take escaped, and a change of one field that leaves every other byte.
node=$(board shown)
poke "$node/NODE.DAT" 0 'Caf\202 \033[2J\000'
output=$("$kivboard" --node "$node" show NODE.DAT)
[[ $output == *'InitializationString              "Café \x1b[2J"'* && $output == *"NodeSecurityLevel                 10"* ]] ||
  fail "show NODE.DAT printed '$output'"
output=$("$kivboard" --node "$node" --json show)
[[ $output == '{"records": [{"file": "NODE.DAT", "record": null, "fields": {"InitializationString": "Café \u001b[2J", '* ]] ||
  fail "show --json printed '$output'"
cp "$node/NODE.DAT" node.before
while IFS='|' read -r arguments printed offset bytes; do
  # shellcheck disable=SC2086 # the arguments are words
  output=$("$kivboard" --node "$node" set $arguments)
  [ "$output" = "$(printf '%b' "$printed")" ] || fail "set $arguments printed '$output'"
  # shellcheck disable=SC2059 # the format is the bytes
  printf "$bytes" | dd of=node.before bs=1 seek="$offset" conv=notrunc status=none
  cmp -s node.before "$node/NODE.DAT" || fail "set $arguments wrote other bytes than the field's"
done <<'CASES'
NODE.DAT NodeSecurityLevel=50|NODE.DAT NodeSecurityLevel was 10.\nNODE.DAT NodeSecurityLevel is now 50.|119|\062\000
NODE.DAT MaximumBaudRate=0xffff|NODE.DAT MaximumBaudRate was 38400.\nNODE.DAT MaximumBaudRate is now 65535.|97|\377\377
NODE.DAT ATZString=ÄT&F|NODE.DAT ATZString was "ATZ".\nNODE.DAT ATZString is now "ÄT&F".|131|\216T&F\000
NODE.DAT ReservedDataArea=00ff|NODE.DAT ReservedDataArea was (zero).\nNODE.DAT ReservedDataArea is now 00ff.|195|\000\377
CASES
output=$("$kivboard" --node "$node" set USERS.SUP 3 'WaitingMessages[2]=9')
[ "$output" = $'USERS.SUP record 3 WaitingMessages[2] was 3.\nUSERS.SUP record 3 WaitingMessages[2] is now 9.' ] ||
  fail "set USERS.SUP printed '$output'"
[ "$(od -An -tx1 -j $((2 * 22 + 18)) -N 2 shown/BOARD/MWORK/USERS.SUP)" = " 09 00" ] || fail "set USERS.SUP wrote elsewhere"
output=$("$kivboard" --node "$node" --json show user key=0x9e3779b1)
[[ $output == '{"records": [{"file": "USERS.DAT", "record": 1, '* && $output == *'"WaitingMessages[2]": 1,'* ]] ||
  fail "show user key=0x9e3779b1 printed '$output'"
# A host path of bytes that are no UTF-8 text and of a terminal's commands (0xFF 0xFE, a title
# change), from the main directory of SYSDAT2.DAT, reaches neither the terminal nor the JSON as
# it stands: \xNN in both, and the JSON document UTF-8 that a JSON reader takes.
node=$(board raw)
poke "$node/SYSDAT2.DAT" 0 'C:\\\377\376\033]0;owned\007\000'
escaped='raw/\xff\xfe\x1b]0;owned\x07)'
output=$(KIV_DRIVE_C=$work/raw "$kivboard" --node "$node" check)
[[ $output == *"$escaped"* && $output != *$'\033'* && $output != *$'\377'* ]] || fail "check printed '$output'"
KIV_DRIVE_C=$work/raw "$kivboard" --node "$node" --json check >raw.json
{ iconv -f UTF-8 -t UTF-8 raw.json >/dev/null && ! grep -q $'\033' raw.json; } || fail "check --json wrote what is not UTF-8 text: $(cat -v raw.json)"
grep -qF "${escaped//\\/\\\\}" raw.json || fail "check --json wrote '$(cat raw.json)'"
if command -v python3 >/dev/null; then
  python3 -m json.tool raw.json >/dev/null || fail "check --json wrote no JSON that a reader takes: $(cat raw.json)"
fi

[ "$("$kivboard" --version)" = "kivboard (kiv) $version" ] || fail "kivboard --version printed '$("$kivboard" --version)'"
"$kivboard" --help | grep -q '^usage: kivboard' || fail "kivboard --help"

# Bad input: status 2, what is wrong, at once, and not a byte written.
mkdir -p notaboard fifo-node/NODE1 && mkfifo fifo-node/NODE1/NODE.DAT
before=$(checksums shown)
while IFS='|' read -r arguments message; do
  # shellcheck disable=SC2086 # the arguments are words
  output=$(cd shown/NODE1 && timeout 10 "$kivboard" $arguments 2>&1)
  status=$?
  [ "$status" -eq 2 ] || fail "kivboard $arguments: status $status, not 2"
  [[ $output == *"$message"* ]] || fail "kivboard $arguments printed '$output', not '$message'"
done <<CASES
frob|unknown verb frob
show NOSUCH.DAT|no file of the board is named NOSUCH.DAT
show USERS.DAT 0|USERS.DAT takes a record number from 1, not '0'
show USERS.DAT 11|USERS.DAT holds 10 records, not 11
show user key=0x1|no index of the board holds the key 0x1
set NODE.DAT Nope=1|NODE.DAT has no field Nope; its fields are InitializationString,
set NODE.DAT NodeSecurityLevel=40000|NodeSecurityLevel takes a whole number from -32768 to 32767
set NODE.DAT NodeSecurityLevel=12abc|NodeSecurityLevel takes a whole number from -32768 to 32767
set NODE.DAT ATZString=0123456789abcdef|ATZString holds at most 15 characters and the NUL, not 16
set NODE.DAT ATZString=€|ATZString takes text in code page 437; "€" holds '€', which code page 437 lacks
set NODE.DAT ReservedDataArea=0g|ReservedDataArea takes up to 61 bytes as pairs of hexadecimal digits
set USERS.DAT MessagesPosted=1|set USERS.DAT needs a record number
set USERS.DAT 11 MessagesPosted=1|USERS.DAT holds records 1 to 10, not 11
set USERS.SUP 1 WaitingMessages[3]=1|USERS.SUP has no field WaitingMessages[3]
set DOORS.TMP Data=00|set DOORS.TMP needs the directory that holds it
set DOORS.TMP $work Data=00|DOORS.TMP is missing
check extra|check takes no words, not extra
show --dry-run|--dry-run belongs to repair
--node $work/absent show|cannot enter node 1's directory $work/absent
--node $work/notaboard show|NODE.DAT is missing
--node $work/fifo-node/NODE1 show|NODE.DAT is not a regular file
--node $work/fifo-node/NODE1 set NODE.DAT NodeSecurityLevel=1|NODE.DAT is not a regular file
CASES
[ "$(checksums shown)" = "$before" ] || fail "bad input changed the board"
[ -z "$(ls notaboard)" ] || fail "kivboard wrote into a directory that is not a board"

# Without permission to read or write the board's files: said at once, not waited for as
# another node's lock would be.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  # kivboard from the test's own directory, which nobody may reach wherever the build lies.
  cp "$kivboard" "$work/kivboard"
  chmod -R a+rX "$work" && chmod 600 shown/NODE1/NODE.DAT && chmod 644 shown/BOARD/MWORK/USERS.DAT
  as_nobody() { timeout 10 setpriv --reuid=nobody --regid=nogroup --clear-groups "$work/kivboard" --node "$work/shown/NODE1" "$@" 2>&1; }
  [[ $(as_nobody show) == *"no permission to read NODE.DAT"* ]] || fail "show without permission printed '$(as_nobody show)'"
  [[ $(as_nobody set USERS.DAT 1 MessagesPosted=1) == *"no permission to write USERS.DAT"* ]] ||
    fail "set without permission printed '$(as_nobody set USERS.DAT 1 MessagesPosted=1)'"
fi

# On a read-only file system a change is refused at once with that cause, not blamed on the
# permissions: a read-only bind mount of the board in a mount namespace of its own, as root.
if [ "$(id -u)" -ne 0 ]; then
  echo "kivboard: the read-only file system's cases skipped: they need root, for a mount namespace"
elif ! unshare --mount true 2>/dev/null; then
  echo "kivboard: the read-only file system's cases skipped: no mount namespace of its own here"
else
  node=$(board read-only)
  before=$(checksums read-only)
  while read -r arguments; do
    # shellcheck disable=SC2016,SC2086 # the script takes its words as arguments
    output=$(timeout 10 unshare --mount sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"' \
      sh "$work/read-only" "$kivboard" --node "$node" set $arguments 2>&1)
    status=$?
    [ "$status" -eq 2 ] || fail "set $arguments on a read-only file system: status $status, not 2"
    [[ $output == *"Read-only file system; the board's files must be on a file system that may be written"* &&
      $output != *"no permission"* ]] || fail "set $arguments on a read-only file system printed '$output'"
  done <<'CASES'
NODE.DAT NodeSecurityLevel=1
USERS.DAT 1 MessagesPosted=1
CASES
  [ "$(checksums read-only)" = "$before" ] || fail "set on a read-only file system changed the board"
fi

[ "$failures" -eq 0 ] && echo "kivboard: all cases passed"
exit $((failures > 0))
