#!/usr/bin/env bash
# A journal save that fails and cannot remove its temporary file either (the
# rename refused, then the removal, injected by strace on that file): the
# program tells of the file left behind on its own line just before the
# error, the archive is untouched, and the next run removes the file.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip

mkdir src && echo "a" >src/a.txt && echo "b" >src/b.txt
(cd src && zip -q ../a.zip a.txt b.txt)
before="$(sha256sum <a.zip)"
tmp="$work/a.zip.kestrune.tmp"

# The first unlink is of a stale file (none is there); the second, the
# clean-up after the refused rename, fails.
run_cmd strace -f -qq -o /dev/null -P "$tmp" -e trace=rename,unlink -e inject=rename:error=EXDEV \
  -e inject=unlink:error=EPERM:when=2 "$bin" extract a.zip --yes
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

finish
