#!/usr/bin/env bash
# Cost: 30 seconds, roughly, on the slower of the release and checked builds.
# The roads with names that are not ASCII in the archive's name, in its
# folder and in the destination: é, Cyrillic with a space, CJK with a space,
# an emoji, one row each. Every road ends with the tree the archive was made
# from:
#   in place and kept (--keep-archive, the archive byte for byte as it
#   was), stopped by Ctrl+C and by a kill, each resumed by the same
#   command; killed, then restored, then the same command again
#   a split ZIP (.z01), a .7z.001 set and a .part1.rar set, killed and
#   resumed; the split ZIP cut and the RAR set kept, by --parts from two
#   folders
#   a tar.gz, killed and resumed; `extract -` of it into such a folder
#   pack --remove-sources killed, then --finish, --restore or the same
#   command
#   check, check --json and list --json (the JSON valid, the names in it)
# A name that is not valid UTF-8 (caf\xe9, Latin-1 as older systems wrote it)
# cannot be recorded in a journal: as the archive's name, its folder or the
# destination, an extraction or a pack that removes its sources is refused
# before anything is printed or changed, naming it; check, list --json and
# `extract -`, which record nothing, go ahead.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip unzip 7zz rar tar gzip python3
out_file="$work/.stdout" err_file="$work/.stderr"
# Small batches: every road has commits to stop between.
export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1

mkdir "$work/src"
python3 - "$work/src" <<'PY'
import os, random, sys
r = random.Random(87)
root = sys.argv[1]
def w(p, b):
    p = os.path.join(root, p)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, "wb").write(b)
w("f0.bin", r.randbytes(100000))
w("f1.txt", b"".join(b"line %d\n" % i for i in range(3000)))
w("d1/a.txt", b"a\n")
w("d1/é.txt", b"e\n")
w("d2/sub/deep.bin", r.randbytes(20000))
for i in range(6):
    w("many/m%d.dat" % i, r.randbytes(500 + 100 * i))
PY
expected="$(tree_manifest "$work/src")"

# Each row's folder holds the archive and the destination, all named after it.
bad=$'caf\xe9'
names=("é" "Фото 2024" "写真 archive" "📦")

# make KIND DIR NAME: the archive of the tree named NAME.KIND in DIR, DIR
# emptied first; prints the path to give the program.
make() {
  local kind="$1" dir="$2" name="$3"
  rm -rf "$dir" "$XDG_STATE_HOME" && mkdir -p "$dir"
  (
    cd "$work/src" || exit 1
    case "$kind" in
      zip) zip -qry "$dir/$name.zip" . ;;
      z01) zip -qry -s 64k "$dir/$name.zip" . ;;
      7z.001) 7zz a -v40k "$dir/$name.7z" . >/dev/null ;;
      part1.rar) rar a -idq -r -v40k "$dir/$name.rar" . ;;
      tar.gz) tar -cf - . | gzip -n >"$dir/$name.tar.gz" ;;
    esac
  ) || fail "$name.$kind: the archive could not be made"
  case "$kind" in
    z01) echo "$dir/$name.zip" ;;
    *) echo "$dir/$name.$kind" ;;
  esac
}

# whole WHAT DEST [KEPT...]: the last run succeeded, DEST holds the tree, and
# beside it in its folder only KEPT is left (no archive, no progress file).
whole() {
  local what="$1" dest="$2" left="" item k found
  shift 2
  local keeps=("$(basename "$dest")" "$@")
  [ "$status" -eq 0 ] || fail "$what: status $status: $err"
  [ "$(tree_manifest "$dest")" = "$expected" ] || fail "$what: the tree differs"
  while IFS= read -r item; do
    found=""
    for k in "${keeps[@]}"; do [ "$item" != "$k" ] || found=1; done
    [ -n "$found" ] || left+="$item "
  done < <(ls -A "$(dirname "$dest")")
  [ -z "$left" ] || fail "$what: left beside the tree: $left"
  [ -z "$(ls -A "$XDG_STATE_HOME/kestrune/outputs" 2>/dev/null | grep -v '^packs$')" ] ||
    fail "$what: a run record is left"
}

