#!/usr/bin/env bash
# Cost: 18 seconds, roughly, on the slower of the release and checked builds.
# A resume checks the destination as a fresh run does. The first run is
# killed at the second batch's flush: one batch is committed and cut, and the
# files of the batches after it are on disk, uncommitted. Between the runs a
# user file appears at an entry's path, or the destination becomes a link or
# another folder: the resume refuses with the archive and the user's files as
# they were, and completes once things are put back. A journal refused as
# damaged names the holding folder, whose files are the user's own.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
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

# ---- the journal edited, cut short or gone between the runs
# An entry of one unit a batch is committed and cut, the rest and the link
# not yet: the user's own f0.bin is held aside under --skip-existing.
mkdir lsrc && head -c 3000 /dev/urandom >lsrc/f0.bin && echo one >lsrc/f1.txt && echo two >lsrc/f2.txt &&
  ln -s f0.bin lsrc/l0 && (cd lsrc && zip -qy ../l.master.zip f0.bin f1.txt f2.txt l0)
stopped_with_mine() {
  rm -rf l.zip* lout state && mkdir lout && echo "mine" >lout/f0.bin && cp l.master.zip l.zip
  KESTRUNE_TEST_THRESHOLDS=batch_units=1 strace_fault "ftruncate:signal=KILL:when=2" -q extract l.zip -y -o lout \
    --skip-existing
  [ "$status" -eq 137 ] && [ -e l.zip.kestrune ] || fail "journal $1: not stopped after the first cut: $status $err"
  cp l.zip.kestrune l.journal
  cp l.zip l.before
}
damaged="is damaged, so the extraction of $work/l.zip it records can be neither resumed nor restored. Part of the archive may be extracted already, and $work/l.zip.kestrune-tail beside it holds the archive's index saved when the extraction began: what is left of the archive cannot be read without it. Keep both files, and put back an undamaged copy of $work/l.zip.kestrune if there is one to resume the extraction or restore the archive. Nothing was modified"
aside=" The files that stood in the extraction's way are in $work/lout/.kestrune-replaced: they are your own files, not the archive's. Keep them too. Nothing was modified"
# WHAT SED-EDIT: what a resume must not act on, a field no other check covers.
while read -r what edit; do
  stopped_with_mine "$what"
  sed -i "$edit" l.zip.kestrune
  cmp -s l.zip.kestrune l.journal && fail "journal $what: the edit changed nothing"
  run -q extract l.zip -y -o lout --skip-existing
  # The user's file waits in the holding folder, which the refusal names as the user's own.
  [ "$status" -eq 1 ] && [ "$err" = "error: $work/l.zip.kestrune ${damaged% Nothing was modified}$aside" ] ||
    fail "journal $what: $status '$err'"
  [ "$(cat lout/.kestrune-replaced/f0.bin 2>/dev/null)" = "mine" ] || fail "journal $what: the user's file is not held"
  [ ! -L lout/l0 ] || fail "journal $what: the link was made"
  cmp -s l.zip l.before || fail "journal $what: the archive was changed"
  # Put back, the journal resumes with the user's file kept.
  cp l.journal l.zip.kestrune
  run -q extract l.zip -y -o lout --skip-existing
  [ "$status" -eq 0 ] && [ "$(cat lout/f0.bin)" = "mine" ] && [ "$(readlink lout/l0)" = f0.bin ] ||
    fail "journal $what put back: $status $err"
done <<'TABLE'
keep s/"keep":\["f0.bin"\]/"keep":["f0.bim"]/
link s|"target":"f0.bin"|"target":"/etc/shadow"|
keep-sum-key s/"keep":\["f0.bin"\]/"keep":["f0.bim"]/;s/"whole_crc"/"whole_crd"/
link-sum-gone s|"target":"f0.bin"|"target":"/etc/shadow"|;s|,"whole_crc":[0-9]*}$|}|
TABLE
# Cut short: what its parser found, then what that means.
stopped_with_mine "cut short"
head -c 100 l.journal >l.zip.kestrune
run -q extract l.zip -y -o lout --skip-existing
[ "$status" -eq 1 ] && [[ "$err" == "error: $work/l.zip.kestrune is damaged: EOF while parsing "*"${damaged#is damaged}" ]] ||
  fail "journal cut short: $status '$err'"
# Gone: the cut ZIP has no index of its own, and the tail is it.
rm l.zip.kestrune
run -q extract l.zip -y -o lout --skip-existing
[ "$status" -eq 1 ] && [[ "$err" == *". But $work/l.zip.kestrune-tail beside it holds the index of $work/l.zip saved by an extraction in place, whose journal $work/l.zip.kestrune is missing: part of the archive may be extracted already, and what is left of it cannot be read without $work/l.zip.kestrune-tail. Keep it, and put the journal back if it was moved, to resume the extraction or restore the archive" ]] ||
  fail "journal gone: $status '$err'"
[ -e l.zip.kestrune-tail ] || fail "journal gone: the tail was removed"

# ---- the folder of a stopped extraction moved, archive, side files and
# destination together: the resume goes on from the new place once the
# archive's listing and content are the ones recorded. A copy beside the
# original, still in its place, is not that archive, and keeps its files.
mkdir -p place/sub && cp src/f000[1-6].txt place/sub/ && (cd place/sub && 7zz a -ms=2f ../../m.7z . >/dev/null)
cp m.7z place/m.7z && rm -rf place/sub
KESTRUNE_TEST_THRESHOLDS=batch_units=1 strace_fault "ftruncate:signal=KILL:when=2" -q extract place/m.7z -y
[ "$status" -eq 137 ] && [ -e place/m.7z.kestrune ] || fail "moved: not stopped after the first cut: $status $err"
cp -a place copy
run -q extract copy/m.7z -y
[ "$status" -eq 1 ] && [[ "$err" == "error: $work/copy/m.7z.kestrune does not belong to $work/copy/m.7z, so it was not used and nothing was modified. If the archive was moved during an extraction, move it back to resume. Keep "*": if they are the progress of an archive partly extracted, what is left of it cannot be read without them" ]] ||
  fail "copied beside the moved one: $status '$err'"
rm -rf copy
mv place moved
run -q extract moved/m.7z -y
[ "$status" -eq 0 ] || fail "moved: status $status: $err"
[ -z "$(diff -r <(cd src && ls f000[1-6].txt | xargs cat) <(cd moved/m && cat f000[1-6].txt) 2>&1)" ] ||
  fail "moved: the tree differs"
[ -z "$(ls -A moved | grep -v '^m$')" ] || fail "moved: left behind: $(ls -A moved)"

finish
