#!/usr/bin/env bash
# Checks the toolkit installed under PREFIX as a program outside this build uses it: every file
# in its place, the shared library under its SONAME; a C and a C++ program built by pkg-config
# and by find_package (also from a project without C++), each with the shared library, which is
# the default, and with the static one, each linked as it asked and run on a NODE.DAT whose level
# is 258, reporting the version of the headers and of the library; the examples installed with the
# guide built as a project of their own with either library, and by pkg-config, each printing on a
# sample board made by the installed board tool what EXAMPLE_CHECKS/expected holds; the
# installed privlvl on a board of the installed board tool, and the board tool's show, set and
# check on it. Under /usr the package is found with no search path set.
#   check_installed.sh PREFIX CONSUMER_SOURCES EXAMPLE_CHECKS [DOCS [PYTHON_DOCS]]
# DOCS is where the guide and the examples are, PREFIX/share/doc/kiv when none is given, and
# PYTHON_DOCS where the Python examples are, DOCS when none is given; the guide and the manual
# page may be compressed, as Debian's packages have them.
set -euo pipefail
prefix=$1 consumers=$2 examples=$3 docs=${4:-$1/share/doc/kiv}
python_docs=${5:-$docs}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CMAKE_GENERATOR=Ninja

libdir=$(dirname "$(find "$prefix"/lib* -name libkiv.a | head -n 1)")
for file in bin/privlvl bin/kivboard bin/makeboard share/man/man1/privlvl.1 share/man/man1/kivboard.1 \
            share/man/man1/makeboard.1 include/kiv/export.h include/kiv/general.h include/kiv/sfiles.h \
            include/kiv/version.h "${libdir#"$prefix"/}"/libkiv.so "${libdir#"$prefix"/}"/libkiv.so.0 \
            "${libdir#"$prefix"/}"/cmake/kiv/kivConfig.cmake "${libdir#"$prefix"/}"/pkgconfig/kiv.pc \
            "${docs#"$prefix"/}"/toolkit.md "${docs#"$prefix"/}"/examples/CMakeLists.txt; do
  [ -f "$prefix/$file" ] || [ -f "$prefix/$file.gz" ] || { echo "not installed: $file" >&2; exit 1; }
done
readelf -d "$libdir/libkiv.so" | grep -q 'Library soname: \[libkiv\.so\.0\]' ||
  { echo "$libdir/libkiv.so is not named libkiv.so.0" >&2; exit 1; }
if [ "$prefix" != /usr ]; then
  # A program linked with the shared library finds it there as a user's would: CMake's builds by
  # their run path, the others through LD_LIBRARY_PATH.
  export PKG_CONFIG_PATH=$libdir/pkgconfig CMAKE_PREFIX_PATH=$prefix LD_LIBRARY_PATH=$libdir
fi
version=$(pkg-config --modversion kiv)

node=$("$prefix/bin/makeboard" "$work/board" --level 10)
report=$(cd "$node" && "$prefix/bin/privlvl" 50)
grep -q "Node 1's new security level is 50\." <<<"$report" ||
  { echo "the installed privlvl printed: $report" >&2; exit 1; }
echo "installed privlvl changes the level on a board of the installed makeboard"

# The board tool on the same board: it shows the level that privlvl wrote, changes it, and finds
# nothing wrong with a board that makeboard made.
shown=$(cd "$node" && "$prefix/bin/kivboard" show)
grep -Eq '^  NodeSecurityLevel +50$' <<<"$shown" ||
  { echo "the installed kivboard show printed: $shown" >&2; exit 1; }
report=$("$prefix/bin/kivboard" --node "$node" set NODE.DAT NodeSecurityLevel=77)
[ "$report" = $'NODE.DAT NodeSecurityLevel was 50.\nNODE.DAT NodeSecurityLevel is now 77.' ] ||
  { echo "the installed kivboard set printed: $report" >&2; exit 1; }
report=$("$prefix/bin/kivboard" --node "$node" check)
[ "$report" = "No finding: the board is sound." ] ||
  { echo "the installed kivboard check printed: $report" >&2; exit 1; }
echo "installed kivboard shows, sets and checks a board of the installed makeboard"

# Whether the program was linked with the library it asked for: "shared" or "static".
linked_with() {
  local program=$1 library=$2 needs=static
  readelf -d "$program" | grep -q 'NEEDED.*\[libkiv\.so\.0\]' && needs=shared
  [ "$needs" = "$library" ] || { echo "$program is linked with the $needs library, not the $library one" >&2; exit 1; }
}