# stopped WHAT HOW ARGS...: the run stopped by HOW (ctrl-c or a kill) at its
# second cut, or for a kept archive at its 20th flush of 44, half way.
stopped() {
  local what="$1" how="$2" at=ftruncate n=2
  shift 2
  [[ " $* " == *" --keep-archive "* ]] && { at=fsync n=20; }
  case "$how" in
    ctrl-c) ctrl_c_nth "$at" "$n" "" "$@" ;;
    kill) strace_fault "$at:signal=KILL:when=$n" "$@" ;;
  esac
  case "$how:$status" in
    ctrl-c:130 | kill:137) ;;
    *) fail "$what: not stopped by $how: status $status: $err" ;;
  esac
}

# stop_and_resume NAME [--keep-archive]: stopped by Ctrl+C, by a kill, and by
# a kill then restored; each time the same command then ends the tree (after
# a restore of a kept archive, with --skip-existing: restore leaves what was
# extracted where it is, and the archive whole). A kept archive stays as it
# was throughout.
stop_and_resume() {
  local name="$1" keep="${2:-}" dir="$work/rows/$1" archive how what kept=() again
  local dest="$dir/$name out"
  local cmd=(x "$dir/$name.zip" -o "$dest" -y --keep-free 0 $keep)
  [ -z "$keep" ] || kept=("$name.zip")
  for how in ctrl-c kill restore; do
    what="$name: ${keep:-in place}, $how"
    archive="$(make zip "$dir" "$name")"
    cp "$archive" "$work/original.zip"
    stopped "$what" "${how/restore/kill}" "${cmd[@]}"
    [ -f "$archive.kestrune" ] || fail "$what: no journal"
    again=("${cmd[@]}")
    if [ "$how" = restore ]; then
      run restore "$archive"
      [ "$status" -eq 0 ] || fail "$what: restore: status $status: $err"
      [ ! -e "$archive.kestrune" ] || fail "$what: restore left the journal"
      unzip -tq "$archive" >/dev/null || fail "$what: the restored archive does not test whole"
      [ -z "$keep" ] || again+=(--skip-existing)
    fi
    run "${again[@]}"
    whole "$what, then the same command" "$dest" "${kept[@]}"
    [ -z "$keep" ] || cmp -s "$archive" "$work/original.zip" || fail "$what: the archive changed"
  done
}

sets() {
  local name="$1" dir="$work/rows/$1" archive dest kind what
  dest="$dir/$name out"
  for kind in z01 7z.001 part1.rar tar.gz; do
    what="$name: $kind, kill, the same command"
    archive="$(make "$kind" "$dir" "$name")"
    [ "$kind" = part1.rar ] && archive="$dir/$name.part1.rar"
    if [ "$kind" = tar.gz ]; then
      # A compressed tar commits nothing before its end but its files.
      strace_fault renameat2:signal=KILL:when=2 x "$archive" -o "$dest" -y --keep-free 0
      [ "$status" -eq 137 ] || fail "$what: not killed: status $status: $err"
    else
      stopped "$what" kill x "$archive" -o "$dest" -y --keep-free 0
    fi
    run x "$archive" -o "$dest" -y --keep-free 0
    whole "$what" "$dest"
  done
  # Parts in two folders, named one by one: the split ZIP cut in place (its
  # run record binds the volumes), the RAR set kept (the record keeps
  # samples of them).
  local first second keep parts volumes
  for kind in z01 part1.rar; do
    what="$name: $kind --parts, kill, the same command"
    archive="$(make "$kind" "$dir" "$name")"
    mkdir "$dir/$name 2"
    if [ "$kind" = z01 ]; then
      first="$dir/$name 2/$name.z01" second="$archive" keep=()
      mv "$dir/$name.z01" "$dir/$name 2/"
    else
      first="$dir/$name.part1.rar" second="$dir/$name 2/$name.part2.rar" keep=(--keep-archive)
      mv "$dir/$name.part2.rar" "$dir/$name 2/"
    fi
    parts=(x --parts "$second" "$first" -o "$dest" -y --keep-free 0 "${keep[@]}")
    mapfile -t volumes < <(ls -A "$dir")
    if [ -z "${keep[*]}" ]; then
      stopped "$what" kill "${parts[@]}"
    else
      # A kept set is not cut: stopped half way through its flushes.
      strace_fault fsync:signal=KILL:when=12 "${parts[@]}"
      [ "$status" -eq 137 ] && [ -f "$first.kestrune" ] || fail "$what: not stopped: status $status: $err"
    fi
    run "${parts[@]}"
    if [ -z "${keep[*]}" ]; then
      whole "$what" "$dest" "$name 2"
      [ -z "$(ls -A "$dir/$name 2")" ] || fail "$what: left in the other folder: $(ls -A "$dir/$name 2")"
    else
      whole "$what" "$dest" "${volumes[@]}"
    fi
  done
}

