#!/usr/bin/env bash
# Code linked against the shared library takes fsopen under the library's version node NODE, and
# so gets the toolkit's even where the C library, searched before the toolkit's, has an fsopen of
# its own (the mount interface's, in the C library of Linux from 2.36). Three runs: a program
# linked against the library, as it is linked and with the C library preloaded before it; and a
# program that takes the toolkit through a library on it, whose own needs list the C library
# before the toolkit's.
#   symbol_versions.sh NODE PROGRAM PROGRAM_THROUGH_LIBRARY LIBRARY_ON_THE_TOOLKIT
set -euo pipefail
node=$1 program=$2 program_through_library=$3 library=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# readelf's columns: number, value, size, type, binding, visibility, section, name@version (n).
for object in "$program" "$library"; do
  if ! readelf -W --dyn-syms "$object" | awk '$7 == "UND" { print $8 }' | grep -qx "fsopen@$node"; then
    echo "$object does not take fsopen under $node:" >&2
    readelf -W --dyn-syms "$object" | grep -w fsopen >&2
    exit 1
  fi
done
# The C library preloaded, behind only the sanitizers' run-times, which must come first of all.
preload=$(ldd "$program" | awk '$1 ~ /^lib(asan|ubsan|tsan)\.so/ { printf "%s ", $3 }
                                $1 == "libc.so.6" { libc = $3 } END { print libc }')
[[ $preload == */libc.so.6 ]] || { echo "no C library found for $program by ldd" >&2; exit 1; }
"$program" "$work/AS-LINKED.DAT"
LD_PRELOAD=$preload "$program" "$work/C-LIBRARY-FIRST.DAT"
"$program_through_library" "$work/THROUGH-LIBRARY.DAT"
echo "fsopen@$node taken, and the toolkit's got, as linked, with the C library first and through a library"
