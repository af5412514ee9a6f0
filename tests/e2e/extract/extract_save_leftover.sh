#!/usr/bin/env bash
# A journal save that fails and cannot remove its temporary file either (the
# rename refused, then the removal, injected by strace on that file): the
# program tells of the file left behind on its own line just before the
# error, the archive is untouched, and the next run removes the file. A
# file at a save's temporary name that is not one a save wrote (a user's
# file, an empty one, a link, one with a second name) is never removed: the
# run stops before it writes anything and names it; an empty file goes. So
# for the tail, its save's temporary file and the folders file, in place,
# kept and by restore.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip

mkdir src && echo "a" >src/a.txt && echo "b" >src/b.txt
(cd src && zip -q ../a.zip a.txt b.txt)
before="$(sha256sum <a.zip)"
tmp="$work/a.zip.kestrune.tmp"

# No stale file is there, so nothing is removed first: the first unlink, the
# clean-up after the refused rename, fails.
run_cmd strace -f -qq -o /dev/null -P "$tmp" -e trace=rename,unlink -e inject=rename:error=EXDEV \
  -e inject=unlink:error=EPERM:when=1 "$bin" extract a.zip --yes
[ "$status" -eq 1 ] || fail "failed save: status $status: $err"
expected="kestrune: could not remove $tmp: Operation not permitted
error: $work/a.zip.kestrune is unchanged: replacing $work/a.zip.kestrune: Invalid cross-device link"
[[ "$err" == "$expected"* ]] || fail "failed save: $err"
[ -e "$tmp" ] || fail "failed save: the temporary file is not there"
[ "$before" = "$(sha256sum <a.zip)" ] || fail "failed save: the archive changed"

run extract a.zip --yes
[ "$status" -eq 0 ] || fail "next run: status $status: $err"
[ -z "$(diff -r src a 2>&1)" ] || fail "next run: contents differ"
[ ! -e "$tmp" ] || fail "next run: the temporary file stayed"

# WHAT KEPT|removed NAME MAKE: a file at the temporary name of a save, then
# an extraction, in place and kept.
echo mine >mine.txt
(cd src && zip -q ../master.zip a.txt b.txt)
while read -r what kept name make; do
  for way in "" --keep-archive; do
    rm -rf a a.zip.kestrune* state
    cp master.zip a.zip
    eval "$make"
    look="$(stat -c '%F %s %h' "$name"; cat "$name" 2>/dev/null | sha256sum)"
    run extract a.zip --yes --keep-free 0 $way
    if [ "$kept" = kept ]; then
      [ "$status" -eq 1 ] || fail "$what $way: status $status: $err"
      [ "$err" = "error: $work/${name%.tmp} is unchanged: $work/$name is in the way, and it is not a file Kestrune saved, so it may be one of yours. Move it away, then run the same command again. Nothing was modified" ] ||
        fail "$what $way: $err"
      [ "$look" = "$(stat -c '%F %s %h' "$name"; cat "$name" 2>/dev/null | sha256sum)" ] || fail "$what $way: it changed"
      [ "$(ls -d a.zip.kestrune* a 2>/dev/null)" = "$name" ] || fail "$what $way: written: $(ls -d a.zip.kestrune* a)"
      cmp -s a.zip master.zip || fail "$what $way: the archive changed"
      rm -rf "$name"
    else
      [ "$status" -eq 0 ] || fail "$what $way: status $status: $err"
      [ ! -e "$name" ] || fail "$what $way: it stayed"
    fi
    [ "$(cat mine.txt)" = mine ] || fail "$what $way: mine.txt changed"
  done
done <<'TABLE'
user's-file kept a.zip.kestrune.tmp echo '{"mine": 1}' >a.zip.kestrune.tmp
user's-text kept a.zip.kestrune.tmp cp mine.txt a.zip.kestrune.tmp
second-name kept a.zip.kestrune.tmp ln mine.txt a.zip.kestrune.tmp
link kept a.zip.kestrune.tmp ln -s mine.txt a.zip.kestrune.tmp
folder kept a.zip.kestrune.tmp mkdir a.zip.kestrune.tmp
empty removed a.zip.kestrune.tmp : >a.zip.kestrune.tmp
TABLE

