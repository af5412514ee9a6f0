#!/usr/bin/env bash
# --writers reaches the run, fresh and resumed: a solid 7z block that holds
# two files of 1.5 MiB is written by as many writer threads as asked, and by
# none with `off` or the default. The threads are counted as the clone calls
# strace sees, against a run with `off` of the same archive in the same state.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz strace python3

# One unit per batch: a run killed at the first cut leaves the second block
# to a resumed run.
export KESTRUNE_TEST_THRESHOLDS=batch_units=1

mkdir src
python3 - src <<'PY'
import os, random, sys
r = random.Random(11)
for name in ("a1.bin", "a2.bin", "b1.bin", "b2.bin"):
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(r.randbytes(1536 * 1024))
PY
# Two solid blocks of two files each.
(cd src && 7zz a -m0=LZMA2 -mmt=1 -ms=2f ../two.7z a1.bin a2.bin b1.bin b2.bin >/dev/null) ||
  fail "7zz could not make the archive"
mkdir ref && (cd ref && 7zz x ../two.7z >/dev/null) || fail "7zz could not extract the archive"

# clones NAME ARGS...: extracts NAME.7z into out-NAME with ARGS, counting its
# clone calls in clones.
clones() {
  local name="$1"
  shift
  strace_count clone,clone3 extract "$name.7z" -y --keep-free 0 -o "out-$name" "$@"
  clones=$calls
  [ "$status" -eq 0 ] || fail "$name: status $status: $out $err"
  [ -z "$(diff -r ref "out-$name" 2>&1)" ] || fail "$name: the tree differs from 7zz's"
  [ ! -e "$name.7z" ] || fail "$name: the archive is still there"
}

# A fresh run of the whole archive.
fresh() { cp two.7z "$1.7z"; }
# A run killed at its first cut (the first block committed, the second left),
# with writers off, for the resumed run to finish.
stopped() {
  cp two.7z "$1.7z"
  strace_fault -P "$work/$1.7z" ftruncate:signal=KILL:when=1 extract "$1.7z" -y --keep-free 0 --writers off \
    -o "out-$1"
  [ "$status" -eq 137 ] || fail "$1: the run was not killed at its first cut: $status $err"
  [ -e "$1.7z.kestrune" ] || fail "$1: no journal after the kill"
}

# A fresh run extracts both blocks, the resumed one the second: each block
# gets a writer scope of its own.
for start in fresh:2 stopped:1; do
  blocks=${start#*:} start=${start%:*}
  "$start" "$start-off"
  clones "$start-off" --writers off
  base=$clones
  "$start" "$start-default"
  clones "$start-default"
  [ "$clones" -eq "$base" ] || fail "$start: the default made $((clones - base)) threads more than off"
  "$start" "$start-four"
  clones "$start-four" --writers 4
  [ "$clones" -eq $((base + 4 * blocks)) ] ||
    fail "$start: --writers 4 made $((clones - base)) threads more than off, not $((4 * blocks))"
done

finish
