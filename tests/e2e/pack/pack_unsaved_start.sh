#!/usr/bin/env bash
# pack --remove-sources in small batches, killed at each flush: one killed
# before its first journal save leaves its partial archive empty and the
# folder whole. pack --restore and pack --finish each clear what it left
# (partial archive, journal's temporary file, record) and say the pack was
# discarded; a user's file at the temporary file's name stays, and is named.
# A pack that keeps its sources refuses with advice that works.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace
export KESTRUNE_TEST_THRESHOLDS="batch_units=2"

mkdir template run
for i in 1 2 3 4 5; do head -c $((i * 7000)) /dev/urandom >"template/f$i"; done
before="$(tree_manifest template)"
cd run || exit 1
pack=(pack --remove-sources --store --keep-free 0 --yes d -o d.zip)

setup() {
  rm -rf d d.zip* "$XDG_STATE_HOME"
  cp -a "$work/template" d
}
unsaved=0
# After a kill before the first journal save, the command the refusal of a
# pack that keeps its sources advises, then --$way.
cleared() {
  local at="$1, then --$way" left
  [ -e d.zip.kestrune-packing ] && [ ! -e d.zip.kestrune-pack ] || return 0
  unsaved=$((unsaved + 1))
  [ ! -s d.zip.kestrune-packing ] || fail "$at: the partial archive holds bytes"
  run pack --keep-source d -o d.zip
  [ "$status" -eq 1 ] && [[ "$err" == *"\`kestrune pack --restore $work/run/d.zip\` to put the files back"* ]] ||
    fail "$at: a pack that keeps its sources: $status $err"
  # Every other time a file of the user's stands at the journal's temporary name: it stays, and is named.
  local mine=""
  if [ $((unsaved % 2)) -eq 1 ]; then
    mine="$(head -c 3000 /dev/urandom | base64)"
    printf '%s' "$mine" >d.zip.kestrune-pack.tmp
  fi
  run pack --"$way" d.zip --yes
  [ "$status" -eq 0 ] || fail "$at: status $status: $err"
  [ "$out" = "Pack discarded. Nothing had been packed, and $work/run/d was not changed." ] || fail "$at: said '$out'"
  if [ -n "$mine" ]; then
    [ "$(cat d.zip.kestrune-pack.tmp 2>/dev/null)" = "$mine" ] || fail "$at: the user's file at the temporary name went"
    [ "$err" = "warning: $work/run/d.zip.kestrune-pack.tmp was left as it is: it is not a journal of this pack, so it may be a file of your own. Delete it yourself if you no longer need it" ] ||
      fail "$at: the file left is not named: $err"
    rm -f d.zip.kestrune-pack.tmp
  fi
  [ "$(tree_manifest d)" = "$before" ] || fail "$at: the folder changed"
  left="$(ls -A | grep -vx d)"
  [ -z "$left" ] || fail "$at: left beside the folder: $left"
  left="$(find "$XDG_STATE_HOME" -path '*packs*' -type f 2>/dev/null)"
  [ -z "$left" ] || fail "$at: the pack's record is left: $left"
  # Nothing in the way of packing the folder now.
  run pack --keep-source d -o d.zip
  [ "$status" -eq 0 ] || fail "$at: a pack that keeps its sources afterwards: $status $err"
}
for way in restore finish; do
  each_kill_point -a : setup cleared fsync -- "${pack[@]}"
done
[ "$unsaved" -ge 4 ] || fail "only $unsaved kill points before the first journal save"

finish
