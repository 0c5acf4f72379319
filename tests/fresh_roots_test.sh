#!/usr/bin/env bash
# Fresh roots of Debian 12 and Debian 13, each a new user's machine with the tree's files, three
# of each release, all six at once:
#   root      as root, the README's commands as they stand (tools/demo, then the test command),
#             then the packages built as the README says, without their suite, which just ran;
#   user      an ordinary user's tools/setup names what root installs and no package that only
#             root's tests use; root runs tools/setup, and the user then the README's commands;
#   packages  the user builds the packages as the README says (tools/setup package, which root
#             runs for them, then dpkg-buildpackage -us -uc -b, the suite included); lintian of
#             that release finds nothing; root installs them with apt-get: a working privlvl
#             and kivboard, kiv.pc, find_package(kiv) and `import kiv` (check_installed.sh
#             under /usr).
# Each release's base tarball is made once with mmdebstrap; it and the packages that apt fetches
# in each root are kept in the cache, so that a later run downloads only what changed.
#   fresh_roots_test.sh
# The cache is $KIV_ROOTS_CACHE, else /var/cache/kiv.
set -euo pipefail
tests=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$tests")
cache=${KIV_ROOTS_CACHE:-/var/cache/kiv}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Six roots build at once: each gets its share of the cores.
jobs=$((($(nproc) + 3) / 4))

# release|codename: the releases tried
releases=("12|bookworm" "13|trixie")

# The base tarball of RELEASE (CODENAME), made by the first run that lacks it; other runs wait
# for it and use it.
make_base() {
  local release=$1 codename=$2 base
  local suites=(
    "deb http://deb.debian.org/debian $codename main"
    "deb http://deb.debian.org/debian $codename-updates main"
    "deb http://deb.debian.org/debian-security $codename-security main"
  )
  base="$cache/debian$release-minbase-$(printf '%s\n' "${suites[@]}" | sha256sum | cut -c1-12).tar"
  (
    flock 9
    if [ ! -f "$base" ]; then
      rm -f "$base.partial"
      mmdebstrap --quiet --variant=minbase --format=tar "$codename" "$base.partial" "${suites[@]}"
      mv "$base.partial" "$base"
    fi
  ) 9>"$base.lock"
  echo "$base"
}

