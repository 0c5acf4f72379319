#!/bin/sh
# Prints why each skipped test did not run, one entry each, within 80 columns; ctest's own summary
# only names them. ctest runs it once the tests are done (the build's CTestCustom.cmake), on the
# JUnit file that the test presets have it write; a run without that file prints nothing. It
# never fails: its status would become the run's.
#   skip_reasons.sh JUNIT-FILE
# The reason is what a GoogleTest test gave GTEST_SKIP (the lines after "...: Skipped"), or else
# the output of a test skipped by its status, less a leading "skipped: ".
[ -f "$1" ] || exit 0
awk '
  function unescape(text) {
    gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
    gsub(/&apos;/, "'\''", text); gsub(/&amp;/, "\\&", text)
    return text
  }
  function add(line) {
    if (line == "") return
    reason = reason == "" ? line : reason " " line
  }
  # Prints "  NAME: REASON" cut at spaces into lines of at most 80 columns, the later ones
  # indented by four.
  function show(text,    words, count, i, line) {
    count = split(text, words, " ")
    line = "  " words[1]
    for (i = 2; i <= count; i++) {
      if (length(line) + 1 + length(words[i]) > 80) {
        print line
        line = "    " words[i]
      } else {
        line = line " " words[i]
      }
    }
    print line
  }
  /<testcase / {
    match($0, /name="[^"]*"/)
    name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
    skipped = 0; output = 0; gtest = 0; given = 0; reason = ""; plain = ""
  }
  /<skipped/ { skipped = 1 }
  /<system-out>/ { output = 1; sub(/.*<system-out>/, "") }
  output {
    last = sub(/<\/system-out>.*/, "")
    line = unescape($0)
    if (line ~ /: Skipped$/) { gtest = 1; given = 1 }
    else if (given && (line == "" || line ~ /^\[  SKIPPED \]/)) given = 0
    else if (given) add(line)
    else if (!gtest) { sub(/^skipped: /, "", line); plain = plain == "" ? line : plain " " line }
    if (last) output = 0
  }
  /<\/testcase>/ && skipped {
    if (!gtest) { gsub(/  +/, " ", plain); sub(/^ /, "", plain); sub(/ $/, "", plain); reason = plain }
    if (reason == "") reason = "no reason given"
    if (!shown++) print "\nWhy the skipped tests did not run:"
    show(name ": " reason)
  }
' "$1" || true
exit 0
