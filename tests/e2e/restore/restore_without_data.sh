#!/usr/bin/env bash
# Cost: 21 seconds, roughly, on the slower of the release and checked builds.
# restore of a 7z whose empty file and empty folder go back into the archive
# takes back only the copies the extraction made: an empty folder the user
# had at an entry's path before extracting into the tree stays, with its
# mode and time, and a file the user had at an empty file's path is back
# there, under every policy for files in the way. The restore is then killed
# at each of its writes, renames and removals; the next run completes it,
# and the archive and the tree together are the source again, the copies of
# the entries without data never in both. Killed as the journal goes, an
# extract instead undoes the restore and has those entries made again.
# Killed likewise with a file of the user's held, that file is never lost,
# and is at its own path once a next run restores.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz strace
# One unit a batch, so that the second cut falls between entries.
export KESTRUNE_TEST_THRESHOLDS=batch_units=1,ahead_batches=1

mkdir -p src/emptydir src/keepdir src/sub
for i in 1 2 3 4; do head -c 50000 /dev/urandom >"src/f$i"; done
head -c 3000 /dev/urandom >src/sub/g
: >src/empty
(cd src && 7zz a -ms=off ../m.7z . >/dev/null)

# ---- a folder of the user's at the path of an empty folder entry
mkdir -p x/keepdir
chmod 700 x/keepdir
touch -d '2019-03-04 05:06:07' x/keepdir
mine="$(stat -c '%a %Y' x/keepdir)"
strace_fault ftruncate:signal=KILL:when=2 extract m.7z --yes --keep-free 64MB -o x
[ "$status" -eq 137 ] || fail "the extraction was not killed: $status $err"
run restore m.7z
[ "$status" -eq 0 ] || fail "restore: $status $err"
[ -d x/keepdir ] || fail "restore removed the empty folder the user had before the extraction"
[ "$(stat -c '%a %Y' x/keepdir 2>/dev/null)" = "$mine" ] || fail "restore changed the user's folder"
[ ! -e x/emptydir ] && [ ! -e x/empty ] || fail "the copies of the entries without data stayed"
run extract m.7z --yes --keep-free 64MB -o x
[ "$status" -eq 0 ] || fail "extracting the restored archive: $status $err"
diff -r src x >/dev/null || fail "the tree differs after extracting the restored archive: $(diff -r src x)"

# ---- a file of the user's at the path of an empty file entry, under each
# policy: once the copy goes back into the archive, the user's file is back
# at its own path.
for policy in --replace --skip-existing --keep-both; do
  rm -rf x m.7z m.7z.kestrune* state
  (cd src && 7zz a -ms=off ../m.7z . >/dev/null)
  mkdir x && echo mine >x/empty
  strace_fault ftruncate:signal=KILL:when=2 extract m.7z --yes --keep-free 64MB "$policy" -o x
  [ "$status" -eq 137 ] || fail "$policy: the extraction was not killed: $status $err"
  run restore m.7z
  [ "$status" -eq 0 ] || fail "$policy: restore: $status $err"
  [ "$(cat x/empty 2>/dev/null)" = mine ] || fail "$policy: the user's file is not back at its path: $out"
  [ ! -e "x/empty (2)" ] && [ ! -e x/.kestrune-replaced ] || fail "$policy: the user's file was left aside: $out"
  [[ "$out" != *"remains"* && "$out" != *"put back as"* ]] || fail "$policy: restore reports otherwise: $out"
done

# ---- every kill point of the restore
rm -rf x m.7z m.7z.kestrune* state
(cd src && 7zz a -ms=off ../m.7z . >/dev/null)
strace_fault ftruncate:signal=KILL:when=2 extract m.7z --yes --keep-free 64MB -o x
[ "$status" -eq 137 ] || fail "the extraction was not killed: $status $err"
mkdir snap && cp -a m.7z m.7z.kestrune* x state snap/
fresh() { rm -rf m.7z m.7z.kestrune* x y state && cp -a snap/. .; }
# A kill after the journal went leaves the restore complete.
complete() {
  if [[ "$err" == *"there is nothing to restore"* ]]; then
    [ ! -e m.7z.kestrune ] || fail "$1: the journal is there, and restore does not take it"
    ls m.7z.kestrune* >/dev/null 2>&1 && fail "$1: side files left: $(ls m.7z.kestrune*)"
  else
    [ "$status" -eq 0 ] || fail "$1: the next restore: $status $err"
  fi
  [ ! -e x/empty ] && [ ! -e x/emptydir ] || fail "$1: the copies of the entries without data stayed"
  7zz t m.7z >tested 2>&1 || fail "$1: 7zz t: $(tail -3 tested)"
  rm -rf y
  run extract m.7z --yes --keep-free 64MB -o y
  [ "$status" -eq 0 ] || fail "$1: extracting the restored archive: $status $err"
  cp -an x/. y/
  diff -r src y >/dev/null || fail "$1: the archive and the tree are not the source: $(diff -r src y)"
}
each_kill_point fresh complete pwrite64 ftruncate fsync rename unlink unlinkat rmdir -- restore m.7z
[ "$killed" -gt 0 ] || fail "no kill point"
# Killed as the journal goes, with the copies taken back: extract undoes
# the restore and makes them again.
fresh
strace_fault -P "$work/m.7z.kestrune" unlink:signal=KILL:when=1 restore m.7z
[ "$status" -eq 137 ] && [ ! -e x/empty ] || fail "killed as the journal goes: $status, $(ls x)"
run extract m.7z --yes --keep-free 64MB -o x
[ "$status" -eq 0 ] || fail "extract after the restore killed as the journal goes: $status $err"
diff -r src x >/dev/null || fail "extract after the restore killed as the journal goes: $(diff -r src x)"

# ---- every kill point of a restore that puts the user's file back: it is
# never lost, and where the next run restores, it is at its own path.
rm -rf x snap m.7z m.7z.kestrune* state
(cd src && 7zz a -ms=off ../m.7z . >/dev/null)
mkdir x && echo mine >x/empty
strace_fault ftruncate:signal=KILL:when=2 extract m.7z --yes --keep-free 64MB --replace -o x
[ "$status" -eq 137 ] || fail "--replace: the extraction was not killed: $status $err"
mkdir snap && cp -a m.7z m.7z.kestrune* x state snap/
held_back() {
  local where
  where="$(grep -rlx mine x)"
  [ -n "$where" ] || fail "$1: the user's file is gone"
  [[ "$err" == *"there is nothing to restore"* ]] && return
  [ "$status" -eq 0 ] || fail "$1: the next restore: $status $err"
  [ "$where" = x/empty ] || fail "$1: the user's file is at $where"
}
each_kill_point fresh held_back pwrite64 ftruncate fsync rename unlink unlinkat rmdir -- restore m.7z
[ "$killed" -gt 0 ] || fail "--replace: no kill point"

finish
