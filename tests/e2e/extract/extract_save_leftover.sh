#!/usr/bin/env bash
# A journal save that fails and cannot remove its temporary file either (the
# rename refused, then the removal, injected by strace on that file): the
# program tells of the file left behind on its own line just before the
# error, the archive is untouched, and the next run removes the file. A
# file at a save's temporary name that is not one a save wrote (a user's
# file, an empty one, a link, one with a second name) is never removed: the
# run stops before it writes anything and names it; an empty file goes.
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

finish
