#!/usr/bin/env bash
# Cost: 20 seconds, roughly, on the slower of the release and checked builds.
# pack --finish on a stopped pack that removes its sources: the archive
# becomes a normal ZIP of the files already removed from the folder, the rest
# of the folder is untouched and no journal is left. Outside a terminal it
# needs --yes. Killed at any write, flush, cut, rename or removal, the same
# command completes and loses nothing.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools unzip strace sha256sum
stopped_pack="${KESTRUNE_BUILD_DIR:?}/tests/make_stopped_pack"

# A folder of files in name order: a1 a2 a3 b/c1 b/c2 b/d/e1.
make_folder() {
  mkdir -p "$1/b/d"
  for f in a1 a2 a3 b/c1 b/c2 b/d/e1; do head -c $((40000 + RANDOM)) /dev/urandom >"$1/$f"; done
  chmod 600 "$1/a2"
  chmod 750 "$1/b"
}
listing() { unzip -Z1 "$1" | sort | tr '\n' ' '; }

make_folder template
fresh() {
  rm -rf d d.zip d.zip.* state
  cp -a template d
  "$stopped_pack" d d.zip 3 1 >committed || fail "could not make a stopped pack"
}

fresh
before="$(tree_manifest d modes)"
side="$(ls -l d.zip.*; sha256sum d.zip.*)"
run pack --finish d.zip
[ "$status" -eq 1 ] || fail "without --yes: status $status"
case "$err" in *"pass --yes to confirm"*) ;; *) fail "without --yes: $err" ;; esac
[ "$(tree_manifest d modes)" = "$before" ] && [ "$(ls -l d.zip.*; sha256sum d.zip.*)" = "$side" ] && [ ! -e d.zip ] ||
  fail "changed without --yes"

run pack --finish d.zip --yes
[ "$status" -eq 0 ] || fail "status $status: $err"
case "$out" in "Finished $work/d.zip as it was: a normal ZIP of the 3 files and links packed so far"*) ;;
  *) fail "report: $out" ;; esac
[ "$(listing d.zip)" = "a1 a2 a3 b/ b/d/ " ] || fail "archive holds $(listing d.zip)"
unzip -tq d.zip >/dev/null || fail "unzip -t"
[ "$(tree_manifest d modes)" = "$before" ] || fail "the folder changed"
[ -z "$(ls d.zip.* 2>/dev/null)" ] || fail "left $(ls d.zip.*)"
# The archive's files are the ones that were removed, byte for byte.
mkdir unpacked && (cd unpacked && unzip -q ../d.zip) && for f in a1 a2 a3; do
  cmp -s "unpacked/$f" "template/$f" || fail "$f differs"
done
rm -rf unpacked

# One file packed, in quiet mode, and nothing packed at all.
fresh_with() {
  rm -rf d d.zip d.zip.* state
  cp -a template d
  "$stopped_pack" d d.zip "$1" "$2" >/dev/null || fail "could not make a stopped pack"
}
fresh_with 1 0
run pack --finish d.zip --yes
case "$out" in *"a normal ZIP of the 1 file or link packed so far"*) ;; *) fail "one file: $out" ;; esac
fresh_with 2 0
run --quiet pack --finish d.zip --yes
[ "$status" -eq 0 ] && [ -z "$out" ] && [ -f d.zip ] || fail "quiet: $status '$out' $err"
fresh_with 0 2
run pack --finish d.zip --yes
[ "$status" -eq 0 ] && [ "$out" = "Pack discarded. Nothing had been packed, and $work/d was not changed." ] ||
  fail "nothing packed: $status $out $err"
[ -z "$(ls d.zip* 2>/dev/null)" ] || fail "nothing packed: left $(ls d.zip*)"
run pack --finish d.zip --yes
[ "$status" -eq 1 ] && [ "$err" = "error: $work/d.zip is not being packed with --remove-sources (there is no $work/d.zip.kestrune-pack), so there is nothing to finish" ] ||
  fail "no journal: $status $err"

