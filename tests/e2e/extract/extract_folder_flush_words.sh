#!/usr/bin/env bash
# A compressed tar on the stream road, a restart point every 256 KiB: when the
# flush of the archive's folder after a journal save fails with ENOSPC, the
# run says that the journal was saved but its folder's flush failed, with the
# system's error, and that progress is saved; no entry was being written, so
# it does not say that one could not be written. The same command completes.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace python3
cd "$work" || exit 1
export XDG_STATE_HOME="$work/state"
export KESTRUNE_TEST_THRESHOLDS=restart_interval=262144

mkdir src a
python3 - <<'PY'
import random
r = random.Random(1)
for i in range(8):
    open("src/f%d.bin" % i, "wb").write(r.randbytes(300000))
PY
tar -C src -czf t.tar.gz .
expected="$(tree_manifest src)"
setup() {
  rm -rf a state && mkdir a
  cp t.tar.gz a/x.tar.gz
}

# The folder's flushes in turn, until one follows a journal save that
# recorded a restart point.
found=0
for n in $(seq 1 12); do
  setup
  strace_fault -P "$work/a" fsync:error=ENOSPC:when=$n extract a/x.tar.gz -o a/out -y --keep-free 0
  [[ "$err" == *"was saved, but flushing its folder"* ]] || continue
  found=1
  [ "$status" -eq 1 ] || fail "flush $n: status $status: $err"
  want="error: $work/a/x.tar.gz.kestrune was saved, but flushing its folder to disk failed: syncing directory $work/a: No space left on device
Progress is saved. Run the same command to resume."
  [[ "$err" == *"$want"* ]] || fail "flush $n: the words: $err"
  [[ "$err" != *"could not be written because the disk filled up"* ]] || fail "flush $n: a full-disk sentence: $err"
  run extract a/x.tar.gz -o a/out -y --keep-free 0
  [ "$status" -eq 0 ] || fail "flush $n: the same command again: status $status: $err"
  [ "$(tree_manifest a/out)" = "$expected" ] || fail "flush $n: the tree differs"
  [ -z "$(find a -name 'x.tar*')" ] || fail "flush $n: left behind: $(find a -name 'x.tar*')"
done
[ "$found" -eq 1 ] || fail "no flush of the archive's folder followed a journal save"

finish
