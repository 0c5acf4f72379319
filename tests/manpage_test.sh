#!/usr/bin/env bash
# Renders a manual page as man shows it and fails on any warning of the formatter, which man
# reports on standard error while still exiting with 0.
#   manpage_test.sh PAGE
set -euo pipefail
page=$1
warnings=$(MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings" >&2
  exit 1
fi
rendered=$(MANROFFSEQ='' MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES ENVIRONMENT EXAMPLES; do
  grep -qx "$section" <<<"$rendered" || { echo "$page renders no section $section" >&2; exit 1; }
done
echo "$page renders without warnings"
