#!/usr/bin/env bash
# The Debian packages of the tree, as root on Debian: built with dpkg-buildpackage from a copy of
# the tree's files (the suite runs in the build of the test command: nocheck), checked by lintian
# (no error, no warning), installed with apt-get, used where they land by their autopkgtest tests
# (debian/tests: check_installed.sh under /usr), then purged, leaving none of their files or
# directories and nothing in dpkg's records.
#   package_test.sh OUTPUT_DIRECTORY      the built packages are left there
set -euo pipefail
tests=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$tests")
output=$(realpath -m "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
project_version=$(sed -n 's/^project(kiv VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
if [ "$version" != "$project_version" ]; then
  echo "debian/changelog is at version $version, CMakeLists.txt at $project_version" >&2
  exit 1
fi

# A copy of the tree's files in the directory DIRECTORY.
copy_tree() {
  mkdir "$1"
  git -C "$source" ls-files -z | (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$1"
}

copy_tree "$work/kiv"
if ! (cd "$work/kiv" && DEB_BUILD_OPTIONS="nocheck noddebs parallel=$(nproc)" \
      dpkg-buildpackage -us -uc -b -Pnocheck) >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  exit 1
fi
# lto-wrapper's note that it optimises the Python module's link serially says nothing of the code.
if grep -E '(: warning:|^CMake Warning \(dev\))' "$work/build.log" | grep -v '^lto-wrapper: warning: using serial compilation' >&2; then
  echo "the packages' build gave the warnings above" >&2
  exit 1
fi
# lintian reads the packages as an ordinary user, as it asks to.
chmod -R a+rX "$work"
(cd "$work" && runuser -u nobody -- lintian --fail-on error,warning kiv_*.changes) ||
  { echo "lintian found the above in the packages" >&2; exit 1; }

mapfile -t debs < <(ls "$work"/*.deb)
mapfile -t packages < <(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done)
# The purge below removes the packages and their files: on a machine that has any of them, or a
# file where they put one (an install of the tree's own), the test would replace and then remove
# what it did not make, so it stops there.
mapfile -t theirs < <(for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./\(.*[^/]\)$|/\1|p'; done)
for package in "${packages[@]}" kiv; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^.[^n]'; then
    echo "$package is installed on this machine: the test, which installs and purges it, stops" >&2
    exit 1
  fi
done
for path in "${theirs[@]}"; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    echo "$path is on this machine already: the packages' install would replace it, and their purge remove it" >&2
    exit 1
  fi
done
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${debs[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; exit 1; }
trap 'dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mapfile -t files < <(dpkg -L "${packages[@]}")
# autopkgtest's runner null installs what the tests depend on, where it is missing, on this
# machine for good: every dependency must be here already (tools/setup package installs them),
# so that it installs nothing. It runs the tests from a clean copy of the tree against the
# packages installed above (-B: it builds none of its own), as the ordinary user nobody, as
# lintian runs: none needs root, and they write only in their temporary directories.
depends=$(awk '/^[^ \t#]/ { on = sub(/^Depends:/, ",") } on' "$source/debian/tests/control" |
  tr -s ' \n' ' ' | sed 's/^ *, *//')
dpkg-checkbuilddeps -d "$depends" "$source/debian/control" ||
  { echo "the autopkgtest tests need the packages above, which the test does not install" >&2; exit 1; }
copy_tree "$work/tests"
autopkgtest -q -B --user nobody --output-dir "$work/autopkgtest" "$work/tests/" -- null \
  >"$work/autopkgtest.out" 2>&1 ||
  { cat "$work/autopkgtest/log" >&2 || cat "$work/autopkgtest.out" >&2; echo "the autopkgtest tests failed" >&2; exit 1; }
sed 's/^/autopkgtest: /' "$work/autopkgtest/summary"

dpkg --purge "${packages[@]}" >/dev/null
left=0
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^.[^n]'; then
    echo "still known to dpkg after the purge: $package" >&2
    left=1
  fi
done
for path in "${files[@]}"; do
  # Only the directories of their own go with the packages: /usr/include stays.
  if [ -f "$path" ] || [ -L "$path" ] || { [ -d "$path" ] && [[ $path =~ /(kiv|libkiv-dev|libkiv0|kiv-tools|python3-kiv)$ ]]; }; then
    echo "left after the purge: $path" >&2
    left=1
  fi
done
[ "$left" -eq 0 ]
mkdir -p "$output"
cp "${debs[@]}" "$output/"
echo "${packages[*]} $version: built, lintian clean, installed, used and purged; in $output"
