#!/usr/bin/env bash
# The Debian package of a build, as root on Debian or Ubuntu: made with cpack, installed with
# dpkg -i, checked where it lands (check_installed.sh under /usr: no search path needed), then
# purged, leaving none of its files or directories.
#   package_test.sh BUILD_DIRECTORY
set -euo pipefail
build=$(realpath "$1")
tests=$(cd "$(dirname "$0")" && pwd)

rm -rf "$build/package"
output=$(cd "$build" && cpack 2>&1) || { echo "$output" >&2; exit 1; }
deb=$(echo "$build"/package/kiv_*.deb)
dpkg -i "$deb" >/dev/null
trap 'dpkg --purge kiv >/dev/null 2>&1 || true' EXIT
mapfile -t files < <(dpkg -L kiv)
"$tests/check_installed.sh" /usr "$tests/install" "$tests/../examples"

dpkg --purge kiv >/dev/null
trap - EXIT
dpkg-query -W -f='${Status}\n' kiv 2>/dev/null | grep -q 'install ok' && { echo "kiv still installed" >&2; exit 1; }
for path in "${files[@]}"; do
  # Only the directories of its own go with the package: /usr/include stays.
  if [ -f "$path" ] || [ -L "$path" ] || { [ -d "$path" ] && [[ $path == */kiv ]]; }; then
    echo "left after removal: $path" >&2
    exit 1
  fi
done
echo "$(basename "$deb") (Depends: $(dpkg-deb -f "$deb" Depends)) installs, builds the examples and is removed cleanly"
