#!/usr/bin/env bash
# Cost: 60 seconds, roughly, on the slower of the release and checked builds.
# pack --restore on a stopped pack that removes its sources: the files come
# back with their contents and modes, the folders with their times, and no
# d.zip* is left. A file put at a packed path meanwhile is kept under its
# name with the archive's copy beside it, and the run names both. Outside a
# terminal it needs --yes. Killed at any flush, cut, rename or removal, the
# same command completes and loses nothing.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace sha256sum
stopped_pack="${KESTRUNE_BUILD_DIR:?}/tests/make_stopped_pack"

# Files in name order: a1 a2 a3 b/c1 b/c2 b/d/e1; the first four get packed.
make_folder() {
  mkdir -p "$1/b/d"
  for f in a1 a2 a3 b/c1 b/c2 b/d/e1; do head -c $((40000 + RANDOM)) /dev/urandom >"$1/$f"; done
  chmod 600 "$1/a2"
  chmod 751 "$1/b"
  touch -d @1500000000 "$1/b/d"
  touch -d @1600000000 "$1/b"
  touch -d @1400000000 "$1"
}
side_files() { ls -d d.zip* 2>/dev/null; }

make_folder template
fresh() {
  rm -rf d d.zip d.zip.* state
  cp -a template d
  "$stopped_pack" d d.zip 4 1 >/dev/null || fail "could not make a stopped pack"
}

fresh
before="$(tree_manifest template modes folder-times)"
stopped="$(tree_manifest d modes folder-times; ls -l d.zip.*; sha256sum d.zip.*)"
run pack --restore d.zip
[ "$status" -eq 1 ] || fail "without --yes: status $status"
case "$err" in *"pass --yes to confirm"*) ;; *) fail "without --yes: $err" ;; esac
[ "$(tree_manifest d modes folder-times; ls -l d.zip.*; sha256sum d.zip.*)" = "$stopped" ] || fail "changed without --yes"

run pack --restore d.zip --yes
[ "$status" -eq 0 ] || fail "status $status: $err"
[ "$out" = "Files put back: the 4 files and links that were packed are in $work/d again, and the archive was removed." ] ||
  fail "report: $out"
[ "$(tree_manifest d modes folder-times)" = "$before" ] || fail "the folder is not as it was: $(diff <(echo "$before") <(tree_manifest d modes folder-times))"
[ -z "$(side_files)" ] || fail "left $(side_files)"

# A file that now stands at a packed path stays; the archive's copy goes beside it.
fresh
echo "written since" >d/a3
run pack --restore d.zip --yes
[ "$status" -eq 0 ] || fail "changed file: status $status: $err"
[ "$(cat d/a3)" = "written since" ] || fail "the folder's own a3 was replaced"
copy="$(cd d && ls | grep -v '^a3$' | grep '^a3')"
[ -n "$copy" ] && cmp -s "d/$copy" template/a3 || fail "the archive's a3 is not beside it: $(ls d)"
case "$out" in *"1 file had changed in the folder after being packed, or was put there since."*"a3 (the folder's), $copy (the archive's)"*) ;;
  *) fail "changed file report: $out" ;; esac
[ -z "$(side_files)" ] || fail "changed file: left $(side_files)"

# Nothing committed: the pack is discarded; quiet, a put-back prints nothing.
rm -rf d d.zip d.zip.* state && cp -a template d && "$stopped_pack" d d.zip 0 2 >/dev/null
run pack --restore d.zip --yes
[ "$status" -eq 0 ] && [ "$out" = "Pack discarded. Nothing had been packed, and $work/d was not changed." ] ||
  fail "nothing packed: $status $out $err"
[ "$(tree_manifest d modes folder-times)" = "$before" ] && [ -z "$(side_files)" ] || fail "nothing packed: changed, or left $(side_files)"
fresh
run --quiet pack --restore d.zip --yes
[ "$status" -eq 0 ] && [ -z "$out" ] && [ "$(tree_manifest d modes folder-times)" = "$before" ] || fail "quiet: $status '$out' $err"

# A real pack stopped with Ctrl+C at its second commit comes back whole.
rm -rf d d.zip d.zip.* state
cp -a template d
KESTRUNE_TEST_THRESHOLDS="batch_units=1" ctrl_c_at_open 2 "$work/d.zip.kestrune-pack" \
  pack --remove-sources --store --keep-free 0 --yes d -o d.zip
[ "$status" -eq 130 ] || fail "ctrl+c: status $status: $err"
[ "$(tree_manifest d modes folder-times)" != "$before" ] || fail "ctrl+c: nothing was removed"
run pack --restore d.zip --yes
[ "$status" -eq 0 ] || fail "restore after ctrl+c: $status $err"
[ "$(tree_manifest d modes folder-times)" = "$before" ] || fail "restore after ctrl+c: $(diff <(echo "$before") <(tree_manifest d modes folder-times) | head -5)"
[ -z "$(side_files)" ] || fail "restore after ctrl+c: left $(side_files)"

# Killed at each call of these, the same command completes and loses nothing.
put_back() {
  # Killed after the journal was removed: everything was back already.
  [ "$status" -eq 0 ] || case "$err" in *"so there is nothing to put back"*) ;;
    *) fail "$1, again: $status $err" ;; esac
  [ "$(tree_manifest d modes folder-times)" = "$before" ] || fail "$1: $(diff <(echo "$before") <(tree_manifest d modes folder-times) | head -5)"
  [ -z "$(side_files)" ] || fail "$1: left $(side_files)"
}
each_kill_point fresh put_back fsync ftruncate fallocate rename renameat2 unlink unlinkat -- pack --restore d.zip --yes
[ "$killed" -ge 15 ] || fail "only $killed kill points"
finish "ok ($killed kill points)"
