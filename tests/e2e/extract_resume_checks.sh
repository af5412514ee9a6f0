#!/usr/bin/env bash
# A resume checks the destination as a fresh run does. The first run is
# killed at the second batch's flush: one batch is committed and cut, and the
# files of the batches after it are on disk, uncommitted. Between the runs a
# user file appears at an entry's path, or the destination becomes a link or
# another folder: the resume refuses with the archive and the user's files as
# they were, and completes once things are put back.
set -uo pipefail
source "$(dirname "$0")/common.bash"
need_tools strace
# The tree has a destination named out.
out_file="$work/stdout" err_file="$work/stderr"

# Batches of at most 64 units.
export KESTRUNE_TEST_THRESHOLDS=batch_units=64
# More entries than one batch takes (two batches); the first entry is
# extracted last.
mkdir src && for i in $(seq -f %04g 1 100); do echo "entry $i" >"src/f$i.txt"; done
(cd src && zip -q ../master.zip f*.txt && tar -cf ../master.tar f*.txt && tar -czf ../master.tar.gz f*.txt)

fresh() { rm -rf t out other moved state t.* before.bin; }

# killed ARCHIVE INJECTION ARGS...: a copy of ARCHIVE's master, extracted until
# strace kills the run; the copy is then saved as before.bin.
killed() {
  local archive="$1" inject="$2"
  shift 2
  cp "master.${archive#*.}" "$archive"
  strace_fault "$inject" -q extract "$archive" -y "$@"
  [ -f "$archive.kestrune" ] || fail "$archive: the killed run left no journal"
  cp "$archive" before.bin
}

unchanged() { cmp -s "$1" before.bin || fail "$2: the archive was changed"; }

# ---- a file of the user's at the path of an entry not yet extracted
for kind in zip tar.gz; do
  # A stream commits nothing before its first restart point: it is killed
  # while it moves its files into place.
  inject="syncfs:signal=KILL:when=2"
  [ "$kind" = tar.gz ] && inject="renameat2:signal=KILL:when=50"
  fresh
  killed "t.$kind" "$inject"
  echo "the user's own" >t/f0001.txt
  run extract "t.$kind" -y
  [ "$status" -eq 1 ] || fail "$kind user file: status $status"
  [ "$err" = "error: $work/t/f0001.txt already exists. Existing files are only replaced when that is requested, and this extraction was started without it. Move the files, then run the same command again. Nothing was modified" ] ||
    fail "$kind user file: '$err'"
  [ "$(cat t/f0001.txt)" = "the user's own" ] || fail "$kind user file: it was changed"
  unchanged "t.$kind" "$kind user file"
  # Moved away, the rest resumes: the killed run's own files are told apart.
  mv t/f0001.txt mine.txt
  run extract "t.$kind" -y
  [ "$status" -eq 0 ] || fail "$kind after moving the file: status $status: $err"
  [ -z "$(diff -r src t 2>&1)" ] || fail "$kind after moving the file: the tree differs"
  [ ! -e "t.$kind" ] && [ ! -e "t.$kind.kestrune" ] || fail "$kind after moving the file: archive or journal left"
done

# The same size and the entry's time, but other bytes: still the user's.
fresh
killed t.zip "syncfs:signal=KILL:when=2"
echo "entry X002" >t/f0002.txt
touch -r src/f0002.txt t/f0002.txt
run extract t.zip -y
[ "$status" -eq 1 ] && [[ "$err" == "error: $work/t/f0002.txt already exists. "* ]] || fail "look-alike: $status '$err'"
[ "$(cat t/f0002.txt)" = "entry X002" ] || fail "look-alike: it was changed"
unchanged t.zip "look-alike"

# ---- a replace option given at the start settles the file as it would have then
# POLICY WHAT-f0001-HOLDS-AFTER WHAT-f0001-(2)-HOLDS-AFTER
while read -r policy after copy; do
  fresh
  mkdir t && echo "was there" >t/f0100.txt
  # The first flush is that of the files moved aside.
  killed t.zip "syncfs:signal=KILL:when=3" "$policy"
  [ -e t/f0001.txt ] && [ -e t.zip ] || fail "$policy: not stopped before the last batch"
  echo "new" >t/f0001.txt
  run extract t.zip -y
  [ "$status" -eq 0 ] || fail "$policy: status $status: $err"
  [ "$(cat t/f0001.txt)" = "${after//_/ }" ] || fail "$policy: f0001.txt holds '$(cat t/f0001.txt)'"
  [ "$(cat "t/f0001 (2).txt" 2>/dev/null || echo none)" = "${copy//_/ }" ] || fail "$policy: the numbered copy"
  [ ! -e t/.kestrune-replaced ] || fail "$policy: the holding folder is left"
done <<'TABLE'
--skip-existing new none
--keep-both new entry_0001
--replace entry_0001 none
TABLE

# ---- the destination replaced by a link
fresh
killed t.zip "syncfs:signal=KILL:when=2" -o out
mv out moved && mkdir other && ln -s other out
run extract t.zip -y
[ "$status" -eq 1 ] || fail "link: status $status"
[ "$err" = "error: $work/out is a link, so files extracted there would land somewhere else. Remove the link, or choose the destination folder. Nothing was modified" ] ||
  fail "link: '$err'"
[ -z "$(ls -A other)" ] || fail "link: files were written through it"
unchanged t.zip "link"
rm out && mv moved out
run extract t.zip -y
[ "$status" -eq 0 ] && [ -z "$(diff -r src out 2>&1)" ] || fail "link put back: $status $err"

# ---- the destination moved away and an empty folder put in its place
for kind in zip tar; do
  fresh
  killed "t.$kind" "syncfs:signal=KILL:when=2"
  mv t moved && mkdir t
  run extract "t.$kind" -y
  [ "$status" -eq 1 ] || fail "$kind emptied: status $status"
  if [ "$kind" = zip ]; then
    # The committed entry looked for first is one of the first batch's.
    [[ "$err" =~ ^"error: $work/t/f"[0-9]+".txt is missing or has changed since it was extracted. If it was moved or renamed, put it back to resume, or run \`kestrune restore\` to turn what is left of the archive back into an archive. Nothing was modified"$ ]] ||
      fail "$kind emptied: '$err'"
  else
    [ "$err" = "error: $work/t is empty, but the entries already extracted were put there. If the folder was moved, renamed or replaced, put it back to resume. Nothing was modified" ] ||
      fail "$kind emptied: '$err'"
  fi
  [ -z "$(ls -A t)" ] || fail "$kind emptied: something was written"
  unchanged "t.$kind" "$kind emptied"
  rmdir t && mv moved t
  run extract "t.$kind" -y
  [ "$status" -eq 0 ] && [ -z "$(diff -r src t 2>&1)" ] || fail "$kind put back: $status $err"
done

finish