# WHAT KEPT|removed SUFFIX MAKE: a file at the name of a side file or of its
# save's temporary file, then an extraction in place, one kept, and a
# restore. A user's file stays and stops the extraction, named; what a start
# stopped before its journal wrote goes, as an empty file does.
folder="$work/Фото 2024"
archive="$folder/写真 📷.zip"
mkdir -p "$folder" src2/папка && echo "один" >"src2/папка/один.txt" && echo "два" >src2/два.txt
(cd src2 && zip -qr "$work/master2.zip" .)
expected="$(tree_manifest src2)"
# A start killed at the rename of the named file's save leaves what it wrote before.
killed_start() {
  strace_fault -P "$1" rename:signal=KILL:when=1 extract "$archive" -o "$work/Données" --yes --keep-free 0
  [ "$status" -eq 137 ] || fail "the start was not killed at the rename of $1: $status $err"
}
while read -r what kept suffix make; do
  name="写真 📷.zip$suffix"
  for way in "" --keep-archive restore; do
    rm -rf "$folder"/* "$work/Données" state
    cp master2.zip "$archive"
    file="$archive$suffix"
    eval "$make"
    look="$(stat -c '%F %s %h' "$file"; sha256sum <"$file")"
    if [ "$way" = restore ]; then
      run restore "$archive"
      [ "$status" -eq 1 ] || fail "$what restore: status $status: $err"
      [ "$err" = "error: 写真 📷.zip is not partially extracted; there is nothing to restore" ] || fail "$what restore: $err"
    else
      run extract "$archive" -o "$work/Données" --yes --keep-free 0 $way
    fi
    if [ "$kept" = kept ]; then
      [ "$look" = "$(stat -c '%F %s %h' "$file"; sha256sum <"$file")" ] || fail "$what $way: it changed"
      cmp -s "$archive" master2.zip || fail "$what $way: the archive changed"
      [ "$way" = restore ] && continue
      [ "$status" -eq 1 ] || fail "$what $way: status $status: $err"
      case "$name" in
        *.tmp) words="error: ${file%.tmp} is unchanged: $file is in the way" ;;
        *) words="error: $file is in the way" ;;
      esac
      [ "$err" = "$words, and it is not a file Kestrune saved, so it may be one of yours. Move it away, then run the same command again. Nothing was modified" ] ||
        fail "$what $way: $err"
      [ "$(ls -A "$folder")" = "$(printf '%s\n' "写真 📷.zip" "$name" | sort)" ] || fail "$what $way: written: $(ls -A "$folder")"
      [ ! -e "$work/Données" ] || fail "$what $way: the destination was made"
      # Moved away as told, the same command goes ahead.
      mv "$file" "$work/moved"
      run extract "$archive" -o "$work/Données" --yes --keep-free 0 $way
      [ "$status" -eq 0 ] || fail "$what $way, moved away: status $status: $err"
      rm -rf "$work/moved"
    else
      [ ! -e "$file" ] || fail "$what $way: it stayed"
      [ "$way" = restore ] && continue
      [ "$status" -eq 0 ] || fail "$what $way: status $status: $err"
    fi
    [ "$(tree_manifest "$work/Données")" = "$expected" ] || fail "$what $way: the tree differs"
    [ "$(ls -A "$folder")" = "$([ "$way" = --keep-archive ] && echo "写真 📷.zip")" ] ||
      fail "$what $way: left beside the archive: $(ls -A "$folder")"
  done
done <<'TABLE'
user's-tail kept .kestrune-tail cp mine.txt "$file"
user's-tail-save kept .kestrune-tail.tmp cp mine.txt "$file"
user's-folders kept .kestrune-folders echo '[{"mine": 1}]' >"$file"
second-name-tail kept .kestrune-tail ln mine.txt "$file"
tail-save-stopped removed .kestrune-tail.tmp killed_start "$file"
tail-save-begun removed .kestrune-tail.tmp killed_start "$file"; truncate -s 10 "$file"
start-before-journal removed .kestrune-tail killed_start "$archive.kestrune.tmp"
folders-before-journal removed .kestrune-folders killed_start "$archive.kestrune.tmp"
empty-folders removed .kestrune-folders : >"$file"
TABLE

finish
