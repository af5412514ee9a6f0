#!/usr/bin/env bash
# Cost: 50 seconds, roughly, on the slower of the release and checked builds.
# An extraction of selected entries (--only) killed at each of its flushes,
# then run again, on every kind that keeps its selected entries apart: ZIP, a
# split ZIP named by its .zip, non-solid 7z, tar and RAR, with paths and with
# a pattern. A stop once the selected entries are committed leaves paths in
# the journal that no entry left names; the rerun finishes the run all the
# same, with the same command or without --only. The destination's name is
# not ASCII.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip 7zz rar tar python3
out_file="$work/stdout" err_file="$work/stderr"
export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536

stop_tree src
mkdir sets
(
  cd src &&
    zip -qry ../sets/a.zip . &&
    zip -qry -s 64k ../sets/sp.zip . &&
    7zz a -ms=off ../sets/a.7z . >/dev/null &&
    tar -cf ../sets/a.tar . &&
    rar a -r -idq ../sets/a.rar .
) || fail "the archives could not be made"
dest="Фото 2024"

# ARCHIVE  AGAIN  SELECTION...
# AGAIN: after the kill, the same command (same) or the same without --only (plain).
table=$(
  cat <<'TABLE'
a.zip   same   --only d2 --only f0.bin
a.zip   plain  --only d2 --only f0.bin
a.zip   same   --only f*.bin
sp.zip  same   --only d2 --only f0.bin
a.7z    same   --only d2 --only f0.bin
a.tar   same   --only d2 --only f0.bin
a.rar   same   --only d2 --only f0.bin
TABLE
)

setup() {
  rm -rf "$dest" state ./*.kestrune* ./a.* ./sp.*
  cp sets/"${archive%.zip}".* . 2>/dev/null
  [ "$archive" = sp.zip ] && cp sets/sp.z0* .
  cp sets/"$archive" .
}
# After a kill: a journal left is resumed without --only for "plain". A kill
# once the run record is removed, the last step of the run's end, leaves a
# finished extraction, which a rerun starts again as any other. A journal
# whose every entry is out finishes only the same request: without --only it
# is a new extraction, refused by the files the selection put there.
again() {
  record_left="$(find state -name '*.json' 2>/dev/null)"
  done_left=""
  grep -qs '"done":true' "$archive.kestrune" && done_left=1
  if [ "$mode" = plain ] && [ -f "$archive.kestrune" ]; then
    run extract "$archive" -o "$dest" -y --keep-free 0
  else
    run extract "$archive" -o "$dest" -y --keep-free 0 "${selection[@]}"
  fi
}
check() {
  local what="$archive ${selection[*]} ($mode), killed at $1"
  if { [ -z "$record_left" ] || { [ "$mode" = plain ] && [ -n "$done_left" ]; }; } && [ "$status" -eq 1 ] &&
    [[ "$err" == *"already exist"* ]]; then
    [ ! -e "$archive.kestrune" ] || fail "$what: the finished journal is left"
    [ "$(tree_manifest "$dest")" = "$(tree_manifest want)" ] || fail "$what: finished, but the tree differs"
    return
  fi
  [ "$status" -eq 0 ] || { fail "$what: status $status: $err"; return; }
  [ ! -e "$archive.kestrune" ] || fail "$what: the journal is left"
  [ "$(tree_manifest "$dest")" = "$(tree_manifest want)" ] || fail "$what: the tree differs: $(diff -r want "$dest" 2>&1)"
  cmp -s "$archive" "sets/$archive" || fail "$what: the archive changed"
}

while read -r archive mode rest; do
  read -ra selection <<<"$rest"
  rm -rf want && mkdir want
  if [ "${selection[1]}" = "f*.bin" ]; then
    cp src/f*.bin want/
  else
    cp -r src/d2 src/f0.bin want/
  fi
  each_kill_point -a again setup check fsync -- extract "$archive" -o "$dest" -y --keep-free 0 "${selection[@]}"
  [ "$killed" -gt 4 ] || fail "$archive ${selection[*]}: only $killed kill points"
done <<<"$table"

finish "an --only extraction killed at each flush is finished by the rerun on every kind"
