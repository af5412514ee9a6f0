#!/usr/bin/env bash
# Cost: 40 seconds, roughly, on the slower of the release and checked builds.
# A kept --skip-damaged run of "Données/é.zip" (three stored 30,000-byte
# random files, a byte of c.bin's data flipped) into "out é", stopped at
# fsync 10 (killed, Ctrl+C, and with --only c.bin), 11, 12 and 13: restore
# discards the progress and ends, the archive as it was, what the run
# committed (c.bin.damaged among it) left in the folder with the list of the
# damaged entries, no progress file or run record left. The same command
# then refuses the files it finds there with advice that works with
# --skip-damaged (no --replace), and following it extracts what 7zz does. The run killed
# at every other fsync, and restore killed or failing with EIO or ENOSPC at
# each of its flushes, writes, renames and removals, end the same way.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3 7zz strace

export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536
export HOME="$work/home"
mkdir -p "$HOME" Données
python3 - <<'PY'
import os, zipfile
with zipfile.ZipFile("master.zip", "w", zipfile.ZIP_STORED) as z:
    for n in ("a.bin", "b.bin", "c.bin"):
        z.writestr(n, os.urandom(30000))
d = bytearray(open("master.zip", "rb").read())
d[d.find(b"c.bin") + len("c.bin") + 100] ^= 0x01
open("master.zip", "wb").write(d)
PY
7zz x -bso0 -bsp0 -bse0 -oref master.zip >/dev/null 2>&1
[ -s ref/a.bin ] && [ -s ref/b.bin ] || { fail "could not make the damaged ZIP"; finish; }
archive="Données/é.zip" dest="out é"

fresh() { rm -rf "$dest" Données/* state && cp master.zip "$archive"; }
options=()
extract() { run x "$archive" -o "$dest" -y --keep-free 0 --skip-damaged --keep-archive "${options[@]}"; }
# discarded AT: the progress is gone, the archive as it was, and what the
# run committed of the damaged entry is still beside its list.
discarded() {
  local left
  # The run record's removal never fails a restore: one it could not remove stays.
  left="$(ls -d Données/*.kestrune* 2>/dev/null; [ -n "${record_may_stay:-}" ] || ls -d state/kestrune/outputs/* 2>/dev/null)"
  [ -z "$left" ] || fail "$1: left behind: $left"
  cmp -s "$archive" master.zip || fail "$1: the kept archive changed"
  if [ -e "$dest/c.bin.damaged" ]; then
    grep -q "^c.bin: all 30000 bytes saved as c.bin.damaged" "$dest/kestrune-damaged-entries.txt" 2>/dev/null ||
      fail "$1: c.bin.damaged without its list"
  fi
  local f
  for f in a.bin b.bin; do
    [ ! -e "$dest/$f" ] || cmp -s "$dest/$f" "ref/$f" || fail "$1: $f is not the archive's"
  done
}
# The way on after a discard: the same command, moving what it names away
# as its advice says when there is something.
extracted_again() {
  extract
  if [ "$status" -eq 1 ]; then
    [[ "$err" == "error: $work/$dest/"*" --skip-damaged does not replace existing files: move them away or choose another destination" ||
      "$err" == "error: $work/$dest/c.bin.damaged already exists, and 'c.bin' would be saved under that name if it were damaged. Kestrune does not replace a file it did not create. Move it or choose another destination. Nothing was modified" ]] ||
      fail "$1: the same command after restore: $status $err"
    rm -rf moved && mv "$dest" moved
    extract
  fi
  [ "$status" -eq 6 ] || fail "$1: the extraction after restore: $status $err"
  for f in a.bin b.bin; do
    if [ -z "${options[*]}" ]; then cmp -s "$dest/$f" "ref/$f" || fail "$1: $f differs from 7zz's"; fi
  done
  [ -s "$dest/c.bin.damaged" ] || fail "$1: no c.bin.damaged"
}
restored() {
  run restore "$archive" -o "$dest"
  [ "$status" -eq 0 ] && [[ "$out" == "Extraction progress discarded. é.zip was "* ]] ||
    fail "$1: restore: $status $out $err"
  discarded "$1"
}

# The issue's stops.
for n in 10 11 12 13; do
  fresh
  strace_fault fsync:signal=KILL:when="$n" x "$archive" -o "$dest" -y --keep-free 0 --skip-damaged --keep-archive
  [ "$status" -eq 137 ] && [ -e "$archive.kestrune" ] || { fail "fsync $n: the run was not stopped: $status $err"; continue; }
  restored "killed at fsync $n"
  run restore "$archive" -o "$dest"
  [ "$status" -eq 1 ] && [ "$err" = "error: é.zip is not partially extracted; there is nothing to restore" ] ||
    fail "fsync $n: a second restore: $status $err"
  extracted_again "killed at fsync $n"
done
fresh
ctrl_c_nth fsync 10 "" x "$archive" -o "$dest" -y --keep-free 0 --skip-damaged --keep-archive
[ -e "$archive.kestrune" ] || fail "Ctrl+C at fsync 10 left no journal: $status $err"
restored "Ctrl+C at fsync 10"
extracted_again "Ctrl+C at fsync 10"
options=(--only c.bin)
fresh
strace_fault fsync:signal=KILL:when=10 x "$archive" -o "$dest" -y --keep-free 0 --skip-damaged --keep-archive --only c.bin
[ "$status" -eq 137 ] && [ -e "$archive.kestrune" ] || fail "--only c.bin, fsync 10: the run was not stopped: $status $err"
restored "--only c.bin, killed at fsync 10"
extracted_again "--only c.bin, killed at fsync 10"
options=()

# The run stopped at every other flush, then restored.
for n in $(seq 2 2 40); do
  fresh
  strace_fault fsync:signal=KILL:when="$n" x "$archive" -o "$dest" -y --keep-free 0 --skip-damaged --keep-archive
  [ "$status" -eq 137 ] || break
  [ -e "$archive.kestrune" ] || continue
  restored "killed at fsync $n"
done
[ "$status" -eq 6 ] || fail "the run past its last flush: $status $err"

# The restore stopped at each of its calls that change something, then run again.
fresh
strace_fault fsync:signal=KILL:when=12 x "$archive" -o "$dest" -y --keep-free 0 --skip-damaged --keep-archive
rm -rf snap snap-state && cp -a "$dest" snap && cp -a Données snap-archive && cp -a state snap-state
from_snapshot() { rm -rf "$dest" Données state && cp -a snap "$dest" && cp -a snap-archive Données && cp -a snap-state state; }
again() {
  local journal=""
  [ -e "$archive.kestrune" ] && journal=1
  run restore "$archive" -o "$dest"
  [ -z "$journal" ] && [ "$status" -eq 1 ] &&
    [ "$err" = "error: é.zip is not partially extracted; there is nothing to restore" ] && status=0
}
after_fault() {
  [ "$status" -eq 0 ] || fail "restore after $1: status $status: $err"
  discarded "restore after $1"
}
each_kill_point -a again from_snapshot after_fault fsync write rename renameat2 unlink -- restore "$archive" -o "$dest"
record_may_stay=1
# A sanitizer's runtime writes to a pipe of its own to probe memory and stops
# the program when such a write fails, so a checked build fails no write.
failing=(fsync write rename unlink)
[ -z "${KESTRUNE_SANITIZED:-}" ] || failing=(fsync rename unlink)
for errno in EIO ENOSPC; do
  each_kill_point -e "$errno" -a again from_snapshot after_fault "${failing[@]}" -- restore "$archive" -o "$dest"
done

finish
