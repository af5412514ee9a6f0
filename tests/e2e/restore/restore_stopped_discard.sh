#!/usr/bin/env bash
# Cost: 40 seconds, roughly, on the slower of the release and checked builds.
# A restore killed at any removal or flush of its end, after an extraction
# stopped at its third rename, kept archive or in place: the next restore
# completes it (a kept archive's progress is discarded even once its run
# record went before its journal), the archive is whole, no progress file
# or run record is left, and an extraction of it then gives the whole tree.
# Without its run record, the journal of a run that cut nothing yet is
# undone as well, and one that cut the archive is refused. A run killed
# as it saves its record's end leaves no temporary file of it to the
# restore either.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip unzip strace

export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536

stop_tree src
(cd src && zip -qry ../master.zip .)

keep=""
stopped() {
  rm -rf dest a.zip* state
  cp master.zip a.zip
  strace_fault renameat2:signal=KILL:when=3 x a.zip -o dest -y --keep-free 0 $keep
  [ "$status" -eq 137 ] || fail "${keep:-in place}: the extraction was not stopped: $status $err"
}
same_tree() { diff -r src "$1" >/dev/null 2>&1; }
# after_kill POINT: once the restore ran again, the archive holds what the
# tree does not, and extracting it completes the tree.
after_kill() {
  local at="${keep:-in place}, restore killed at $1"
  if [ -e a.zip.kestrune ]; then
    run restore a.zip -o dest
    [ "$status" -eq 0 ] || fail "$at: the restore after it: status $status: $err"
  else
    run restore a.zip -o dest
    [[ "$err" == "error: a.zip is not partially extracted; there is nothing to restore"* ]] ||
      fail "$at: a second restore: $status $err"
  fi
  unzip -tq a.zip >/dev/null || fail "$at: unzip -t fails"
  [ -z "$keep" ] || cmp -s a.zip master.zip || fail "$at: the kept archive changed"
  local left
  left="$(ls -d a.zip.kestrune* dest/.kestrune* state/kestrune/outputs/* 2>/dev/null)"
  [ -z "$left" ] || fail "$at: left behind: $left"
  run x a.zip -o dest -y --keep-free 0 --replace
  [ "$status" -eq 0 ] || fail "$at: the extraction after the restore: status $status: $err"
  same_tree dest || fail "$at: the tree differs from the source"
}

# The exact stop: the restore of the kept archive killed at its 3rd unlink,
# between the run record and the journal.
keep=--keep-archive
stopped
strace_fault unlink:signal=KILL:when=3 restore a.zip -o dest
[ "$status" -eq 137 ] || fail "the restore was not killed: $status $err"
[ -e a.zip.kestrune ] && [ -z "$(ls state/kestrune/outputs 2>/dev/null)" ] ||
  fail "the kill did not fall between the run record and the journal"
# The extraction tells the way on, which restore takes.
before="$(ls -l --time-style=+%s.%N a.zip* | sha256sum)"
for again in "" --keep-archive; do
  run x a.zip -o dest -y --keep-free 0 $again
  [ "$status" -eq 1 ] && [[ "$err" == *"no record of starting it, so they were not used. The run left the archive whole: \`kestrune restore\` removes them and leaves the archive as it is. Nothing was modified" ]] ||
    fail "x ${again:-in place} after the stopped restore: $status $err"
done
[ "$before" = "$(ls -l --time-style=+%s.%N a.zip* | sha256sum)" ] || fail "the refused extraction changed something"
after_kill "unlink 3"

# Without its run record, a journal that left the archive whole is still
# undone (stopped before its first cut); one that records a cut is not used.
keep=""
rm -rf dest a.zip* state
cp master.zip a.zip
strace_fault -P "$work/a.zip.kestrune.tmp" rename:signal=KILL:when=2 x a.zip -o dest -y --keep-free 0
[ "$status" -eq 137 ] && [ -e a.zip.kestrune ] || fail "uncut: the extraction was not stopped: $status $err"
rm -f state/kestrune/outputs/*
after_kill "the second journal save, its run record gone"
rm -rf dest a.zip* state
cp master.zip a.zip
strace_fault ftruncate:signal=KILL:when=1 x a.zip -o dest -y --keep-free 0
[ "$status" -eq 137 ] || fail "cut: the extraction was not stopped: $status $err"
rm -f state/kestrune/outputs/*
before="$(ls -l --time-style=+%s.%N a.zip* | sha256sum)"
run restore a.zip -o dest
[ "$status" -eq 1 ] && [[ "$err" == *"but Kestrune on this computer has no record of starting it, so they were not used."* ]] ||
  fail "a journal of a cut archive without its run record: $status $err"
[ "$before" = "$(ls -l --time-style=+%s.%N a.zip* | sha256sum)" ] || fail "a journal of a cut archive: something changed"

for keep in --keep-archive ""; do
  each_kill_point -a : stopped after_kill unlink fsync -- restore a.zip -o dest
  [ "$killed" -ge 4 ] || fail "${keep:-in place}: only $killed kill points"
done

# Killed as the run notes its end in its run record, before the rename of
# the record's temporary file (its second save): the restore leaves nothing
# of the run in the state folder, that file included. Names not ASCII.
archive="Données/Фото 2024.zip" named="写真 📷"
saved() {
  rm -rf Données "$named" state
  mkdir Données
  cp master.zip "$archive"
}
saved
strace_fault renameat2:signal=KILL:when=3 x "$archive" -o "$named" -y --keep-free 0 --keep-archive
record="$(ls state/kestrune/outputs/*.json 2>/dev/null)"
[ "$status" -eq 137 ] && [ -n "$record" ] || fail "no run record after the first stop: $status $err"
while IFS='|' read -r road options; do
  read -ra opts <<<"$options"
  saved
  strace_fault -P "$work/$record.tmp" rename:signal=KILL:when=2 x "$archive" -o "$named" -y --keep-free 0 "${opts[@]}"
  [ "$status" -eq 137 ] && [ -e "$record.tmp" ] || { fail "$road: not stopped at the record's end: $status $err"; continue; }
  run restore "$archive" -o "$named"
  [ "$status" -eq 0 ] || fail "$road: restore: $status $err"
  cmp -s master.zip "$archive" || fail "$road: the archive changed"
  left="$(ls -A state/kestrune/outputs 2>/dev/null; find Données "$named" -name '*kestrune*')"
  [ -z "$left" ] || fail "$road: left behind: $left"
done <<'ROADS'
kept|--keep-archive
only|--only d2 --only f0.bin
ROADS

finish
