#!/usr/bin/env bash
# The hole-punching probe's 1 MiB file beside the archive, left by a run
# killed inside the probe or by a removal that failed, is not counted as
# used space by the next run: on a disk too tight for that MiB, a 7 MB stored
# entry on the large-entry road, killed at each flush and each punch, is
# finished by the same command, and a run after one whose probe file could
# not be removed extracts the archive again. Nothing of the probe is left.
set -uo pipefail
source "$(dirname "$0")/common.bash"
need_tools strace python3 unzip
private_disk 9m
# The large-entry road from 1 MiB on, a restart point every 1 MiB.
export KESTRUNE_TEST_THRESHOLDS=restart_interval=1048576,progressive=1048576

python3 - "$work/big.zip" <<'PY' || fail "the archive could not be written"
import random, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("image.raw", random.Random(3).randbytes(7000000))
PY
expected="$(unzip -p "$work/big.zip" image.raw | sha256sum)"
cd "$work/disk" || exit 1

setup() {
  rm -rf big big.zip*
  cp "$work/big.zip" .
}
# The same command once more, while the archive or its journal is left (a
# kill after the last removal leaves nothing to run again).
again() {
  status=0
  [ -e big.zip ] || [ -e big.zip.kestrune ] || return 0
  run extract big.zip -y --keep-free 0
}
check() {
  [ "$status" -eq 0 ] || fail "$1: the run after it: status $status: $out $err"
  [ "$(sha256sum <big/image.raw 2>/dev/null)" = "$expected" ] || fail "$1: the extracted file differs"
  local left
  left="$(find . -name '.kestrune-probe-*' -o -name 'big.zip*')"
  [ -z "$left" ] || fail "$1: left behind: $left"
}
each_kill_point -a again setup check fsync fallocate -- extract big.zip -y --keep-free 0
[ "$killed" -ge 2 ] || fail "only $killed kill points"

# The probe's removal is the run's first unlink: it fails, the run does not.
setup
strace_fault unlink:error=EIO:when=1 extract big.zip -y --keep-free 0
[ "$status" -eq 0 ] || fail "a failed removal of the probe: status $status: $out $err"
[ -n "$(find . -name '.kestrune-probe-*')" ] || fail "the probe file was removed after all: no fault to test"
setup
run extract big.zip -y --keep-free 0
check "the run after a failed removal of the probe"

finish
