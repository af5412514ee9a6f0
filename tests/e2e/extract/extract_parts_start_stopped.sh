#!/usr/bin/env bash
# A split archive whose last part is in another folder, extracted with
# --parts and killed as it begins, before its journal is saved (at the
# rename of the folders file's save, and of the journal's): nothing of the
# archive was removed, and the command without --parts says so and names
# the part elsewhere, with no word of a journal that never was. The command
# with --parts then extracts the whole tree and leaves nothing beside the
# first part.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace 7zz

export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536

stop_tree src
expected="$(tree_manifest src)"
here="$work/Фото 2024"
there="$work/写真 archive"

# FIRST MOVED PACK: the parts PACK makes from src in $here, those MOVED
# matches moved to $there.
while read -r first moved pack; do
  for side in .kestrune-folders.tmp .kestrune.tmp; do
    at="$first, killed at the rename of $side"
    rm -rf "$here" "$there" "$work/Données" state
    mkdir "$here" "$there"
    (cd src && eval "$pack")
    (cd "$here" && eval "mv $moved \"\$there/\"")
    elsewhere="$(cd "$there" && ls | sed "s|^|$there/|" | paste -sd, | sed 's/,/, /g')"
    last="$(cd "$there" && ls | head -1)"
    verb=are && [ "$(ls "$there" | wc -l)" -eq 1 ] && verb=is
    folders="other folders" && [ "$verb" = is ] && folders="another folder"
    strace_fault -P "$here/$first$side" rename:signal=KILL:when=1 \
      x --parts "$here/$first" "$there/$last" -o "$work/Données" -y --keep-free 0
    [ "$status" -eq 137 ] || fail "$at: not killed: $status $err"
    [ -e "$here/$first.kestrune-tail" ] && [ ! -e "$here/$first.kestrune" ] || fail "$at: $(ls -A "$here")"

    run x "$here/$first" -o "$work/Données" -y --keep-free 0
    [ "$status" -eq 1 ] || fail "$at, without --parts: status $status: $err"
    [[ "$err" == "error: "*". $here/$first.kestrune-tail beside it was saved by an extraction of $here/$first with parts chosen one by one, which stopped before it removed anything from the archive: $elsewhere $verb in $folders. Run that extraction again with --parts and the same parts to extract it" ]] ||
      fail "$at, without --parts: $err"

    run x --parts "$here/$first" "$there/$last" -o "$work/Données" -y --keep-free 0
    [ "$status" -eq 0 ] || fail "$at, with --parts: status $status: $err"
    [ "$(tree_manifest "$work/Données")" = "$expected" ] || fail "$at, with --parts: the tree differs"
    [ -z "$(ls -A "$here")" ] || fail "$at, with --parts: left: $(ls -A "$here")"
  done
done <<'TABLE'
sp7.7z.001 sp7.7z.00[3-9] 7zz a -bd -t7z -ms=off -v64k "$here/sp7.7z" . >/dev/null
sp7.7z.001 sp7.7z.00[2-9] 7zz a -bd -t7z -ms=off -v64k "$here/sp7.7z" . >/dev/null
TABLE

finish
