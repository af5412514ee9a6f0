#!/usr/bin/env bash
# Cost: 90 seconds, roughly, on the slower of the release and checked builds.
# restore after an extraction in place stopped with one Ctrl+C: the entries
# not yet extracted become a standard archive that the peer tools read, the
# tree and the archive together hold every entry once, and no progress file
# is left. A restore killed at any call that changes a file (the index
# write and its flush among them) is completed by the next restore. A kept
# archive is left byte for byte; a file the replace policy held is given
# back only over a proven copy of its entry; no journal, no change.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip unzip tar strace sha256sum

# One entry a batch, so that a stop falls between entries.
export KESTRUNE_TEST_THRESHOLDS="batch_units=1"

make_tree() {
  mkdir -p "$1"
  local i
  for i in $(seq -w 1 20); do head -c $((3000 + 10#$i * 1511)) /dev/urandom >"$1/f$i.bin"; done
}

# stop_when CONDITION ARGS...: runs the program with the calls named in
# slow (the archive's cuts, by default) slowed, and sends one SIGINT once the
# shell test CONDITION holds; sets status.
slow="ftruncate,unlink,unlinkat"
stop_when() {
  local condition="$1"
  shift
  strace -f -qq -o /dev/null -e trace="$slow" -e inject="$slow:delay_exit=100000" "$bin" "$@" \
    >"$out_file" 2>"$err_file" </dev/null &
  local tracer=$! pid=""
  while ! eval "$condition" && kill -0 "$tracer" 2>/dev/null; do sleep 0.01; done
  pid="$(cat "/proc/$tracer/task/$tracer/children" 2>/dev/null)"
  [ -n "$pid" ] && kill -INT ${pid%% *} 2>/dev/null
  wait "$tracer"
  status=$?
  err="$(cat "$err_file")"
}

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

# check_parts LABEL LISTED SOURCE DEST: the archive's list and the tree are
# disjoint and together the source's files.
check_parts() {
  local label="$1" listed="$2" source="$3" dest="$4"
  local tree
  tree="$(cd "$dest" && find . ! -type d | sed 's|^\./||' | sort)"
  [ -n "$tree" ] || fail "$label: nothing was extracted before the stop"
  [ -n "$listed" ] || fail "$label: the restored archive lists nothing"
  [ -z "$(comm -12 <(echo "$listed" | sort) <(echo "$tree"))" ] || fail "$label: in both: $(comm -12 <(echo "$listed" | sort) <(echo "$tree"))"
  [ "$(printf '%s\n%s\n' "$listed" "$tree" | sort)" = "$(cd "$source" && find . ! -type d | sed 's|^\./||' | sort)" ] ||
    fail "$label: the archive and the tree do not hold the source's files"
  local e
  for e in $tree; do cmp -s "$source/$e" "$dest/$e" || fail "$label: $e differs"; done
}

no_side_files() {
  local left
  left="$(ls -d "$1".kestrune* "$1"/.kestrune* 2>/dev/null; ls -a "$2" | grep -E 'kestrune' )"
  [ -z "$left" ] || fail "$3: left behind: $left"
}

make_tree src

# ---- ZIP
(cd src && zip -q -r ../master.zip .)
cp master.zip game.zip
stop_when "[ \$(size_of game.zip) -lt $(($(size_of master.zip) * 2 / 3)) ]" extract game.zip --yes --keep-free 0
[ "$status" -eq 130 ] || fail "zip: the stop gave status $status: $err"
[ -f game.zip.kestrune ] || fail "zip: no journal after the stop"
run restore game.zip
[ "$status" -eq 0 ] || fail "zip: restore status $status: $err"
[[ "$out" == "Archive restored. game.zip is a standard zip archive again and contains the "*" not yet extracted."* ]] ||
  fail "zip: headline: $out"
[[ "$out" == *"Extracted files remain in $work/game."* ]] || fail "zip: no destination line: $out"
unzip -tq game.zip >/dev/null || fail "zip: unzip -t fails"
check_parts zip "$(unzip -Z1 game.zip)" src game
no_side_files game.zip game zip
[ -z "$(ls state/kestrune/outputs 2>/dev/null)" ] || fail "zip: the run record is left"
# The same archive extracts as a new one.
run extract game.zip --yes -o again --keep-free 0
[ "$status" -eq 0 ] || fail "zip: extracting the restored archive: $err"
rm -rf game game.zip again

# ---- a restore killed at any call that changes a file, then run again
cp master.zip game.zip
stop_when "[ \$(size_of game.zip) -lt $(($(size_of master.zip) / 2)) ]" extract game.zip --yes --keep-free 0
[ "$status" -eq 130 ] || fail "kill: the stop gave status $status: $err"
mkdir snapshot && cp -a game game.zip game.zip.kestrune* state snapshot/
put_back_snapshot() {
  rm -rf game game.zip game.zip.kestrune* state
  cp -a snapshot/. .
}
# restored_again LABEL: the next restore completes it and nothing is lost.
restored_again() {
  run restore game.zip
  [ "$status" -eq 0 ] || fail "$1: the restore after the kill: status $status: $err"
  unzip -tq game.zip >/dev/null || fail "$1: unzip -t fails"
  check_parts "$1" "$(unzip -Z1 game.zip)" src game
  no_side_files game.zip game "$1"
}
# The new index is the first write to the archive, and its flush the first flush of it.
for call in pwrite64 fsync; do
  put_back_snapshot
  strace_fault -P "$work/game.zip" "$call:signal=KILL:when=1" restore game.zip
  [ "$status" -eq 137 ] || fail "kill at the index's $call: status $status: $err"
  [ -f game.zip.kestrune ] && [ -f game.zip.kestrune-tail ] || fail "kill at the index's $call: a progress file went"
  restored_again "kill at the index's $call"
done
# after_kill POINT: the next restore completes a killed one, or has nothing
# left to do.
after_kill() {
  local at="$1"
  [ "$at" = "no kill" ] || at="kill at call ${1##* }"
  if [ -e game.zip.kestrune ]; then
    restored_again "$at"
  else
    unzip -tq game.zip >/dev/null || fail "$at: unzip -t fails"
    check_parts "$at" "$(unzip -Z1 game.zip)" src game
    # Killed once the journal went: the next restore has nothing to do, and
    # takes the side files left with it.
    run restore game.zip
    [[ "$err" == "error: game.zip is not partially extracted; there is nothing to restore"* ]] ||
      fail "$at, restore again: $err"
    no_side_files game.zip game "$at, restore again"
  fi
}
each_kill_point -a : put_back_snapshot after_kill pwrite64,fsync,fdatasync,ftruncate,rename,renameat2,unlink,unlinkat,rmdir \
  -- restore game.zip
[ "$killed" -gt 5 ] || fail "kill: only $killed kill points"
# The restore that was not killed.
after_kill "no kill"
# The journal lost after the archive was cut: the saved end is all there is
# of its index, and no restore takes it.
put_back_snapshot
rm game.zip.kestrune
run restore game.zip
[ "$status" -eq 1 ] || fail "lost journal: status $status: $err"
cmp -s snapshot/game.zip.kestrune-tail game.zip.kestrune-tail || fail "lost journal: the saved end went"
rm -rf game game.zip* snapshot

# ---- a run killed while it saves its journal, then restore: no side file
# (nor the save's temporary file) stays, whether the journal was there yet.
for n in 1 2; do
  rm -rf game && cp master.zip game.zip
  strace_fault -P "$work/game.zip.kestrune.tmp" "rename:signal=KILL:when=$n" extract game.zip --yes
  [ "$status" -eq 137 ] && [ -e game.zip.kestrune.tmp ] || fail "journal save $n: not killed there ($status): $err"
  run restore game.zip
  [ "$status" -eq $((2 - n)) ] || fail "journal save $n: restore status $status: $err"
  cmp -s master.zip game.zip || fail "journal save $n: the archive changed"
  mkdir -p game
  no_side_files game.zip game "journal save $n"
done
rm -rf game game.zip*

# ---- no journal: refused, nothing changed
cp master.zip game.zip
run restore game.zip
[ "$status" -eq 1 ] || fail "no journal: status $status"
[[ "$err" == "error: game.zip is not partially extracted; there is nothing to restore"* ]] || fail "no journal: $err"
cmp -s master.zip game.zip || fail "no journal: the archive changed"
[ -z "$(ls -d game game.zip.kestrune* 2>/dev/null)" ] || fail "no journal: something was written"
rm -f game.zip

# ---- a destination replaced by a link to another folder: refused as a
# resume refuses it, nothing made in that folder, the archive unchanged
mkdir -p lsrc/sub && cp src/* lsrc/sub/ && ln -s sub/f01.bin lsrc/zlink
(cd lsrc && zip -qry ../master-links.zip sub zlink)
cp master-links.zip game.zip
stop_when "[ \$(size_of game.zip) -lt $(($(size_of master-links.zip) / 2)) ]" extract game.zip --yes --keep-free 0
[ "$status" -eq 130 ] || fail "link destination: the stop gave status $status: $err"
mv game game.real && mkdir elsewhere && ln -s elsewhere game
sum="$(sha256sum game.zip)"
run restore game.zip
[ "$status" -eq 1 ] && [[ "$err" == "error: $work/game is a link, so files extracted there would land somewhere else."* ]] ||
  fail "link destination: status $status: $err"
[ -z "$(ls -A elsewhere)" ] || fail "link destination: restore wrote into the link's folder: $(ls -A elsewhere)"
[ "$(sha256sum game.zip)" = "$sum" ] || fail "link destination: the archive changed"
rm game && mv game.real game
run restore game.zip
[ "$status" -eq 0 ] || fail "link destination, put back: restore status $status: $err"
[ "$(readlink game/zlink)" = sub/f01.bin ] || fail "link destination, put back: the link was not made"
rm -rf game game.zip elsewhere lsrc master-links.zip

# ---- tar, with a hard link met before its target
mkdir tsrc && cp src/* tsrc/ && ln tsrc/f02.bin tsrc/zlink
(cd tsrc && tar cf ../master.tar f*.bin zlink)
cp master.tar game.tar
stop_when "[ \$(size_of game.tar) -lt $(($(size_of master.tar) * 2 / 3)) ]" extract game.tar --yes --keep-free 0
[ "$status" -eq 130 ] || fail "tar: the stop gave status $status: $err"
run restore game.tar
[ "$status" -eq 0 ] || fail "tar: restore status $status: $err"
[[ "$out" == "Archive restored. game.tar is a standard tar archive again"* ]] || fail "tar: headline: $out"
tar -tvf game.tar >"$work/listing" || fail "tar: tar -tvf fails"
grep -qE '^h.* zlink link to f02\.bin$' "$work/listing" || fail "tar: the hard link is no link entry: $(tail -2 "$work/listing")"
check_parts tar "$(tar -tf game.tar)" tsrc game
no_side_files game.tar game tar
mkdir back && tar -xf game.tar -C back || fail "tar: extracting the restored tar fails"
[ "$(stat -c %i back/zlink)" = "$(stat -c %i back/f02.bin)" ] || fail "tar: zlink is not a hard link of f02.bin"
rm -rf game game.tar back

# ---- split ZIP: stopped inside the last part, and after the last part went
(cd src && zip -q -s 64k -r ../split.zip .)
mkdir parts && mv split.z* parts/
[ "$(ls parts | wc -l)" -ge 3 ] || fail "split: zip made $(ls parts | wc -l) parts"
for where in inside gone; do
  cp parts/* .
  last="$(size_of split.zip)"
  if [ "$where" = inside ]; then
    stop_when "[ \$(size_of split.zip) -lt $((last / 2)) ]" extract split.zip --yes --keep-free 0
  else
    stop_when "[ ! -e split.zip ]" extract split.zip --yes --keep-free 0
  fi
  [ "$status" -eq 130 ] || fail "split $where: the stop gave status $status: $err"
  run restore split.zip
  [ "$status" -eq 0 ] || fail "split $where: restore status $status: $err"
  [[ "$out" == "Archive restored. split.z01 is a standard zip archive again"* ]] || fail "split $where: headline: $out"
  zip -q -s 0 split.zip --out joined.zip || fail "split $where: zip -s 0 fails"
  unzip -tq joined.zip >/dev/null || fail "split $where: unzip -t fails"
  check_parts "split $where" "$(unzip -Z1 joined.zip)" src split
  no_side_files split.z01 split "split $where"
  [ -z "$(ls -d split.zip.kestrune* 2>/dev/null)" ] || fail "split $where: the pointer journal is left"
  rm -rf split split.z* joined.zip
done

# ---- a kept archive: progress discarded, the archive unchanged
cp master.zip game.zip
sum="$(sha256sum game.zip)"
slow=fsync,fdatasync stop_when "[ \$(ls game 2>/dev/null | grep -vc kestrune) -ge 3 ]" extract game.zip --yes --keep-archive
[ "$status" -eq 130 ] || fail "kept: the stop gave status $status: $err"
run restore game.zip
[ "$status" -eq 0 ] || fail "kept: restore status $status: $err"
[[ "$out" == "Extraction progress discarded. game.zip was kept and was not modified."* ]] || fail "kept: headline: $out"
[ "$(sha256sum game.zip)" = "$sum" ] || fail "kept: the archive changed"
[ -n "$(ls game)" ] || fail "kept: the extracted files went"
no_side_files game.zip game kept
rm -rf game game.zip

# ---- a kept archive with --replace: the held file of the user comes back
# only over a file proven to be its entry; one edited after the run stays,
# and so does the held file, reported
# The entry extracted first: the last one of the archive.
first="$(unzip -Z1 master.zip | tail -1)"
for edited in no yes; do
  cp master.zip game.zip
  mkdir game && echo "the user's own" >game/$first
  slow=fsync,fdatasync stop_when "cmp -s src/$first game/$first && [ \$(ls game | grep -vc kestrune) -ge 3 ]" extract game.zip --yes \
    --keep-archive --replace
  [ "$status" -eq 130 ] || fail "replaced, edited $edited: the stop gave status $status: $err"
  cmp -s src/$first game/$first || fail "replaced, edited $edited: $first was not extracted before the stop"
  [ "$edited" = yes ] && echo "edited after the run" >>game/$first
  cp game/$first extracted
  run restore game.zip
  [ "$status" -eq 0 ] || fail "replaced, edited $edited: restore status $status: $err"
  if [ "$edited" = no ]; then
    [ "$(cat game/$first)" = "the user's own" ] || fail "replaced: the user's file is not back"
    [ ! -e game/.kestrune-replaced ] || fail "replaced: the holding folder is left"
  else
    cmp -s extracted game/$first || fail "replaced, edited: the edited file was not kept"
    [ "$(cat game/.kestrune-replaced/$first)" = "the user's own" ] || fail "replaced, edited: the user's file is not held"
    [[ "$out" == *"1 file that changed after the run was left as it is:"$'\n'"  $work/game/$first"* ]] ||
      fail "replaced, edited: the changed file is not reported: $out"
    [[ "$out" == *"1 replaced file remains in $work/game/.kestrune-replaced, since the file at its path is listed above."* ]] ||
      fail "replaced, edited: the held file is not reported: $out"
  fi
  rm -rf game game.zip extracted
done

# ---- a cut archive with a policy for existing files: the user's file whose
# entry was extracted stays held (--replace) or comes back under its own
# name, the archive's copy beside it under a numbered name (--keep-both,
# --skip-existing); one whose entry is still in the archive comes back under
# its own name
second="$(unzip -Z1 master.zip | head -1)"
for policy in replace keep-both skip-existing; do
  cp master.zip game.zip
  mkdir game && echo "the user's own" >"game/$first" && echo "also the user's" >"game/$second"
  stop_when "[ \$(size_of game.zip) -lt $(($(size_of master.zip) / 2)) ]" extract game.zip --yes --keep-free 0 --$policy
  [ "$status" -eq 130 ] || fail "$policy, cut: the stop gave status $status: $err"
  run restore game.zip
  [ "$status" -eq 0 ] || fail "$policy, cut: restore status $status: $err"
  [ "$(cat "game/$second")" = "also the user's" ] || fail "$policy, cut: the file of an entry not extracted is not back"
  unzip -l game.zip "$second" >/dev/null || fail "$policy, cut: $second is not in the restored archive"
  if [ "$policy" = replace ]; then
    cmp -s "src/$first" "game/$first" || fail "replace, cut: the extracted file is not kept"
    [ "$(cat "game/.kestrune-replaced/$first")" = "the user's own" ] || fail "replace, cut: the user's file is not held"
    [[ "$out" == *"1 replaced file remains in $work/game/.kestrune-replaced, since the file extracted at its path is no longer in the archive."* ]] ||
      fail "replace, cut: the held file is not reported: $out"
  else
    numbered="game/${first%.bin} (2).bin"
    [ "$(cat "game/$first")" = "the user's own" ] || fail "$policy, cut: the user's file lost its name: $(ls game)"
    cmp -s "src/$first" "$numbered" || fail "$policy, cut: the archive's copy is not beside it: $(ls game)"
    [[ "$out" == *"The archive's copy of $work/game/$first was saved as $work/$numbered."* ]] ||
      fail "$policy, cut: the rename is not reported: $out"
    [ ! -e game/.kestrune-replaced ] || fail "$policy, cut: the holding folder is left"
  fi
  rm -rf game game.zip
done

# ---- RAR 5 (with the quick-open locator rar writes, which restore clears)
# and RAR 4: an end-of-archive header closes what is left; a restore killed
# at the main header's new bytes or at the end header is completed next time;
# the same for a RAR 5 archive whose headers are encrypted
fixtures="$(cd "$(dirname "$script")/../../fixtures/rar4" && pwd)"
if have_tools rar unrar; then
  (cd src && rar a -m0 -idq ../master.rar .)
  mkdir rar4src && (cd rar4src && unrar x -idq "$fixtures/plain.rar")
  for kind in rar5 rar4; do
    # RAR 5 writes twice (the main header, then the end header), RAR 4 once.
    if [ "$kind" = rar5 ]; then cp master.rar game.rar; from=src; kills="none 1 2"
    else cp "$fixtures/plain.rar" game.rar; from=rar4src; kills="none 1"; fi
    full="$(size_of game.rar)"
    stop_when "[ \$(size_of game.rar) -lt $((full * 4 / 5)) ]" extract game.rar --yes --keep-free 0
    [ "$status" -eq 130 ] || fail "$kind: the stop gave status $status: $err"
    mkdir rsnap && cp -a game game.rar game.rar.kestrune* state rsnap/
    for kill in $kills; do
      rm -rf game game.rar game.rar.kestrune* state && cp -a rsnap/. .
      if [ "$kill" != none ]; then
        strace_fault -P "$work/game.rar" "pwrite64:signal=KILL:when=$kill" restore game.rar
        [ "$status" -eq 137 ] || fail "$kind, kill at write $kill: status $status"
        [ -f game.rar.kestrune ] || fail "$kind, kill at write $kill: the journal went"
      fi
      run restore game.rar
      [ "$status" -eq 0 ] || fail "$kind, kill $kill: restore status $status: $err"
      [[ "$out" == "Archive restored. game.rar is a standard rar archive again"* ]] || fail "$kind, kill $kill: $out"
      unrar t game.rar >"$work/tested" 2>&1 || fail "$kind, kill $kill: unrar t: $(tail -3 "$work/tested")"
      grep -q "All OK" "$work/tested" || fail "$kind, kill $kill: unrar t: $(tail -3 "$work/tested")"
      check_parts "$kind, kill $kill" "$(unrar lb game.rar | while read -r n; do [ -d "$from/$n" ] || echo "$n"; done)" "$from" game
      no_side_files game.rar game "$kind, kill $kill"
    done
    rm -rf game game.rar rsnap
  done

  # RAR 5 with encrypted headers: the end header and the main header without
  # its locator are written encrypted with the archive's key, so restore
  # needs the password; a wrong one changes nothing
  (cd src && rar a -m0 -idq -hpsecret ../menc.rar .)
  cp menc.rar game.rar
  full="$(size_of game.rar)"
  stop_when "[ \$(size_of game.rar) -lt $((full * 4 / 5)) ]" extract game.rar --yes --keep-free 0 --password secret
  [ "$status" -eq 130 ] || fail "encrypted rar5: the stop gave status $status: $err"
  before="$(sha256sum game.rar game.rar.kestrune)"
  run restore game.rar --password wrong
  [ "$status" -eq 5 ] && [[ "$err" == "error: incorrect password."* ]] ||
    fail "encrypted rar5, wrong password: status $status: $err"
  [ "$(sha256sum game.rar game.rar.kestrune)" = "$before" ] || fail "encrypted rar5, wrong password: something changed"
  mkdir rsnap && cp -a game game.rar game.rar.kestrune* state rsnap/
  for kill in none 1 2; do
    rm -rf game game.rar game.rar.kestrune* state && cp -a rsnap/. .
    if [ "$kill" != none ]; then
      strace_fault -P "$work/game.rar" "pwrite64:signal=KILL:when=$kill" restore game.rar --password secret
      [ "$status" -eq 137 ] || fail "encrypted rar5, kill at write $kill: status $status"
      [ -f game.rar.kestrune ] || fail "encrypted rar5, kill at write $kill: the journal went"
      KESTRUNE_PASSWORD=secret run restore game.rar
    else
      run restore game.rar --password secret
    fi
    [ "$status" -eq 0 ] || fail "encrypted rar5, kill $kill: restore status $status: $err"
    [[ "$out" == "Archive restored. game.rar is a standard rar archive again"* ]] || fail "encrypted rar5, kill $kill: $out"
    unrar t -psecret game.rar >"$work/tested" 2>&1 || fail "encrypted rar5, kill $kill: unrar t: $(tail -3 "$work/tested")"
    grep -q "All OK" "$work/tested" || fail "encrypted rar5, kill $kill: unrar t: $(tail -3 "$work/tested")"
    check_parts "encrypted rar5, kill $kill" \
      "$(unrar lb -psecret game.rar | while read -r n; do [ -d "src/$n" ] || echo "$n"; done)" src game
    no_side_files game.rar game "encrypted rar5, kill $kill"
  done
  rm -rf game game.rar rsnap
fi

# ---- 7z, one block per file: a new header after the blocks left and a new
# signature header pointing at it; a restore killed at the signature
# header's write, the header's write or their flush is completed next time
if have_tools 7zz; then
  (cd src && 7zz a -ms=off ../master.7z . >/dev/null)
  cp master.7z game.7z
  stop_when "[ \$(size_of game.7z) -lt $(($(size_of master.7z) * 2 / 3)) ]" extract game.7z --yes --keep-free 0
  [ "$status" -eq 130 ] || fail "7z: the stop gave status $status: $err"
  mkdir zsnap && cp -a game game.7z game.7z.kestrune* state zsnap/
  for kill in none pwrite64:1 pwrite64:2 fsync:1; do
    rm -rf game game.7z game.7z.kestrune* state && cp -a zsnap/. .
    if [ "$kill" != none ]; then
      strace_fault -P "$work/game.7z" "${kill%%:*}:signal=KILL:when=${kill##*:}" restore game.7z
      [ "$status" -eq 137 ] || fail "7z, kill at $kill: status $status: $err"
      [ -f game.7z.kestrune ] && [ -f game.7z.kestrune-tail ] || fail "7z, kill at $kill: a progress file went"
    fi
    run restore game.7z
    [ "$status" -eq 0 ] || fail "7z, kill $kill: restore status $status: $err"
    [[ "$out" == "Archive restored. game.7z is a standard 7z archive again"* ]] || fail "7z, kill $kill: $out"
    7zz t game.7z >"$work/tested" 2>&1 || fail "7z, kill $kill: 7zz t: $(tail -3 "$work/tested")"
    check_parts "7z, kill $kill" "$(7zz l -ba -slt game.7z | sed -n 's/^Path = //p')" src game
    no_side_files game.7z game "7z, kill $kill"
  done
  run extract game.7z --yes -o again --keep-free 0
  [ "$status" -eq 0 ] || fail "7z: extracting the restored archive: $err"
  rm -rf game game.7z again zsnap
  # Encrypted headers without the password: refused with nothing changed,
  # and extract with the password completes the extraction.
  (cd src && 7zz a -ms=off -mhe=on -psecret ../sealed.7z . >/dev/null)
  cp sealed.7z game.7z
  stop_when "[ \$(size_of game.7z) -lt $(($(size_of sealed.7z) * 2 / 3)) ]" extract game.7z --yes --keep-free 0 --password secret
  [ "$status" -eq 130 ] || fail "7z encrypted: the stop gave status $status: $err"
  before="$(sha256sum game.7z game.7z.kestrune*)"
  run restore game.7z
  [ "$status" -ne 0 ] || fail "7z encrypted: restore status $status"
  [[ "$err" == *"game.7z has encrypted file names, so it can only be restored with the password"* ]] || fail "7z encrypted: $err"
  [ "$(sha256sum game.7z game.7z.kestrune*)" = "$before" ] || fail "7z encrypted: the refusal changed something"
  run extract game.7z --yes --keep-free 0 --password secret
  [ "$status" -eq 0 ] || fail "7z encrypted: extract after the refusal: $err"
  [ -z "$(diff -r src game)" ] || fail "7z encrypted: the tree differs"
  rm -rf game game.7z sealed.7z
fi

finish
