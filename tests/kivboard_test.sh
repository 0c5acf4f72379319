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
# findings | where repair keeps the bytes before its mend ("no": it mends nothing)
# A damage may plant links that lead out of the board, to $outside (a file of the test's own,
# beside the board) or to $nowhere (a name that nothing holds): not a byte of the one may change,
# and the other must stay nowhere, whatever check and repair do.
while IFS='|' read -r name file damage expected count mended; do
  board "$name" >/dev/null || { fail "$name: no board"; continue; }
  f=$name/$file outside=$work/$name.outside nowhere=$work/$name.nowhere
  eval "$damage"
  before=$(checksums "$name")
  [ -f "$f" ] && cp -p "$f" "$work/$name.damaged"
  [ -f "$outside" ] && cp "$outside" "$work/$name.outside-before"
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
  if [ "$mended" != no ]; then
    [ "$status" -eq 0 ] || fail "$name: check after repair printed '$after'"
    cmp -s "$f$mended" "$work/$name.damaged" || fail "$name: $f$mended does not hold the bytes from before"
  else
    { [ "$status" -eq 1 ] && [ "$after" = "$output" ]; } || fail "$name: check after repair printed '$after'"
    [ "$(checksums "$name")" = "$before" ] || fail "$name: repair changed what it must not guess at"
  fi
  if [ -e "$outside" ] || [ -e "$work/$name.outside-before" ]; then
    cmp -s "$outside" "$work/$name.outside-before" || fail "$name: the file outside the board changed"
  fi
  [ -e "$nowhere" ] && fail "$name: a file was created outside the board, through a link"
done <<'CASES'
out-of-order|BOARD/MWORK/USERS.IDX|swap "$f" 6|USERS.IDX record 2: is out of ascending order of UserKey|1|.bak
past-the-users|BOARD/MWORK/USERS.IDX|printf '\377\377\377\377\143\000' >>"$f"|USERS.IDX record 11: UserRecordNumber 99 lies past the 10 users|1|.bak
partial-user|BOARD/MWORK/USERS.DAT|printf 'partial' >>"$f"|USERS.DAT record 11: is a partial record of 7 bytes|1|.bak
partial-alias|BOARD/MWORK/ALIAS.IDX|printf 'abc' >>"$f"|ALIAS.IDX record 11: is a partial record of 3 bytes|1|.bak
short-supplemental|BOARD/MWORK/USERS.SUP|truncate -s 176 "$f"|USERS.SUP: holds 8 records for the 10 users|1|.bak
partial-supplemental|BOARD/MWORK/USERS.SUP|printf 'abcde' >>"$f"|USERS.SUP record 11: is a partial record of 5 bytes|1|.bak
messages-out-of-order|BOARD/MWORK/M0001.IDX|swap "$f" 16|M0001.IDX record 2: is out of ascending order of MessageNumber|1|.bak
partial-pointer|BOARD/MWORK/M0002.PTR|printf 'abc' >>"$f"|M0002.PTR record 6: is a partial record of 3 bytes|1|.bak
backup-link|BOARD/MWORK/USERS.IDX|swap "$f" 6; ln -s "$nowhere" "$f.bak"|USERS.IDX record 2: is out of ascending order of UserKey|1|.bak2
backup-links|BOARD/MWORK/M0001.IDX|swap "$f" 16; ln -s "$nowhere" "$f.bak"; printf 'mine' >"$outside"; ln -s "$outside" "$f.bak2"|M0001.IDX record 2: is out of ascending order|1|.bak3
index-link|BOARD/MWORK/USERS.IDX|cp "$f" "$outside"; swap "$outside" 6; ln -sf "$outside" "$f"|USERS.IDX: is a symbolic link, which the tool neither reads nor writes as the board's|1|no
index-hard-link|BOARD/MWORK/ALIAS.IDX|swap "$f" 6; ln "$f" "$outside"|ALIAS.IDX: is a file of more than one name (a hard link)|1|no
supplemental-link|BOARD/MWORK/USERS.SUP|head -c 176 "$f" >"$outside"; ln -sf "$outside" "$f"|USERS.SUP: is a symbolic link|1|no
pointer-link|BOARD/MWORK/M0002.PTR|cp "$f" "$outside"; printf 'abc' >>"$outside"; ln -sf "$outside" "$f"|M0002.PTR: is a symbolic link|1|no
dangling-link|BOARD/MWORK/M0001.IDX|ln -sf "$nowhere" "$f"|M0001.IDX: is a symbolic link|1|no
link-loop|BOARD/MWORK/M0002.TXT|ln -sf M0002.TXT "$f"|M0002.TXT: is a symbolic link that leads round in a loop; a node's open of it fails|1|no
sysdat1-link|BOARD/SYSDAT1.DAT|cp "$f" "$outside"; ln -sf "$outside" "$f"|SYSDAT1.DAT: is a symbolic link|1|no
conference-gone|BOARD/MWORK/M0002.TXT|rm "$f" "${f%TXT}IDX"|M0002.TXT: is missing|2|no
conferences-cut|BOARD/MWORK/MCONF.DAT|truncate -s 256 "$f"|USERS.SUP: holds one record of 22 bytes for each of the 10 users, where MCONF.DAT and FAREA.DAT give records of 12|1|no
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
# A part of USERS.SUP's record of one field, repeated for each file area, is named by it.
output=$("$kivboard" --node "$node" set USERS.SUP 3 'FileArea[1]=0102')
[ "$output" = $'USERS.SUP record 3 FileArea[1] was (zero).\nUSERS.SUP record 3 FileArea[1] is now 0102.' ] ||
  fail "set USERS.SUP FileArea[1] printed '$output'"
