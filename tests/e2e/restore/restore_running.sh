#!/usr/bin/env bash
# Cost: 25 seconds, roughly, on the slower of the release and checked builds.
# Restore beside a kept extraction that is still running ("Архив/a.zip"
# into "出力", --keep-archive and --only d2), the run held at every third
# flush once its journal is there: restore refuses, saying the archive is
# in use, and touches none of the run's progress files; the run then ends
# with the whole tree (or d2) and the archive as it was, no progress file
# or run record left.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip strace

export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536
export HOME="$work/home"
mkdir -p "$HOME" Архив
stop_tree src
(cd src && zip -qry ../master.zip .)
archive="Архив/a.zip" dest="出力"

progress() { sha256sum "$archive".kestrune* 2>/dev/null; }
# While the run is held: restore is refused and changes nothing.
try_restore() {
  local out_file="$work/restore.out" err_file="$work/restore.err" before
  tried=""
  [ -e "$archive.kestrune" ] || return 0
  tried=1
  before="$(progress)"
  run restore "$archive" -o "$dest"
  refused_status="$status" refused_err="$err"
  [ "$before" = "$(progress)" ] || changed=1
}

for options in --keep-archive "--only d2"; do
  for n in $(seq 1 3 60); do
    rm -rf "$dest" "$archive"* state && cp master.zip "$archive"
    changed=""
    # shellcheck disable=SC2086  # the options are words
    hold_at fsync "$n" try_restore -- x "$archive" -o "$dest" -y --keep-free 0 $options
    [ "$held" -eq 1 ] || break
    at="$options, held at fsync $n"
    if [ -n "$tried" ]; then
      [ "$refused_status" -eq 1 ] && [ "$refused_err" = "error: $work/$archive is in use by another program or Kestrune process" ] ||
        fail "$at: restore beside the run: $refused_status $refused_err"
      [ -z "$changed" ] || fail "$at: restore changed the run's progress files"
    fi
    [ "$status" -eq 0 ] || fail "$at: the run: $status $err"
    cmp -s "$archive" master.zip || fail "$at: the kept archive changed"
    left="$(ls -d "$archive".kestrune* state/kestrune/outputs/* 2>/dev/null)"
    [ -z "$left" ] || fail "$at: left behind: $left"
    if [ "$options" = --keep-archive ]; then
      diff -r src "$dest" >/dev/null || fail "$at: the tree differs from the source"
    else
      diff -r src/d2 "$dest/d2" >/dev/null && [ "$(ls "$dest")" = d2 ] || fail "$at: d2 differs from the source's"
    fi
    [ -n "$tried" ] && tries=$((${tries:-0} + 1))
  done
done
[ "${tries:-0}" -gt 4 ] || fail "restore was tried beside a running run only ${tries:-0} times"

finish