pipe() {
  local name="$1" dir="$work/rows/$1" archive dest
  dest="$dir/$name pipe"
  archive="$(make tar.gz "$dir" "$name")"
  run_cmd bash -c '"$0" x - -o "$1" <"$2"' "$bin" "$dest" "$archive"
  whole "$name: extract -" "$dest" "$name.tar.gz"
}

# pack --remove-sources, killed at its fourth removal of a packed file.
pack_roads() {
  local name="$1" dir="$work/rows/$1" folder archive way what
  folder="$dir/$name"
  archive="$dir/$name.zip"
  for way in --finish --restore again; do
    what="$name: pack --remove-sources, kill, $way"
    rm -rf "$dir" "$XDG_STATE_HOME" && mkdir -p "$dir" && cp -a "$work/src" "$folder"
    local cmd=(pack --remove-sources --yes --keep-free 0 "$folder" -o "$archive")
    strace_fault unlinkat:signal=KILL:when=4 "${cmd[@]}"
    [ "$status" -eq 137 ] || fail "$what: not killed: status $status: $err"
    case "$way" in
      --finish)
        run pack --finish --yes "$archive"
        [ "$status" -eq 0 ] || fail "$what: status $status: $err"
        # What was packed goes back beside what was left; a file packed but
        # not yet removed is in both.
        run x "$archive" -o "$folder" -y --keep-free 0 --skip-existing
        whole "$what" "$folder"
        ;;
      --restore)
        run pack --restore --yes "$archive"
        whole "$what" "$folder"
        ;;
      again)
        run "${cmd[@]}"
        [ "$status" -eq 0 ] && [ ! -e "$folder" ] || fail "$what: status $status, folder left: $err"
        mkdir "$folder" && unzip -q "$archive" -d "$folder" && rm "$archive"
        status=0
        whole "$what" "$folder"
        ;;
    esac
  done
}

# json_names FILE KEY: the values of KEY in the JSON in FILE, one a line; fails
# on JSON that is not valid, or not valid UTF-8.
json_names() {
  python3 - "$1" "$2" <<'PY'
import json, sys
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            if k == sys.argv[2]:
                print(x)
            walk(x)
    elif isinstance(v, list):
        for x in v:
            walk(x)
walk(json.loads(open(sys.argv[1], "rb").read().decode("utf-8")))
PY
}

looking() {
  local name="$1" dir="$work/rows/$1" archive key what
  archive="$(make zip "$dir" "$name")"
  cp "$archive" "$work/original.zip"
  run check "$archive" --keep-free 0
  [ "$status" -eq 0 ] || fail "$name: check: status $status: $err"
  [[ "$out" == *"$(basename "$archive" | python3 -c 'import sys; print(sys.stdin.buffer.read().decode("utf-8", "replace").strip())')"* ]] ||
    fail "$name: check does not name the archive: $out"
  for what in "check --json" "list --json"; do
    run ${what% *} "$archive" --json
    [ "$status" -eq 0 ] || fail "$name: $what: status $status: $err"
    key="$(json_names "$out_file" archive_path 2>&1)" || fail "$name: $what: not valid JSON: $key"
    [ -n "$key" ] || fail "$name: $what: no archive_path"
  done
  cmp -s "$archive" "$work/original.zip" || fail "$name: the archive changed"
  # Read whole before it is searched: grep -q would end the reader early.
  key="$(json_names "$out_file" path)"
  grep -qxF "d1/é.txt" <<<"$key" || fail "$name: list --json: no d1/é.txt"
}

for name in "${names[@]}"; do
  stop_and_resume "$name"
  stop_and_resume "$name" --keep-archive
  sets "$name"
  pipe "$name"
  pack_roads "$name"
  looking "$name"
done