[ "$(od -An -tx1 -j $((2 * 22 + 20)) -N 2 shown/BOARD/MWORK/USERS.SUP)" = " 01 02" ] || fail "set USERS.SUP FileArea[1] wrote elsewhere"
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

# Files far longer than their layout allows, and files of many findings: check ends in seconds
# in bounded memory, a file too long is one finding, each file lists 20 findings and counts the
# rest on one line, and the summary counts every finding. MCONF.DAT of 40,000 records names
# 32767 conferences, none of whose files is there: three findings each, read again once.
node=$(board long)
truncate -s 3G long/BOARD/MWORK/USERS.IDX  # sparse: 536870912 entries of zeros
truncate -s 3G long/BOARD/SYSDAT1.DAT long/NODE1/SYSDAT2.DAT  # a node reads their first record only
# AddressSanitizer reserves terabytes of address space for its shadow: under it, no limit.
limit=1000000
if ldd "$kivboard" 2>/dev/null | grep -q libasan; then limit=unlimited; fi
output=$(ulimit -v "$limit" && timeout 60 "$kivboard" --node "$node" check 2>&1)
status=$?
{ [ "$status" -eq 1 ] && [ "$output" = "USERS.IDX: holds 536870912 records, more than the 32767 that a node's 16-bit record numbers reach; a node never reads the records past the 32767th. repair does not mend it.
1 finding, 0 of them mended by kivboard repair." ]; } || fail "check of a 3 GB USERS.IDX: status $status, '$output'"
output=$(ulimit -v "$limit" && timeout 60 "$kivboard" --node "$node" repair 2>&1)
[ "$output" = $'Nothing that repair mends.\n1 finding that repair does not mend: kivboard check lists them.' ] ||
  fail "repair of a 3 GB USERS.IDX printed '$output'"
# show reads no more of a file than a node's record numbers reach, and says what it left.
truncate -s 3G long/NODE1/NODE.DAT long/BOARD/MWORK/USERS.DAT
output=$(ulimit -v "$limit" && timeout 60 "$kivboard" --node "$node" show NODE.DAT 2>&1)
[ "$(head -n 1 <<<"$output")" = NODE.DAT ] || fail "show of a 3 GB NODE.DAT printed '${output:0:200}'"
output=$(ulimit -v "$limit" && timeout 60 "$kivboard" --node "$node" show USERS.DAT 2>&1)
{ [ "$(grep -c '^USERS.DAT record' <<<"$output")" -eq 32767 ] &&
  [ "$(tail -n 1 <<<"$output")" = "USERS.DAT holds 12582912 records; a node reaches the first 32767, shown above" ]; } ||
  fail "show of a 3 GB USERS.DAT printed '$(tail -n 2 <<<"$output")'"
rm -rf long
node=$(board many)
truncate -s $((32768 * 256)) many/BOARD/MWORK/USERS.DAT
output=$(timeout 60 "$kivboard" --node "$node" check)
lines=$(awk -F '[: ]' '{ print $1 }' <<<"$output" | sort | uniq -c | sort -rn | head -n 1)
[ "${lines% *}" -le 21 ] || fail "check of 32768 users listed $lines findings"
# USERS.DAT, USERS.SUP and ALIAS.IDX (2) are listed whole; of USERS.IDX's 32759 (10 entries for
# 32767 users, more than a block holds, no key of users 11 to 32767) 20 are.
[[ $output == *$'\nUSERS.IDX: 32739 more findings, not listed; repair mends 0 of them.\n'* ]] ||
  fail "check of 32768 users did not count the findings not listed"
[ "$(tail -n 1 <<<"$output")" = "32763 findings, 1 of them mended by kivboard repair; 32739 of them are not listed." ] ||
  fail "check of 32768 users summed up '$(tail -n 1 <<<"$output")'"
[ "$(("$(wc -l <<<"$output")" - 1))" -eq $((32763 - 32739 + 1)) ] || fail "check of 32768 users listed $(wc -l <<<"$output") lines"
timeout 60 "$kivboard" --node "$node" --json check >many.json
python3 -c 'import json, sys
d = json.load(sys.stdin)
assert len(d["findings"]) == 24 and d["summary"] == {"findings": 32763, "repairable": 1, "unlisted": {"USERS.IDX": 32739}}, d["summary"]' \
  <many.json || fail "check --json of 32768 users"
rm -rf many
node=$(board conferences)
truncate -s $((40000 * 256)) conferences/BOARD/MWORK/MCONF.DAT && rm conferences/BOARD/MWORK/M000*
# The findings come as each file's are settled: the first is there while check still runs (and
# waits, its output unread, for the pipe to take more).
coproc listing { timeout 30 "$kivboard" --node "$node" check; }
# shellcheck disable=SC2154 # set by coproc
checking=$listing_PID  # bash forgets it when the process ends
IFS= read -r first <&"${listing[0]}"
[[ $first == "MCONF.DAT: holds 40000 records, more than the 32767"* ]] || fail "check of 40000 conferences began '$first'"
kill -0 "$checking" 2>/dev/null || fail "check of 40000 conferences printed its first finding only at its end"
kill "$checking" 2>/dev/null
wait "$checking"
output=$(timeout 120 "$kivboard" --node "$node" check)
status=$?
{ [ "$status" -eq 1 ] && [ "$(tail -n 1 <<<"$output")" = "98303 findings, 0 of them mended by kivboard repair." ]; } ||
  fail "check of 40000 conferences: status $status, '$(tail -n 1 <<<"$output")'"
[ "$(grep -c '^M32767.IDX: is missing' <<<"$output")" -eq 1 ] || fail "check of 40000 conferences did not reach M32767.IDX"
rm -rf conferences

# The largest board that makeboard makes is one that check passes; one user more it refuses.
node=$("$makeboard" largest --users 10922 --conferences 1 --file-areas 1) || fail "makeboard --users 10922"
output=$("$kivboard" --node "$node" check) || fail "check of 10922 users printed '$output'"
"$makeboard" larger --users 10923 >/dev/null 2>&1
status=$?
{ [ "$status" -eq 2 ] && [ ! -e larger ]; } || fail "makeboard --users 10923: status $status"
rm -rf largest

# A board whose every file but SYSDAT2.DAT is a link to a damaged file elsewhere (in the test's
# own directory): check names each link that it comes to (the counts of MCONF.DAT and the aliases
# of SYSDAT1.DAT are not taken through a link either: 7), and repair, run as whoever runs this,
# changes not a byte of what they lead to.
node=$(board links)
mkdir elsewhere
for f in links/NODE1/NODE.DAT links/BOARD/SYSDAT1.DAT links/BOARD/MWORK/*; do
  mv "$f" "elsewhere/${f##*/}" && ln -s "$work/elsewhere/${f##*/}" "$f"
done
swap elsewhere/USERS.IDX 6 && swap elsewhere/M0001.IDX 16 && truncate -s 176 elsewhere/USERS.SUP &&
  printf 'abc' >>elsewhere/M0002.PTR && printf 'partial' >>elsewhere/USERS.DAT
before=$(checksums elsewhere)
output=$("$kivboard" --node "$node" check)
[ "$(grep -c ': is a symbolic link, which' <<<"$output")" -eq 7 ] || fail "check of a board of links printed '$output'"
"$kivboard" --node "$node" repair >/dev/null || fail "repair of a board of links: status $?"
[ "$(checksums elsewhere)" = "$before" ] || fail "repair of a board of links changed the files they lead to"
[ "$(find links -type f -o -type l | grep -c -i bak)" -eq 0 ] || fail "repair of a board of links made a backup"

# A board whose MWORK is a link to a directory elsewhere, of damaged files: none of them is read
# or written through it, and set is refused there as well.
node=$(board linkedwork)
mv linkedwork/BOARD/MWORK workelsewhere && ln -s "$work/workelsewhere" linkedwork/BOARD/MWORK
swap workelsewhere/USERS.IDX 6 && printf 'partial' >>workelsewhere/USERS.DAT
before=$(checksums workelsewhere)
output=$("$kivboard" --node "$node" check)
{ [ "$(grep -c ': is reached through a symbolic link (MWORK), which' <<<"$output")" -eq 6 ] &&
  ! grep -q 'record' <<<"$output"; } || fail "check of a board whose MWORK is a link printed '$output'"
"$kivboard" --node "$node" repair >/dev/null || fail "repair of a board whose MWORK is a link: status $?"
"$kivboard" --node "$node" set USERS.DAT 1 MessagesPosted=7 >/dev/null 2>&1 &&
  fail "set through a link of MWORK changed a record"
[ "$(checksums workelsewhere)" = "$before" ] || fail "repair of a board whose MWORK is a link changed what it leads to"
[ "$(find workelsewhere | grep -c -i bak)" -eq 0 ] || fail "repair of a board whose MWORK is a link made a backup"

# set through a link: refused, and not a byte written where it leads.
node=$(board linked)
cp "$node/NODE.DAT" linked.outside && ln -sf "$work/linked.outside" "$node/NODE.DAT" && cp linked.outside linked.before
output=$("$kivboard" --node "$node" set NODE.DAT NodeSecurityLevel=99 2>&1)
status=$?
[ "$status" -eq 2 ] || fail "set through a link: status $status, '$output'"
cmp -s linked.outside linked.before || fail "set wrote through a link"

# set creates no file of the board: where MCONF.DAT or FAREA.DAT, from which the board's counts
# are taken, is missing or a link that leads nowhere, a record of MWORK is not changed, and none
# is created there or where the link leads; node 1's own records are changed all the same.
while IFS='|' read -r name damage message; do
  node=$(board "$name")
  f=$name/BOARD/MWORK/FAREA.DAT nowhere=$work/$name.nowhere
  eval "$damage"
  before=$(checksums "$name")
  output=$("$kivboard" --node "$node" set USERS.DAT 1 MessagesPosted=7 2>&1)
  status=$?
  { [ "$status" -eq 2 ] && [[ $output == *"$message"* ]]; } ||
    fail "set on a board $name: status $status, '$output'"
  [ "$(checksums "$name")" = "$before" ] || fail "set on a board $name changed it"
  { [ ! -e "$f" ] && [ ! -e "$nowhere" ]; } || fail "set on a board $name created FAREA.DAT"
  "$kivboard" --node "$node" set NODE.DAT NodeSecurityLevel=7 >/dev/null || fail "set NODE.DAT on a board $name"
done <<'CASES'
without-areas|rm "$f"|FAREA.DAT is missing
dangling-areas|rm "$f"; ln -s "$nowhere" "$f"|Unable to open: FAREA.DAT
CASES

# A full disk: repair says so, removes the backup that it could not finish and leaves the file
# as it was. The disk is a small tmpfs in a mount namespace of the test's own.
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  mkdir full
  # shellcheck disable=SC2016 # the variables are the inner script's own
  output=$(unshare --mount --propagation private bash -c '
    mount -t tmpfs -o size=256k tmpfs full || exit 99
    "$1" full/board --users 10 --conferences 2 --file-areas 1 >/dev/null || exit 99
    index=full/board/BOARD/MWORK/USERS.IDX
    dd if="$index" of=index.damaged bs=6 skip=1 count=1 status=none &&
      dd if="$index" of=index.damaged bs=6 seek=1 count=1 conv=notrunc status=none &&
      dd if="$index" of=index.damaged bs=6 skip=2 seek=2 status=none && cp index.damaged "$index" || exit 99
    dd if=/dev/zero of=full/filler bs=4096 status=none 2>/dev/null
    "$2" --node full/board/NODE1 repair 2>&1
    echo "status $?"
    cmp -s index.damaged "$index" || echo "USERS.IDX changed"
    ls full/board/BOARD/MWORK | sed -n "s/.*\.[bB][aA][kK].*/BACKUP-LEFT &/p"' bash "$makeboard" "$kivboard")
  [[ $output == *"No space left on device"*"status 2" ]] || fail "repair on a full disk printed '$output'"
  [[ $output == *"USERS.IDX changed"* || $output == *"BACKUP-LEFT "* ]] && fail "repair on a full disk left '$output'"
fi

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
