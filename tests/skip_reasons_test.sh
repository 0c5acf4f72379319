#!/usr/bin/env bash
# skip_reasons.sh on a JUnit file as ctest writes it: a GoogleTest skip with its message (XML
# escapes in it), one without, a test skipped by its status, a long reason cut into lines of
# at most 80 columns, and tests that ran or failed, which it passes over.
#   skip_reasons_test.sh SKIP-REASONS-SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cat >"$work/results.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5" failures="1" disabled="0" skipped="3" hostname="" time="0">
	<testcase name="Suite.Passes" classname="Suite.Passes" time="0.01" status="run">
		<system-out>skipped: not this one
</system-out>
	</testcase>
	<testcase name="Suite.NeedsANamespace/FastHandOff" classname="x" time="0.01" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<properties/>
		<system-out>Running main() from gmock_main.cc
Note: Google Test filter = Suite.NeedsANamespace
[ RUN      ] Suite.NeedsANamespace
/src/tests/x_test.cpp:12: Skipped
the cause needs a mount namespace &amp; a &lt;bind&gt; mount of its own:
&quot;unshare&quot;: Operation not permitted

[  SKIPPED ] Suite.NeedsANamespace (0 ms)
[==========] 1 test from 1 test suite ran. (0 ms total)
</system-out>
	</testcase>
	<testcase name="Suite.Silent" classname="Suite.Silent" time="0.01" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] Suite.Silent
/src/tests/x_test.cpp:20: Skipped


[  SKIPPED ] Suite.Silent (0 ms)
</system-out>
	</testcase>
	<testcase name="dos_node" classname="dos_node" time="0.01" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>skipped: the DOS emulator is not built in /home/someone/.cache/kiv /var/cache/kiv, or lacks its libraries: run tools/dos-emulator build (as root, to install the Debian packages it needs)
</system-out>
	</testcase>
	<testcase name="Suite.Fails" classname="Suite.Fails" time="0.01" status="fail">
		<failure message="Failed"/>
		<system-out>/src/tests/x_test.cpp:30: Skipped
no
</system-out>
	</testcase>
</testsuite>
XML
expected='
Why the skipped tests did not run:
  Suite.NeedsANamespace/FastHandOff: the cause needs a mount namespace & a
    <bind> mount of its own: "unshare": Operation not permitted
  Suite.Silent: no reason given
  dos_node: the DOS emulator is not built in /home/someone/.cache/kiv
    /var/cache/kiv, or lacks its libraries: run tools/dos-emulator build (as
    root, to install the Debian packages it needs)'
actual=$("$script" "$work/results.xml") || fail "status $? for a file with skips"
[ "$actual" = "$expected" ] || fail "the reasons are printed as
$actual
where they should be
$expected"

# No file (a run without the test presets), or no skip: nothing, and status 0.
actual=$("$script" "$work/none.xml") || fail "status $? without the file"
[ -z "$actual" ] || fail "without the file it prints: $actual"
grep -v '<skipped' "$work/results.xml" >"$work/no-skips.xml"
actual=$("$script" "$work/no-skips.xml") || fail "status $? without a skip"
[ -z "$actual" ] || fail "without a skip it prints: $actual"
echo "each skipped test is printed with its reason"
