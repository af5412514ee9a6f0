#!/usr/bin/env bash
# test of an archive whose extraction with --keep-archive failed part way
# (a flush the disk fails, injected by strace) or was killed: the archive is
# untouched, so test verifies every entry of it, changes nothing, and the
# extraction still resumes. One extracted in place stays untestable.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip 7zz
export KESTRUNE_TEST_THRESHOLDS=batch_units=1,ahead_batches=1

mkdir src
for i in 1 2 3 4; do head -c 100000 /dev/urandom >"src/f$i"; done
zip -qr m.zip src
7zz a -bso0 -mx1 -ms=off m.7z src
zip -qr -P secret p.zip src
mkdir orig && mv src orig/

state() { sha256sum "$1" "$1".kestrune*; }

# archive|password option|how the extraction ends
for c in "m.zip||error=EIO" "m.7z||error=EIO" "p.zip|--password=secret|error=EIO" "m.zip||signal=KILL"; do
  IFS='|' read -r archive password how <<<"$c"
  rm -rf x ./*.kestrune*
  # The first failing flush after the journal is written.
  for n in $(seq 1 60); do
    strace_fault "fsync,fdatasync:$how:when=$n" extract "$archive" $password --keep-archive --yes -o x
    [ -e "$archive.kestrune" ] && break
    rm -rf x ./*.kestrune*
  done
  [ -e "$archive.kestrune" ] && [ "$status" -ne 0 ] || { fail "$c: no stopped extraction ($status): $err"; continue; }
  before="$(state "$archive")"
  run test "$archive" $password
  [ "$status" -eq 0 ] || fail "$c: test: status $status: $err"
  [ "$out" = "Test passed: 5 entries verified." ] || fail "$c: test: '$out' '$err'"
  [ "$before" = "$(state "$archive")" ] || fail "$c: test changed the archive or its journal"
  run extract "$archive" $password --keep-archive --yes -o x
  [ "$status" -eq 0 ] || fail "$c: the resume: status $status: $err"
  diff -r orig x >/dev/null || fail "$c: the resume: the files differ"
done

# In place, the archive is no longer whole.
rm -rf x ./*.kestrune*
strace_fault ftruncate:signal=KILL:when=1 extract m.zip --yes -o x
run test m.zip
[ "$status" -eq 1 ] || fail "in place: test: status $status"
[ "$err" = "error: this archive is partially extracted and cannot be tested. Run extract to resume it, or restore to undo it" ] ||
  fail "in place: test: '$err'"

finish