# ---- a name that is not valid UTF-8
refusal() {
  printf "error: %s has a name that is not valid UTF-8, which Kestrune cannot record to resume this %s. Nothing was modified. Rename it to a name that is valid UTF-8, and the %s can go ahead" \
    "$(printf '%s' "$1" | python3 -c 'import sys; print(sys.stdin.buffer.read().decode("utf-8", "replace"), end="")')" "$2" "$2"
}
# refused WHAT NAMED: the run refused with nothing printed, naming NAMED;
# the archive's folder as it was, no run record.
refused() {
  local what="$1" named="$2" task="${3:-extraction}"
  [ "$status" -eq 1 ] || fail "$what: status $status: $err"
  [ -z "$out" ] || fail "$what: printed: $out"
  [ "$err" = "$(refusal "$named" "$task")" ] || fail "$what: '$err'"
  [ "$(cd "$work/bad" && find . | sort | sha256sum)" = "$before" ] || fail "$what: the folder changed"
  [ -z "$(ls -A "$XDG_STATE_HOME/kestrune/outputs" 2>/dev/null)" ] || fail "$what: a run record was written"
}
snap() { before="$(cd "$work/bad" && find . | sort | sha256sum)"; }

for kind in zip z01 7z.001 part1.rar tar.gz; do
  archive="$(make "$kind" "$work/bad" "$bad")"
  [ "$kind" = part1.rar ] && archive="$work/bad/$bad.part1.rar"
  cp "$archive" "$work/original"
  snap
  for keep in "" --keep-archive; do
    run x "$archive" -y --keep-free 0 $keep
    refused "$bad.$kind $keep" "$archive"
    cmp -s "$archive" "$work/original" || fail "$bad.$kind $keep: the archive changed"
  done
  # No journal can be there, so there is nothing to restore.
  run restore "$archive"
  [ "$status" -eq 1 ] && [[ "$err" == *"is not partially extracted; there is nothing to restore" ]] ||
    fail "$bad.$kind: restore: status $status: $err"
  [ "$(cd "$work/bad" && find . | sort | sha256sum)" = "$before" ] || fail "$bad.$kind: restore changed the folder"
done
archive="$(make zip "$work/bad/$bad" a)"
snap
run x "$archive" -y --keep-free 0
refused "a.zip in $bad" "$work/bad/$bad"
archive="$(make zip "$work/bad" a)"
snap
for keep in "" --keep-archive; do
  run x "$archive" -o "$work/bad/$bad out" -y --keep-free 0 $keep
  refused "-o '$bad out' $keep" "$work/bad/$bad out"
  cd "$work/bad" && run x a.zip -o "$bad/out" -y --keep-free 0 $keep
  cd "$work" && refused "-o '$bad/out' $keep" "$work/bad/$bad"
done

# What records nothing goes ahead.
archive="$(make tar.gz "$work/bad" "$bad")"
run check "$archive" --keep-free 0
[ "$status" -eq 0 ] || fail "$bad: check: status $status: $err"
for what in "check --json" "list --json"; do
  run ${what% *} "$archive" --json
  [ "$status" -eq 0 ] || fail "$bad: $what: status $status: $err"
  key="$(json_names "$out_file" archive_path 2>&1)" || fail "$bad: $what: not valid JSON: $key"
done
run_cmd bash -c '"$0" x - -o "$1" <"$2"' "$bin" "$work/bad/$bad pipe" "$archive"
whole "$bad: extract -" "$work/bad/$bad pipe" "$bad.tar.gz"

# A pack that removes its sources journals the folder and the archive.
rm -rf "$work/bad" && mkdir "$work/bad" && cp -a "$work/src" "$work/bad/$bad"
snap
run pack --remove-sources --yes --keep-free 0 "$work/bad/$bad" -o "$work/bad/a.zip"
refused "pack --remove-sources $bad" "$work/bad/$bad" pack
[ "$(tree_manifest "$work/bad/$bad")" = "$expected" ] || fail "pack --remove-sources $bad: the folder changed"
mkdir "$work/bad/dir"
cp -a "$work/src" "$work/bad/dir/src"
snap
run pack --remove-sources --yes --keep-free 0 "$work/bad/dir/src" -o "$work/bad/$bad.zip"
refused "pack --remove-sources -o $bad.zip" "$work/bad/$bad.zip" pack

finish
