#!/usr/bin/env bash
# pack --finish on a stopped pack that removes its sources: the archive
# becomes a normal ZIP of the files already removed from the folder, the rest
# of the folder is untouched and no journal is left. Outside a terminal it
# needs --yes. Killed at any write, flush, cut, rename or removal, the same
# command completes and loses nothing.
set -uo pipefail
source "$(dirname "$0")/common.bash"
need_tools unzip strace sha256sum
stopped_pack="${KESTRUNE_BUILD_DIR:?}/tests/make_stopped_pack"

# A folder of files in name order: a1 a2 a3 b/c1 b/c2 b/d/e1.
make_folder() {
  mkdir -p "$1/b/d"
  for f in a1 a2 a3 b/c1 b/c2 b/d/e1; do head -c $((40000 + RANDOM)) /dev/urandom >"$1/$f"; done
  chmod 600 "$1/a2"
  chmod 750 "$1/b"
}
# Every path with its kind, mode and, for files, the SHA-256 of its contents.
manifest() {
  (cd "$1" && find . -mindepth 1 -printf '%P %y %m\n' | sort &&
    find . -type f -exec sha256sum {} + | sort -k2)
}
listing() { unzip -Z1 "$1" | sort | tr '\n' ' '; }

make_folder template
fresh() {
  rm -rf d d.zip d.zip.* state
  cp -a template d
  "$stopped_pack" d d.zip 3 1 >committed || fail "could not make a stopped pack"
}

fresh
before="$(manifest d)"
side="$(ls -l d.zip.*; sha256sum d.zip.*)"
run pack --finish d.zip
[ "$status" -eq 1 ] || fail "without --yes: status $status"
case "$err" in *"pass --yes to confirm"*) ;; *) fail "without --yes: $err" ;; esac
[ "$(manifest d)" = "$before" ] && [ "$(ls -l d.zip.*; sha256sum d.zip.*)" = "$side" ] && [ ! -e d.zip ] ||
  fail "changed without --yes"

run pack --finish d.zip --yes
[ "$status" -eq 0 ] || fail "status $status: $err"
case "$out" in "Finished $work/d.zip as it was: a normal ZIP of the 3 files and links packed so far"*) ;;
  *) fail "report: $out" ;; esac
[ "$(listing d.zip)" = "a1 a2 a3 b/ b/d/ " ] || fail "archive holds $(listing d.zip)"
unzip -tq d.zip >/dev/null || fail "unzip -t"
[ "$(manifest d)" = "$before" ] || fail "the folder changed"
[ -z "$(ls d.zip.* 2>/dev/null)" ] || fail "left $(ls d.zip.*)"
# The archive's files are the ones that were removed, byte for byte.
mkdir unpacked && (cd unpacked && unzip -q ../d.zip) && for f in a1 a2 a3; do
  cmp -s "unpacked/$f" "template/$f" || fail "$f differs"
done
rm -rf unpacked

# Killed at each call of each of these in turn (strace counts each system
# call on its own); the same command then completes.
killed=0
for call in fsync ftruncate write rename renameat2 unlink; do
  for n in $(seq 1 40); do
    fresh
    strace_fault "$call:signal=KILL:when=$n" pack --finish d.zip --yes
    [ "$status" -eq 137 ] || break
    killed=$((killed + 1))
    run pack --finish d.zip --yes
    if [ "$status" -ne 0 ]; then
      # Killed after the journal was removed: the archive was finished already.
      case "$err" in *"is not being packed with --remove-sources"*) ;; *) fail "$call $n, again: $status $err" ;; esac
    fi
    [ "$(listing d.zip)" = "a1 a2 a3 b/ b/d/ " ] || fail "$call $n: archive holds $(listing d.zip)"
    unzip -tq d.zip >/dev/null || fail "$call $n: unzip -t"
    [ "$(manifest d)" = "$before" ] || fail "$call $n: the folder changed"
    [ -z "$(ls d.zip.* 2>/dev/null)" ] || fail "$call $n: left $(ls d.zip.*)"
  done
  [ "$status" -eq 0 ] || fail "$call past the last kill point: $status $err"
done
[ "$killed" -ge 12 ] || fail "only $killed kill points"
finish "ok ($killed kill points)"
