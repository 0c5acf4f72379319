#!/usr/bin/env bash
# Every test's name fits ctest's progress line in 80 columns ("N/N Test #N: NAME", N the number
# of tests), no two tests have one name, and ctest reads the lists without a word on standard
# error. ctest -N reads a copy of the build's lists, so that the log of the run stays as it is.
#   test_names_test.sh CTEST BUILD-DIR
set -euo pipefail
ctest=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && find . -name CTestTestfile.cmake) | while read -r list; do
  mkdir -p "$work/$(dirname "$list")"
  cp "$build/$list" "$work/$list"
done
"$ctest" --test-dir "$work" -N >"$work/names" 2>"$work/errors"
if [ -s "$work/errors" ]; then
  echo "FAIL: ctest -N says on standard error:"
  cat "$work/errors"
  exit 1
fi
sed -n 's/^ *Test *#[0-9]*: //p' "$work/names" >"$work/list"
count=$(wc -l <"$work/list")
[ "$count" -gt 0 ] || { echo "FAIL: ctest -N lists no test"; exit 1; }
prefix="$count/$count Test #$count: "
wide=$(awk -v columns=$((80 - ${#prefix})) 'length > columns' "$work/list")
same=$(sort "$work/list" | uniq -d)
[ -z "$wide" ] || echo "FAIL: names wider than $((80 - ${#prefix})) columns, as \"$prefix\" leaves:
$wide"
[ -z "$same" ] || echo "FAIL: names given to more than one test:
$same"
[ -z "$wide$same" ] || exit 1
echo "the names of all $count tests fit the progress line in 80 columns, each once"
