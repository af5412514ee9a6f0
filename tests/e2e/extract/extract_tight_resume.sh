#!/usr/bin/env bash
# A stored ZIP of two 1.6 MB entries on a disk with 1.5 MB free: the
# large-entry road extracts it in place, a restart point every 256 KiB. A run
# killed at any punch or flush is resumed on the same disk with --keep-free 0
# and completes: the resume counts what a working file holds and what the
# journal released, and a working file that holds nothing committed yet (a
# kill before the first restart point) is gone before the hole-punching
# probe asks for room.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace python3
# The archive (3200198 bytes) and 1.5 MB beside it.
private_disk "$(((3200198 + 1500000 + 4095) / 4096 * 4096 + 8192))"
export KESTRUNE_TEST_THRESHOLDS=restart_interval=262144,progressive=1048576

python3 - "$work/big.zip" <<'PY'
import random, sys, zipfile
r = random.Random(5)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(2):
        z.writestr("b%d.bin" % i, r.randbytes(1600000))
PY
[ "$(stat -c %s "$work/big.zip")" -eq 3200198 ] || fail "the archive is $(stat -c %s "$work/big.zip") bytes"
mkdir "$work/src" && (cd "$work/src" && python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall()' "$work/big.zip")
expected="$(tree_manifest "$work/src")"
cd "$work/disk" || exit 1
export XDG_STATE_HOME="$work/disk/state"

# A probe file a kill left behind goes too: the disk is as the first run found it.
setup() {
  rm -rf big big.zip* state .kestrune-probe-*
  cp "$work/big.zip" .
}
setup
run check big.zip --keep-free 0
[ "$status" -eq 0 ] || fail "check on the tight disk: status $status: $out $err"

committed=0
# After a kill, the same command on the same disk, while the archive or its
# journal is left (a kill after the last removal leaves nothing to run again).
resumed() {
  status=0
  [ -e big.zip ] || [ -e big.zip.kestrune ] || return 0
  grep -q '"resume":{"unit":[0-9]*,"written":[1-9]' big.zip.kestrune 2>/dev/null && committed=$((committed + 1))
  run extract big.zip -y --keep-free 0
}
exact() {
  [ "$status" -eq 0 ] || fail "$1: the resume: status $status: $out $err"
  [ "$(tree_manifest big)" = "$expected" ] || fail "$1: the tree differs"
  [ -z "$(find . -name 'big.zip*' -o -name '.kestrune-probe-*')" ] ||
    fail "$1: left behind: $(find . -name 'big.zip*' -o -name '.kestrune-probe-*')"
}
each_kill_point -a resumed setup exact fallocate fsync -- extract big.zip -y --keep-free 0
[ "$committed" -ge 4 ] || fail "only $committed kill points had a committed prefix"

finish
