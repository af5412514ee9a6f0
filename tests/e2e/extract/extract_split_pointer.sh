#!/usr/bin/env bash
# The pointer journal of a split ZIP, beside its last part, goes with the
# extraction's other files. A run whose late reads fail (EIO, injected by
# strace): of the pointer journal as the run ends, it fails with the
# system's words instead of ending complete with the pointer left; of a
# part, it completes or fails. Either way the same command then finishes
# and nothing of the extraction is left.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip
# One unit per batch: the parts are cut one by one, and late reads of a part
# come after earlier commits.
export KESTRUNE_TEST_THRESHOLDS=batch_units=1

mkdir src
for i in $(seq 1 8); do head -c 60000 /dev/urandom >"src/f$i"; done
(cd src && zip -q -s 100k -0 ../orig.zip f*) || fail "zip could not make the split archive"
fresh() {
  local p
  rm -rf a a.z* state
  for p in orig.z* ; do cp "$p" "a.${p##*.}"; done
}
finished() {
  local left
  if [ "$status" -ne 0 ]; then
    [[ "$err" == *"Input/output error"* ]] || fail "$1: status $status: $err"
    run extract a.zip -y
    [ "$status" -eq 0 ] || fail "$1, the same command again: status $status: $err"
  fi
  left="$(ls -d a.z* 2>/dev/null)"
  [ -z "$left" ] || fail "$1: left behind: $left"
  [ -z "$(diff -r src a 2>&1)" ] || fail "$1: the files differ from the archived ones"
}

fresh
strace_count -P "$work/a.zip.kestrune" read extract a.zip -y
[ "$status" -eq 0 ] || fail "a plain run: status $status: $err"
finished "a plain run"
[ "$calls" -ge 1 ] || fail "the pointer journal was never read"
for n in $(seq 1 "$calls"); do
  fresh
  strace_fault -P "$work/a.zip.kestrune" "read:error=EIO:when=$n" extract a.zip -y
  [ "$status" -eq 1 ] && [[ "$err" == *"reading $work/a.zip.kestrune: Input/output error"* ]] ||
    fail "read $n of the pointer journal failing: status $status: $err"
  finished "read $n of the pointer journal failing"
done

# The last reads of the first part and of the last.
for part in a.z01 a.zip; do
  fresh
  strace_count -P "$work/$part" pread64 extract a.zip -y
  finished "a plain run, counting the reads of $part"
  for n in $(seq $((calls - 2)) "$calls"); do
    fresh
    strace_fault -P "$work/$part" "pread64:error=EIO:when=$n" extract a.zip -y
    finished "read $n of $part failing"
  done
done

finish
