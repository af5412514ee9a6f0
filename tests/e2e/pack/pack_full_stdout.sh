#!/usr/bin/env bash
# pack with standard output on a full device (/dev/full) ends before it
# changes anything, as extraction does: status 1, the write error on
# standard error, no archive, and the folder as it was; with --quiet nothing
# is written to it and the pack runs.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
[ -w /dev/full ] || skip "no /dev/full here"

: >err
tree() { find . -path ./err -prune -o -printf '%p %y %m %s %T@\n' | sort; }
for mode in --keep-source --remove-sources; do
  rm -rf d d.zip*
  mkdir -p d/sub
  echo a >d/a
  echo b >d/sub/b
  before="$(tree)"
  "$bin" pack "$mode" --yes d -o d.zip >/dev/full 2>err </dev/null
  status=$?
  [ "$status" -eq 1 ] || fail "$mode: status $status: $(cat err)"
  grep -q "^error: writing standard output: No space left on device" err || fail "$mode: '$(cat err)'"
  [ "$before" = "$(tree)" ] || fail "$mode: something changed: $(diff <(echo "$before") <(tree))"

  "$bin" pack "$mode" --quiet --yes d -o d.zip >/dev/full 2>err </dev/null
  status=$?
  [ "$status" -eq 0 ] || fail "$mode --quiet: status $status: $(cat err)"
  [ -s d.zip ] || fail "$mode --quiet: no archive"
done
finish
