#!/bin/sh
# Runs dos_node_test, the tests across a DOS node under the DOS emulator and the toolkit's nodes.
# Skipped (status 77) with the reason where the emulator is not built (tools/dos-emulator build)
# or the DOS program was not assembled. The emulator runs with tests/dosemurc (the processor
# emulated, not under KVM) in its home. It keeps a fixed directory of its own,
# /tmp/dosemu2_<uid>, so runs from several builds at once take turns.
#   dos_node_test.sh TEST-PROGRAM DOS-PROGRAM
set -eu
test_program=$1 dos_program=$2
emulator=$(dirname "$0")/../tools/dos-emulator
if ! prefix=$("$emulator" prefix 2>&1); then
  echo "skipped: $prefix"
  exit 77
fi
if [ ! -f "$dos_program" ]; then
  echo "skipped: no DOS program at $dos_program (nasm was not found when the build was configured)"
  exit 77
fi
KIV_DOSEMU_PREFIX=$prefix KIV_DOSEMU_CONFIG=$(dirname "$0")/dosemurc KIV_DOS_PROGRAM=$dos_program exec flock "/tmp/kiv-dosemu2-$(id -u).lock" "$test_program"