# A fresh root in $work/NAME from the tarball BASE, with the tree's files in /usr/src/kiv, where
# every user may read them.
make_root() {
  local name=$1 base=$2 root=$work/$1
  mkdir "$root"
  tar -xf "$base" -C "$root"
  # Written from outside the root: whatever stands at these paths goes first, so that no link in
  # the root leads the writes to the machine's own files.
  rm -f "$root/etc/resolv.conf" "$root/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # Services that a package starts would outlive the run: none starts in these roots.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  mkdir -p "$root/usr/src/kiv" "$cache/apt-archives-$name/partial"
  git -C "$source" ls-files -z | (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$root/usr/src/kiv"
}

# Runs a shell script as root in the root NAME, with a clean environment and apt's downloads
# kept in the cache. It runs in namespaces of its own: its mounts, and any process it leaves
# behind, end with it. Nothing of the machine's is writable there but the root's own files and
# that cache: /dev is a small file system of its own with the few devices that building and
# testing use and a devpts instance of its own; /sys and the kernel's settings in /proc/sys are
# read-only.
in_root() {
  local name=$1 script=$2
  # shellcheck disable=SC2016  # expanded by the shell in the namespaces
  unshare --mount --pid --fork --propagation private -- /bin/sh -euc '
    root=$1 archives=$2 script=$3 jobs=$4
    mount -t proc proc "$root/proc"
    for setting in "$root/proc/sys" "$root/proc/sysrq-trigger"; do
      [ -e "$setting" ] || continue
      mount --bind "$setting" "$setting"
      mount -o remount,bind,ro "$setting"
    done
    mount -t sysfs -o ro sysfs "$root/sys"
    mount -t tmpfs -o mode=755,size=1m,nosuid,noexec tmpfs "$root/dev"
    # Each character device by its name, major and minor number: new nodes of the same devices.
    for device in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
      set -- $device
      mknod -m 666 "$root/dev/$1" c "$2" "$3"
    done
    mkdir "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777,size=512m,nosuid,nodev tmpfs "$root/dev/shm"
    ln -s /proc/self/fd "$root/dev/fd"
    for stream in stdin:0 stdout:1 stderr:2; do ln -s "/proc/self/fd/${stream#*:}" "$root/dev/${stream%:*}"; done
    mount --bind "$archives" "$root/var/cache/apt/archives"
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      CMAKE_BUILD_PARALLEL_LEVEL="$jobs" CTEST_PARALLEL_LEVEL="$jobs" MACHINE_DEV="$(stat -c %d:%i /dev)" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -euo pipefail -c "$script"' \
    sh "$work/$name" "$cache/apt-archives-$name" "$script" "$jobs"
}

# What each root runs first, then its own part: a check that its /dev is not the machine's (where
# a package's maintainer script could remove the machine's devices), an ordinary user "tester"
# with a copy of the tree in their home, and "as_user", which runs a command as that user there.
# shellcheck disable=SC2016  # expanded in the root
prelude='
  fail() { echo "FAIL: $1"; exit 1; }
  [ "$(stat -c %d:%i /dev)" != "$MACHINE_DEV" ] || fail "the root'\''s /dev is the machine'\''s"
  export DEBIAN_FRONTEND=noninteractive
  useradd --create-home --shell /bin/bash tester
  as_user() { runuser -u tester -- env HOME=/home/tester USER=tester LOGNAME=tester bash -euo pipefail -c "cd ~/kiv && $1"; }
  runuser -u tester -- cp -R /usr/src/kiv /home/tester/kiv
'

# Each kind of root's own part.
declare -A parts
# shellcheck disable=SC2016  # expanded in the root
parts[root]='
  cd /usr/src/kiv
  tools/demo | tee /tmp/demo.out
  grep -q "new security level is 100" /tmp/demo.out || fail "tools/demo changed no level"
  tools/setup && cmake --workflow --preset default
  tools/setup package && DEB_BUILD_OPTIONS="nocheck parallel=$CMAKE_BUILD_PARALLEL_LEVEL" dpkg-buildpackage -us -uc -b
  ls ../*.deb | sed "s/^/built /"
'

# shellcheck disable=SC2016  # expanded in the root
parts[user]='
  status=0
  hint=$(as_user tools/setup 2>&1) || status=$?
  echo "$hint"
  [ "$status" -eq 1 ] && grep -q libgtest-dev <<<"$hint" && ! grep -q -i samba <<<"$hint" ||
    fail "an ordinary user'\''s tools/setup (status $status) is not the hint it should be"
  /usr/src/kiv/tools/setup tests >/dev/null
  as_user "tools/demo" | tee /tmp/demo.out
  grep -q "new security level is 100" /tmp/demo.out || fail "tools/demo changed no level"
  as_user "tools/setup && cmake --workflow --preset default"
'

# shellcheck disable=SC2016  # expanded in the root
parts[packages]='
  as_user "tools/setup package" >/dev/null 2>&1 && fail "an ordinary user'\''s tools/setup package found nothing missing"
  /usr/src/kiv/tools/setup package >/dev/null
  as_user "tools/setup package && DEB_BUILD_OPTIONS=parallel=$CMAKE_BUILD_PARALLEL_LEVEL dpkg-buildpackage -us -uc -b"
  as_user "cd .. && lintian --fail-on error,warning kiv_*.changes" || fail "lintian found the above in the packages"
  echo "lintian $(dpkg-query -W -f "\${Version}" lintian): no error, no warning"
  apt-get install -y -qq /home/tester/*.deb >/dev/null
  node=$(makeboard /tmp/board --level 10) && (cd "$node" && privlvl 42) | tee /tmp/privlvl.out
  grep -q "new security level is 42" /tmp/privlvl.out || fail "the installed privlvl changed no level"
  pkg-config --modversion kiv
  cd /usr/src/kiv && tests/check_installed.sh /usr tests/install examples /usr/share/doc/libkiv-dev \
    /usr/share/doc/python3-kiv
'

# The three roots of RELEASE (CODENAME), at once; fails unless all pass.
try_release() {
  local release=$1 codename=$2 base kind status=0 pids=()
  base=$(make_base "$release" "$codename")
  for kind in root user packages; do
    local name=debian$release-$kind
    {
      make_root "$name" "$base" && in_root "$name" "$prelude${parts[$kind]}
        apt-get autoclean -qq"
    } >"$work/$name.log" 2>&1 &
    pids+=($!)
  done
  for kind in root user packages; do
    local log=$work/debian$release-$kind.log
    if ! wait "${pids[0]}"; then
      status=1
      echo "Debian $release, $kind: failed"
      { grep -a -A 8 ': Failure$' "$log" || true; } | head -n 80  # what each failing test said, from far up the log
      tail -n 60 "$log"
    fi
    pids=("${pids[@]:1}")
  done
  return "$status"
}

status=0 pids=()
for row in "${releases[@]}"; do
  try_release "${row%|*}" "${row#*|}" >"$work/release-${row%|*}.out" 2>&1 &
  pids+=($!)
done
for row in "${releases[@]}"; do
  wait "${pids[0]}" || status=1
  pids=("${pids[@]:1}")
  cat "$work/release-${row%|*}.out"
done
if [ "$status" -eq 0 ]; then
  for row in "${releases[@]}"; do
    release=${row%|*}
    for kind in root user packages; do
      grep -E "^(Missing for|Node 1's new|100% tests passed|lintian |installed |built )|\(Skipped\)" \
        "$work/debian$release-$kind.log" | sed "s/^\s*/Debian $release $kind: /"
    done
  done
  echo "fresh Debian 12 and 13 roots: the README's commands pass as root and as a user; the packages build, pass lintian, install and work"
fi
exit "$status"
