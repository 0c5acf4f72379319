#!/usr/bin/env bash
# Every line that tools/setup prints, and tools/demo --help, fits 80 columns: its usage, the
# command that it prints for root (which must still be one command, with every missing package,
# once copied), its line as root and its failure. apt-get, dpkg-query and id are stand-ins of the
# test's own on PATH: every package is missing, nothing is installed, and the user is the one
# that FAKE_UID names.
#   printed_lines_test.sh SOURCE-DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
cat >"$work/bin/apt-get" <<'STAND_IN'
#!/bin/sh
echo "apt-get $*"
exit "${FAKE_APT_STATUS:-0}"
STAND_IN
cat >"$work/bin/id" <<'STAND_IN'
#!/bin/sh
echo "$FAKE_UID"
STAND_IN
chmod +x "$work/bin"/*

# Runs tools/setup ARGS... as FAKE_UID with the stand-ins, its output in $work/out; checks its
# status and its lines' widths.
run_setup() {
  local expected_status=$1 status=0
  shift
  PATH=$work/bin:$PATH TMPDIR=$work "$source_dir/tools/setup" "$@" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq "$expected_status" ] || fail "tools/setup $* as uid $FAKE_UID: status $status"
  fits "tools/setup $* as uid $FAKE_UID" "$work/out"
}
fits() {
  local wide
  wide=$(awk 'length > 80 { print length ": " $0 }' "$2")
  [ -z "$wide" ] || fail "$1 prints lines wider than 80 columns:
$wide"
}

# Every package that any purpose names, as the usage lists them.
FAKE_UID=1000 run_setup 0 --help
every=$(awk '/^               [^ ]/' "$work/out" | tr ' ' '\n' | awk 'NF && !seen[$0]++' | sort)
[ -n "$every" ] || fail "tools/setup --help names no package"

# As a user: the command for root, its lines joined where they end with a backslash, is the one
# command that installs every missing package.
FAKE_UID=1000 run_setup 1 all
command=$(sed -n '/root runs:$/,$p' "$work/out" | sed 1d | sed -e ':a' -e '/\\$/{N;s/\\\n//;ba}' |
  sed 's/^ *//; s/  */ /g')
[ "$(wc -l <<<"$command")" -eq 1 ] || fail "the command for root is not one line once joined: $command"
prefix="apt-get update && apt-get install -y --no-install-recommends "
[ "${command#"$prefix"}" != "$command" ] || fail "the command for root is: $command"
named=$(tr -s ' ' '\n' <<<"${command#"$prefix"}" | awk NF | sort)
[ "$named" = "$every" ] || fail "the command for root installs $(paste -sd ' ' <<<"$named"), not $(paste -sd ' ' <<<"$every")"

# As root: the line of installing, and the failure of apt-get.
FAKE_UID=0 run_setup 0 all
grep -q "^Installing " "$work/out" || fail "as root, tools/setup all prints: $(cat "$work/out")"
FAKE_UID=0 FAKE_APT_STATUS=100 run_setup 1 all
grep -q "apt-get failed" "$work/out" || fail "a failure of apt-get is shown as: $(cat "$work/out")"

"$source_dir/tools/demo" --help >"$work/demo"
fits "tools/demo --help" "$work/demo"

[ "$failures" -eq 0 ] || exit 1
echo "what tools/setup and tools/demo --help print fits 80 columns"
