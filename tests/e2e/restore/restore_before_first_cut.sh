#!/usr/bin/env bash
# An extraction in place killed at its first cut of the archive: its first
# batches are committed, and the archive is still byte for byte what it was.
# --keep-archive says that none of the archive was removed, and restore
# leaves the archive as it is, with the files committed so far left in the
# destination; an extraction replacing them then gives the whole tree.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip tar

export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536

stop_tree src
expected="$(tree_manifest src)"
mkdir "Фото 2024"

# ARCHIVE DESTINATION PACK: the archive made by PACK from src.
while read -r name dest pack; do
  archive="$work/Фото 2024/$name"
  rm -rf "$work/Фото 2024"/* "$dest" state
  (cd src && eval "$pack")
  cp "$archive" master
  strace_fault -P "$archive" ftruncate:signal=KILL:when=1 x "$archive" -o "$dest" -y --keep-free 0
  [ "$status" -eq 137 ] || fail "$name: the run was not killed at its first cut: $status $err"
  cmp -s "$archive" master || fail "$name: the archive changed before its first cut"
  [ -n "$(find "$dest" -type f 2>/dev/null)" ] || fail "$name: nothing was committed before the cut"

  run x "$archive" -o "$dest" -y --keep-free 0 --keep-archive
  [ "$status" -eq 1 ] || fail "$name --keep-archive: status $status: $err"
  [ "$err" = "error: this archive's extraction in place stopped before any of the archive was removed, and that extraction goes on in place. Resume without --keep-archive, or run restore first, which leaves the archive as it is, and then extract it with --keep-archive" ] ||
    fail "$name --keep-archive: $err"

  run restore "$archive"
  [ "$status" -eq 0 ] || fail "$name restore: status $status: $err"
  [ "$out" = "Extraction progress discarded. $name was kept and was not modified.
Extracted files remain in $work/$dest." ] || fail "$name restore: $out"
  cmp -s "$archive" master || fail "$name restore: the archive changed"
  [ "$(ls -A "$work/Фото 2024")" = "$name" ] || fail "$name restore: left beside it: $(ls -A "$work/Фото 2024")"
  # What was committed stays, each file as the archive holds it.
  [ -n "$(find "$dest" -type f)" ] || fail "$name restore: the extracted files went"
  (cd "$dest" && find . -type f -print0 | xargs -0r sha256sum) | (cd src && sha256sum -c --quiet >/dev/null 2>&1) ||
    fail "$name restore: an extracted file differs from the archive's"

  run x "$archive" -o "$dest" -y --keep-free 0 --replace
  [ "$status" -eq 0 ] || fail "$name after restore: status $status: $err"
  [ "$(tree_manifest "$dest")" = "$expected" ] || fail "$name after restore: the tree differs"
done <<'TABLE'
Архив.zip Données zip -qry "$archive" .
写真.tar 出力 tar -cf "$archive" .
TABLE

finish
