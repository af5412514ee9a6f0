#!/usr/bin/env bash
# Cost: 30 seconds, roughly, on the slower of the release and checked builds.
# A 7z archive of several solid blocks extracted in place, killed at every
# call that moves a commit along (the cuts, renames, flushes and removals),
# then the same command run again: every kill ends in the tree `7zz x`
# gives, with the archive and every progress file gone.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz strace

mkdir -p src/a src/b
for i in $(seq 1 12); do
  head -c $((20000 + i * 3000)) /dev/urandom >"src/a/r$i.bin"
  seq 1 $((i * 2000)) >"src/b/n$i.txt"
done
: >src/empty
(cd src && 7zz a -ms=3f -mqs=off ../master.7z . >/dev/null)
mkdir ref && (cd ref && 7zz x ../master.7z >/dev/null)
# One block a batch, so each is cut on its own.
export KESTRUNE_TEST_THRESHOLDS="batch_units=1"

fresh() { rm -rf dest t.7z* && cp master.7z t.7z; }
# After a kill the same command, again while the archive or its journal is left.
resume() {
  local again
  for again in 1 2 3; do
    [ -e t.7z ] || [ -e t.7z.kestrune ] || break
    run -q extract t.7z --yes -o dest --keep-free 0
    [ "$status" -eq 0 ] && break
  done
}
same_tree() {
  local at="$1" left
  [ "$at" = "plain run" ] || at="kill at call ${1##* }"
  [ -z "$(diff -r ref dest 2>&1)" ] || fail "$at: contents differ: $(diff -r ref dest 2>&1 | head -2)"
  left="$(ls -d t.7z t.7z.kestrune* 2>/dev/null)"
  [ -z "$left" ] || fail "$at: left behind: $left ($err)"
}
each_kill_point -a resume fresh same_tree ftruncate,fallocate,rename,renameat2,fsync,fdatasync,unlink \
  -- -q extract t.7z --yes -o dest --keep-free 0
[ "$killed" -gt 10 ] || fail "only $killed kill points"
same_tree "plain run"

finish