# A real pack stopped with Ctrl+C at its second commit: --finish keeps what it
# removed in the archive and leaves the rest of the folder alone. A file a
# batch, so that batches are left when the Ctrl+C thread sets the stop flag,
# however slowly it runs.
fresh_run() {
  rm -rf d d.zip d.zip.* state
  cp -a template d
  KESTRUNE_TEST_THRESHOLDS="batch_units=1" ctrl_c_at_open 2 "$work/d.zip.kestrune-pack" \
    pack --remove-sources --store --keep-free 0 --yes d -o d.zip
  [ "$status" -eq 130 ] || fail "ctrl+c: status $status: $err"
}
fresh_run
left="$(tree_manifest d modes)"
gone="$(cd template && find . -type f -printf '%P\n' | sort | while read -r f; do [ -e "../d/$f" ] || echo "$f"; done)"
run pack --finish d.zip --yes
[ "$status" -eq 0 ] || fail "finish after ctrl+c: $status $err"
[ -n "$gone" ] && [ "$(unzip -Z1 d.zip | grep -v '/$' | sort)" = "$gone" ] ||
  fail "finish after ctrl+c: the archive holds $(listing d.zip), the folder lost $gone"
[ "$(tree_manifest d modes)" = "$left" ] || fail "finish after ctrl+c: the folder changed"
[ -z "$(ls d.zip.* 2>/dev/null)" ] || fail "finish after ctrl+c: left $(ls d.zip.*)"

# A real pack killed as it removes a file, which it had moved to a name of
# its own first: --finish gives that file its name back, and every file is
# in the folder or the archive, byte for byte.
for n in 1 3; do
  rm -rf d d.zip d.zip.* state
  cp -a template d
  KESTRUNE_TEST_THRESHOLDS="batch_units=2" strace_fault "unlinkat:signal=KILL:when=$n" \
    pack --remove-sources --store --keep-free 0 --yes d -o d.zip
  [ "$status" -eq 137 ] || fail "kill at removal $n: status $status: $err"
  [ -n "$(find d -name '.kestrune-removing-*')" ] || fail "kill at removal $n: no file under its taken name: $(ls -AR d)"
  run pack --finish d.zip --yes
  [ "$status" -eq 0 ] || fail "finish after a kill at removal $n: $status $err"
  [ -z "$(find d -name '.kestrune-removing-*')" ] || fail "finish after a kill at removal $n: left $(find d -name '.kestrune-removing-*')"
  rm -rf unpacked && mkdir unpacked && (cd unpacked && unzip -q ../d.zip) || fail "kill at removal $n: unzip"
  for f in a1 a2 a3 b/c1 b/c2 b/d/e1; do
    cmp -s "d/$f" "template/$f" || cmp -s "unpacked/$f" "template/$f" || fail "kill at removal $n: $f is lost"
  done
  [ -z "$(ls d.zip.* 2>/dev/null)" ] || fail "kill at removal $n: left $(ls d.zip.*)"
done
rm -rf unpacked

# Killed at each call of these, the same command completes and loses nothing.
finished() {
  # Killed after the journal was removed: the archive was finished already.
  [ "$status" -eq 0 ] || case "$err" in *"is not being packed with --remove-sources"*) ;;
    *) fail "$1, again: $status $err" ;; esac
  [ "$(listing d.zip)" = "a1 a2 a3 b/ b/d/ " ] || fail "$1: archive holds $(listing d.zip)"
  unzip -tq d.zip >/dev/null || fail "$1: unzip -t"
  [ "$(tree_manifest d modes)" = "$before" ] || fail "$1: the folder changed"
  [ -z "$(ls d.zip.* 2>/dev/null)" ] || fail "$1: left $(ls d.zip.*)"
}
each_kill_point fresh finished fsync ftruncate write rename renameat2 unlink -- pack --finish d.zip --yes
[ "$killed" -ge 12 ] || fail "only $killed kill points"
finish "ok ($killed kill points)"