# shellcheck disable=SC2046 # the flags are words
cc -std=c11 $(pkg-config --cflags kiv) "$consumers/consumer.c" $(pkg-config --libs kiv) -o "$work/pkgconfig_c"
# shellcheck disable=SC2046
c++ -std=c++20 $(pkg-config --cflags kiv) "$consumers/consumer.cpp" $(pkg-config --libs kiv) -o "$work/pkgconfig_cxx"
# shellcheck disable=SC2046
cc -static -std=c11 $(pkg-config --cflags kiv) "$consumers/consumer.c" $(pkg-config --libs --static kiv) \
  -o "$work/pkgconfig_c_static"
for library in shared static; do
  static=OFF
  [ $library = static ] && static=ON
  cmake -S "$consumers" -B "$work/both_$library" -DKIV_USE_STATIC_LIBS=$static >/dev/null
  cmake --build "$work/both_$library" >/dev/null
  cmake -S "$consumers" -B "$work/conly_$library" -DKIV_USE_STATIC_LIBS=$static -DKIV_CONSUMER_LANGUAGES=C >/dev/null
  cmake --build "$work/conly_$library" >/dev/null
done

mkdir "$work/node"
{ head -c 119 /dev/zero; printf '\002\001'; head -c 135 /dev/zero; } >"$work/node/NODE.DAT"
check() {
  local program=$1 library=$2 language=$3 output expected
  expected="$language: level 258, headers $version, library $version"
  linked_with "$program" "$library"
  output=$(cd "$work/node" && "$program")
  [ "$output" = "$expected" ] || { echo "$program printed '$output', not '$expected'" >&2; exit 1; }
}
check "$work/pkgconfig_c" shared C
check "$work/pkgconfig_cxx" shared C++
check "$work/pkgconfig_c_static" static C
for library in shared static; do
  check "$work/both_$library/consumer_c" $library C
  check "$work/both_$library/consumer_cxx" $library C++
  check "$work/conly_$library/consumer_c" $library C
done
echo "installed package builds and runs C and C++ programs with either library"

cmake -S "$docs/examples" -B "$work/examples" >/dev/null
cmake --build "$work/examples" >/dev/null
cmake -S "$docs/examples" -B "$work/examples_static" -DKIV_USE_STATIC_LIBS=ON >/dev/null
cmake --build "$work/examples_static" >/dev/null
mkdir "$work/pkgconfig"
for source in "$docs"/examples/*.c "$docs"/examples/*.cpp; do
  program=$(basename "${source%.*}")
  compiler=cc
  [[ $source == *.cpp ]] && compiler=c++
  # shellcheck disable=SC2046
  "$compiler" $(pkg-config --cflags kiv) "$source" $(pkg-config --libs kiv) -o "$work/pkgconfig/$program"
done
# shellcheck disable=SC2086 # the arguments of a case are words
grep -v '^#' "$examples/cases.txt" | while read -r name program expected arguments; do
  for built in examples examples_static pkgconfig; do
    "$examples/check_example.sh" "$prefix/bin/makeboard" "$examples/expected/$expected" "$work/$built/$program" $arguments ||
      { echo "example $name, built on the installed package ($built), failed" >&2; exit 1; }
  done
done
echo "installed examples build by find_package with either library and by pkg-config and print what they should"

# The Python module, where the build made it: Debian's python3 imports it from where it was installed,
# under /usr with no search path, and the Python examples print what the C ones print.
module=$(find "$prefix"/lib* -path '*-packages/kiv/__init__.py' 2>/dev/null | head -n 1)
if [ -n "$module" ]; then
  [ "$prefix" = /usr ] || export PYTHONPATH=${module%/kiv/__init__.py}
  /usr/bin/python3 -c 'import kiv' || { echo "python3 does not import the installed kiv" >&2; exit 1; }
  ran=$(grep -v '^#' "$examples/cases.txt" | while read -r name program expected arguments; do
    [ -f "$python_docs/examples/$program.py" ] || continue
    # shellcheck disable=SC2086 # the arguments of a case are words
    "$examples/check_example.sh" "$prefix/bin/makeboard" "$examples/expected/$expected" \
      "$python_docs/examples/$program.py" $arguments >&2 ||
      { echo "example $name in Python, installed, failed" >&2; exit 1; }
    echo "$name"
  done | wc -l)
  [ "$ran" -gt 0 ] || { echo "no Python example installed in $python_docs/examples" >&2; exit 1; }
  echo "installed Python module imports and its $ran examples print what they should"
fi
