#!/usr/bin/env bash
# Cost: 90 seconds, roughly, on the slower of the release and checked builds.
# A split 7z, RAR volumes and a split ZIP whose first two parts are in
# "Фото 2024" and the rest in "写真 archive", extracted with --parts into
# "Données" and stopped once work is committed (killed at its 12th fsync):
# restore reads and writes the parts where the run found them, and what is
# left is a standard archive again (its parts gathered in one folder, 7zz or
# unrar gives, with the files already extracted, the whole tree). The
# extraction killed at every third fsync, then restored; the restore killed,
# or failing with EIO or ENOSPC, at each of its flushes, writes, cuts,
# renames and removals, then run again: each ends with the whole tree and
# no progress file or run record left. A split ZIP killed as it removes
# its spent last part: restore goes on over that part, the archive's own.
# And a 7z whose second part was picked wrongly from "другая папка",
# stopped on the damage after committing work: restore, then the right part.
# Or the wrong file replaced by the right one first: restore and the same
# command name the file picked and its size; put back, restore completes.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz zip rar unrar strace

export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536
export HOME="$work/home"
mkdir -p "$HOME"
here="Фото 2024" there="写真 archive" dest="Données"

stop_tree src
(cd src && 7zz a -bso0 -bsp0 -t7z -ms=off -v64k ../sp7.7z . && rar a -idq -m3 -r -v64k ../rv.rar . &&
  zip -qry -s 64k ../sp.zip .) || { fail "could not make the sets"; finish; }
[ -e rv.part4.rar ] && [ ! -e rv.part5.rar ] && [ -e sp7.7z.004 ] && [ -e sp.z03 ] ||
  { fail "the sets do not have four parts: $(ls)"; finish; }
expected="$(tree_manifest src)"

