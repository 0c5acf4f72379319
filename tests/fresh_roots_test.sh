#!/usr/bin/env bash
# Two fresh Debian 12 roots, as root, each a new user's machine: in the first the README's commands
# pass as they stand (an ordinary user's tools/setup first, which names what root installs and no
# package that only root's tests use; then, as root, tools/demo and the test command); in the
# second, `apt-get install ./*.deb` of the built packages gives a working privlvl, kiv.pc,
# find_package(kiv) and `import kiv` (check_installed.sh under /usr). The two run at once, from
# one base tarball that mmdebstrap makes once; the tarball and the packages that apt fetches in
# each root are kept in the cache, so that a later run downloads only what changed.
#   fresh_roots_test.sh PACKAGES_DIRECTORY
# The cache is $KIV_ROOTS_CACHE, else /var/cache/kiv.
set -euo pipefail
tests=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$tests")
debs=$(realpath "$1")
cache=${KIV_ROOTS_CACHE:-/var/cache/kiv}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

suites=(
  "deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main"
)
base="$cache/debian12-minbase-$(printf '%s\n' "${suites[@]}" | sha256sum | cut -c1-12).tar"
mkdir -p "$cache"
exec 9>"$base.lock"
flock 9  # one maker of the tarball; other runs wait and use it
if [ ! -f "$base" ]; then
  rm -rf "$base.partial"
  mmdebstrap --quiet --variant=minbase --format=tar bookworm "$base.partial" "${suites[@]}"
  mv "$base.partial" "$base"
fi
flock -u 9

# A fresh root in $work/NAME with the tree's files in /usr/src/kiv, where every user may read them.
make_root() {
  local root=$work/$1
  mkdir "$root"
  tar -xf "$base" -C "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # Services that a package starts would outlive the run: none starts in these roots.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  mkdir -p "$root/usr/src/kiv" "$cache/apt-archives-$1/partial"
  git -C "$source" ls-files -z | (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$root/usr/src/kiv"
}

# Runs a shell script as root in the root NAME, with a clean environment, /proc, /dev and /sys, and
# apt's downloads kept in the cache. It runs in namespaces of its own: its mounts, and any process
# it leaves behind, end with it.
in_root() {
  local name=$1 script=$2
  # shellcheck disable=SC2016  # expanded by the shell in the namespaces
  unshare --mount --pid --fork --propagation private -- /bin/sh -c '
    root=$1 archives=$2 script=$3
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount -t sysfs sysfs "$root/sys" &&
      mount --bind "$archives" "$root/var/cache/apt/archives" || exit 1
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -euo pipefail -c "$script"' \
    sh "$work/$name" "$cache/apt-archives-$name" "$script"
}

readme_root() {
  make_root readme
  # shellcheck disable=SC2016  # expanded in the root
  in_root readme '
    cd /usr/src/kiv
    status=0
    hint=$(runuser -u nobody -- tools/setup 2>&1) || status=$?
    echo "$hint"
    [ "$status" -eq 1 ] && grep -q libgtest-dev <<<"$hint" && ! grep -q -i samba <<<"$hint" ||
      { echo "FAIL: an ordinary user'\''s tools/setup (status $status) is not the hint it should be"; exit 1; }
    tools/demo | tee /tmp/demo.out
    grep -q "new security level is 100" /tmp/demo.out || { echo "FAIL: tools/demo changed no level"; exit 1; }
    tools/setup && cmake --workflow --preset default
    apt-get autoclean -qq'
}

packages_root() {
  make_root packages
  mkdir "$work/packages/tmp/debs"
  cp "$debs"/*.deb "$work/packages/tmp/debs/"
  # shellcheck disable=SC2016  # expanded in the root
  in_root packages '
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    cd /tmp/debs && apt-get install -y -qq ./*.deb >/dev/null
    node=$(makeboard /tmp/board --level 10) && (cd "$node" && privlvl 42) | tee /tmp/privlvl.out
    grep -q "new security level is 42" /tmp/privlvl.out || { echo "FAIL: the installed privlvl changed no level"; exit 1; }
    pkg-config --modversion kiv
    apt-get install -y -qq --no-install-recommends g++ cmake ninja-build >/dev/null
    cd /usr/src/kiv && tests/check_installed.sh /usr tests/install examples /usr/share/doc/libkiv-dev \
      /usr/share/doc/python3-kiv
    apt-get autoclean -qq'
}

readme_root >"$work/readme.log" 2>&1 &
readme=$!
packages_root >"$work/packages.log" 2>&1 &
packages=$!
status=0
wait "$readme" || { status=1; echo "The README's commands failed on a fresh root:"; tail -n 60 "$work/readme.log"; }
wait "$packages" || { status=1; echo "The packages failed on a fresh root:"; tail -n 40 "$work/packages.log"; }
if [ "$status" -eq 0 ]; then
  grep -E "^(Missing for|Node 1's new|100% tests passed)|\(Skipped\)" "$work/readme.log" | sed 's/^\s*/README root: /'
  grep -E "^(Node 1's new|installed )" "$work/packages.log" | sed 's/^/packages root: /'
  echo "fresh Debian 12 roots: the README's commands pass; the packages install and work"
fi
exit "$status"
