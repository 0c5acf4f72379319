#!/usr/bin/env bash
# Installs the build under a fresh prefix, builds a C and a C++ program on the installed toolkit
# by pkg-config and by find_package (also from a project without C++), and runs each on a
# NODE.DAT whose level is 258; then builds the examples as a project of their own on the
# installed package and checks what each prints on a sample board made by MAKEBOARD.
#   install_test.sh BUILD_DIRECTORY CONSUMER_SOURCES EXAMPLE_SOURCES MAKEBOARD
set -euo pipefail
build=$1 consumers=$2 examples=$3 makeboard=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/privlvl share/man/man1/privlvl.1 include/kiv/general.h include/kiv/sfiles.h lib/libkiv.a lib/cmake/kiv/kivConfig.cmake \
            lib/pkgconfig/kiv.pc; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046 # the flags are words
cc -std=c11 $(pkg-config --cflags kiv) "$consumers/consumer.c" $(pkg-config --libs kiv) -o "$work/pkgconfig_c"
# shellcheck disable=SC2046
c++ -std=c++20 $(pkg-config --cflags kiv) "$consumers/consumer.cpp" $(pkg-config --libs kiv) -o "$work/pkgconfig_cxx"

cmake -S "$consumers" -B "$work/both" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/both" >/dev/null
cmake -S "$consumers" -B "$work/conly" -DCMAKE_PREFIX_PATH="$prefix" -DKIV_CONSUMER_LANGUAGES=C >/dev/null
cmake --build "$work/conly" >/dev/null

mkdir "$work/node"
{ head -c 119 /dev/zero; printf '\002\001'; head -c 135 /dev/zero; } >"$work/node/NODE.DAT"
check() {
  local program=$1 expected=$2 output
  output=$(cd "$work/node" && "$program")
  [ "$output" = "$expected" ] || { echo "$program printed '$output', not '$expected'" >&2; exit 1; }
}
check "$work/pkgconfig_c" "C: level 258"
check "$work/pkgconfig_cxx" "C++: level 258"
check "$work/both/consumer_c" "C: level 258"
check "$work/both/consumer_cxx" "C++: level 258"
check "$work/conly/consumer_c" "C: level 258"
echo "installed package builds and runs C and C++ programs"

cmake -S "$examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" >/dev/null
# shellcheck disable=SC2086 # the arguments of a case are words
grep -v '^#' "$examples/cases.txt" | while read -r name program expected arguments; do
  "$examples/check_example.sh" "$makeboard" "$examples/expected/$expected" "$work/examples/$program" $arguments ||
    { echo "example $name, built on the installed package, failed" >&2; exit 1; }
done
echo "examples build on the installed package and print what they should"