# The kind's parts, first to last, and the part that opens it elsewhere.
parts_of() {
  case "$1" in
    7z) parts=(sp7.7z.001 sp7.7z.002 sp7.7z.003 sp7.7z.004) opener=sp7.7z.001 ;;
    rar) parts=(rv.part1.rar rv.part2.rar rv.part3.rar rv.part4.rar) opener=rv.part1.rar ;;
    zip) parts=(sp.z01 sp.z02 sp.z03 sp.zip) opener=sp.zip ;;
  esac
  restore_args=(restore "set/$here/${parts[0]}" -o "set/$dest")
}
lay_out() {
  rm -rf set state && mkdir -p "set/$here" "set/$there" &&
    cp "${parts[0]}" "${parts[1]}" "set/$here/" && cp "${parts[2]}" "${parts[3]}" "set/$there/"
}
stopped_at() {
  lay_out
  strace_fault fsync:signal=KILL:when="$1" x --parts "set/$here/${parts[0]}" "set/$there/${parts[2]}" -o "set/$dest" -y \
    --keep-free 0
}
# whole AT: no progress file or run record is left, and the archive's parts
# (gathered in one folder) with the files extracted give the source tree.
whole() {
  local left
  left="$(ls -d "set/$here"/*.kestrune* "set/$there"/*.kestrune* state/kestrune/outputs/* 2>/dev/null)"
  [ -z "$left" ] || fail "$1: left behind: $left"
  rm -rf gathered tree && mkdir gathered tree && cp "set/$here"/* "set/$there"/* gathered/ 2>/dev/null
  # An extraction that completed leaves no archive.
  if [ -n "$(ls gathered)" ]; then
    case "$kind" in
      rar) unrar x -idq gathered/"$opener" tree/ >/dev/null 2>&1 || fail "$1: unrar cannot extract the restored archive" ;;
      *) 7zz x -bso0 -bsp0 -otree gathered/"$opener" >/dev/null 2>&1 || fail "$1: 7zz cannot extract the restored archive" ;;
    esac
  fi
  [ ! -d "set/$dest" ] || cp -rn "set/$dest/." tree/
  [ "$(tree_manifest tree)" = "$expected" ] || fail "$1: the restored archive and the files extracted are not the tree"
}
# The way on after a stop, as the messages give it: restore; when there was
# no journal left to restore it says so (and clears what is left beside the
# archive); when every entry was extracted, the same command completes it.
again() {
  local journal=""
  [ -e "set/$here/${parts[0]}.kestrune" ] && journal=1
  run "${restore_args[@]}"
  if [ -z "$journal" ] && [ "$status" -eq 1 ] &&
    [ "$err" = "error: ${parts[0]} is not partially extracted; there is nothing to restore" ]; then
    status=0
  elif [ "$status" -eq 1 ] && [ "$err" = "error: every entry is already extracted; run extract to complete the cleanup" ]; then
    run x --parts "set/$here/${parts[0]}" "set/$there/${parts[2]}" -o "set/$dest" -y --keep-free 0
  fi
}
after_fault() {
  [ "$status" -eq 0 ] || fail "$kind, after $1: status $status: $err"
  whole "$kind, after $1"
}
from_snapshot() { rm -rf set state && cp -a snap set && cp -a snap-state state; }

for kind in 7z rar zip; do
  parts_of "$kind"
  # The issue's stop, and the restore that stranded it.
  stopped_at 12
  [ "$status" -eq 137 ] || { fail "$kind: the extraction was not stopped at fsync 12: $status $err"; continue; }
  committed="$(grep -o '"committed_len":[0-9]*' "set/$here/${parts[0]}.kestrune" | cut -d: -f2)"
  [ -n "$committed" ] && [ "$committed" -lt "$(cat "${parts[@]}" | wc -c)" ] ||
    fail "$kind: nothing was committed by fsync 12"
  rm -rf snap snap-state && cp -a set snap && cp -a state snap-state
  run "${restore_args[@]}"
  # A stop before the committed cut was made left the archive whole: restore
  # then only discards the progress.
  [ "$status" -eq 0 ] && { [[ "$out" == "Archive restored. ${parts[0]} is a standard "*" archive again and contains the "* ]] ||
    [[ "$out" == "Extraction progress discarded. ${parts[0]} was kept and was not modified."* ]]; } ||
    fail "$kind: restore at the stop: $status $out $err"
  whole "$kind: restore at the stop"

  # The extraction stopped at every third flush.
  for n in $(seq 3 3 60); do
    stopped_at "$n"
    [ "$status" -eq 137 ] || break
    again
    after_fault "the extraction killed at fsync $n"
  done
  [ "$status" -eq 0 ] || fail "$kind: the extraction past its last flush: $status $err"

  # The restore stopped at each of its calls that change something.
  each_kill_point -a again from_snapshot after_fault fsync write pwrite64 ftruncate rename renameat2 unlink -- \
    "${restore_args[@]}"
  # A sanitizer's runtime writes to a pipe of its own to probe memory and
  # stops the program when such a write fails: a checked build fails no write.
  failing=(fsync write pwrite64 ftruncate)
  [ -z "${KESTRUNE_SANITIZED:-}" ] || failing=(fsync pwrite64 ftruncate)
  for errno in EIO ENOSPC; do
    each_kill_point -e "$errno" -a again from_snapshot after_fault "${failing[@]}" -- "${restore_args[@]}"
  done
done

# A split ZIP (all its parts in one folder) killed as it removes its spent
# last part: that part is the archive's own, and restore goes on over it.
kind=zip
parts_of zip
rm -rf set state && mkdir -p "set/$here" && cp "${parts[@]}" "set/$here/"
there="$here"
strace_fault -P "$work/set/$here/sp.zip" unlink,unlinkat:signal=KILL:when=1 x "set/$here/sp.zip" -o "set/$dest" -y --keep-free 0
[ "$status" -eq 137 ] && [ -e "set/$here/sp.zip" ] && [ -e "set/$here/sp.z01.kestrune" ] ||
  fail "the split ZIP was not stopped as it removed its last part: $status $err"
run restore "set/$here/sp.zip" -o "set/$dest"
[ "$status" -eq 0 ] && [[ "$out" == "Archive restored. sp.z01 is a standard zip archive again"* ]] ||
  fail "restore of the split ZIP stopped at its last part's removal: $status $out $err"
whole "the split ZIP stopped at its last part's removal"

# A part picked from another folder that is not the right one: a stored,
# non-solid 7z whose second part is a copy of its fourth, in "другая папка".
# The run commits the entries at the end, then stops on the damaged data;
# restore makes what is left a standard archive there, and with the right
# part in its place 7zz gives the rest of the files.
rm -rf wrong && mkdir -p wrong/src "wrong/$here" "wrong/другая папка" && (
  cd wrong/src && for f in a b c d; do head -c 45000 /dev/urandom | base64 >"$f.txt"; done &&
    7zz a -bso0 -bsp0 -mx=0 -ms=off -v55k ../t.7z a.txt b.txt c.txt d.txt) &&
  [ -e wrong/t.7z.005 ] || { fail "could not make the 7z of five parts"; finish; }
cp wrong/t.7z.00[1345] "wrong/$here/" && cp wrong/t.7z.004 "wrong/другая папка/t.7z.002"
run x --parts "wrong/$here/t.7z.001" "wrong/другая папка/t.7z.002" -o "wrong/$dest" -y --keep-free 0
[ "$status" -eq 1 ] && [[ "$err" == "error: "*"its data does not match its checksum"* ]] && [ -n "$(ls "wrong/$dest" 2>/dev/null)" ] ||
  fail "the wrong part: the run did not stop on damage after committing: $status $err"
run restore "wrong/$here/t.7z.001" -o "wrong/$dest"
[ "$status" -eq 0 ] && [[ "$out" == "Archive restored. t.7z.001 is a standard 7z archive again"* ]] ||
  fail "the wrong part: restore: $status $out $err"
[ -z "$(ls -d "wrong/$here"/*.kestrune* 2>/dev/null)" ] || fail "the wrong part: progress files left"
rm -rf wrong/gathered wrong/tree && mkdir wrong/gathered && cp "wrong/$here"/t.7z.* wrong/gathered/ &&
  cp wrong/t.7z.002 wrong/gathered/ && 7zz x -bso0 -bsp0 -owrong/tree wrong/gathered/t.7z.001 >/dev/null 2>&1 ||
  fail "the wrong part: 7zz cannot extract the restored archive with the right part"
cp -rn "wrong/$dest/." wrong/tree/ 2>/dev/null
[ "$(tree_manifest wrong/tree)" = "$(tree_manifest wrong/src)" ] || fail "the wrong part: the files are not the tree"

# The same stop, then the wrong file replaced at its path by the right part:
# what is left reads only with the file picked, so restore and the same
# command name it and its size; put back as told, restore completes, and with
# the right part in its place the same command gives the whole tree.
rm -rf "wrong/$here" "wrong/другая папка" "wrong/$dest" state && mkdir -p "wrong/$here" "wrong/другая папка" &&
  cp wrong/t.7z.00[1345] "wrong/$here/" && cp wrong/t.7z.004 "wrong/другая папка/t.7z.002"
picked=(x --parts "wrong/$here/t.7z.001" "wrong/другая папка/t.7z.002" -o "wrong/$dest" -y --keep-free 0)
run "${picked[@]}"
[ "$status" -eq 1 ] && [ -n "$(ls "wrong/$dest" 2>/dev/null)" ] || fail "the part replaced: the run did not stop after committing: $status $err"
cp wrong/t.7z.002 "wrong/другая папка/t.7z.002"
told="error: $work/wrong/другая папка/t.7z.002 is not the file picked as this part when the extraction started. What is left of the archive reads only with that file: put it ($(stat -c %s wrong/t.7z.004) bytes) back at that path, then run restore or the same command again"
for road in restore same; do
  if [ "$road" = restore ]; then run restore "wrong/$here/t.7z.001" -o "wrong/$dest"; else run "${picked[@]}"; fi
  [ "$status" -eq 1 ] && [ "$err" = "$told" ] || fail "the part replaced, $road: $status $err"
done
cp wrong/t.7z.004 "wrong/другая папка/t.7z.002"
run restore "wrong/$here/t.7z.001" -o "wrong/$dest"
[ "$status" -eq 0 ] && [[ "$out" == "Archive restored. t.7z.001 is a standard 7z archive again"* ]] ||
  fail "the part replaced: restore with the file picked put back: $status $out $err"
cp wrong/t.7z.002 "wrong/другая папка/t.7z.002"
run "${picked[@]}"
[ "$status" -eq 0 ] || fail "the part replaced: the same command with the right part: $status $err"
[ -z "$(ls -d "wrong/$here"/*.kestrune* state/kestrune/outputs/* 2>/dev/null)" ] || fail "the part replaced: progress files left"
[ "$(tree_manifest "wrong/$dest")" = "$(tree_manifest wrong/src)" ] || fail "the part replaced: the files are not the tree"

finish
