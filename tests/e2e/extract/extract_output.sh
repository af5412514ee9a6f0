#!/usr/bin/env bash
# Cost: 20 seconds, roughly, on the slower of the release and checked builds.
# Standard output and the extraction: output that cannot be written stops a
# fresh or resumed run before it changes anything; once the run has changed
# things, a write failure does not hide its status; closed standard
# descriptors take none of the program's files.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
FULL="error: writing standard output: No space left on device"

make_zip() {
  rm -rf src "$1" && mkdir -p src/docs && echo "a" >src/a.txt && echo "b" >src/docs/b.txt
  (cd src && zip -qr "../$1" .)
}
# Everything a run could have changed: the files named, the state folder and
# the destinations.
side_state() {
  sha256sum "$@" 2>/dev/null
  find state a m -type f 2>/dev/null | sort | xargs -r sha256sum
}

# ---- > /dev/full on a fresh run: nothing changes
make_zip a.zip
before="$(side_state a.zip)"
"$bin" extract a.zip --yes >/dev/full 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 1 ] || fail "/dev/full: status $status"
[ "$(cat "$work/err")" = "$FULL" ] || fail "/dev/full: $(cat "$work/err")"
[ "$before" = "$(side_state a.zip)" ] || fail "/dev/full: the archive or the state changed"
[ ! -e a ] || fail "/dev/full: something was extracted"
ls a.zip.kestrune* >/dev/null 2>&1 && fail "/dev/full: progress files were written"

# The same with the archive kept, and then for real.
"$bin" extract a.zip --keep-archive >/dev/full 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 1 ] && [ "$(cat "$work/err")" = "$FULL" ] || fail "/dev/full, kept: status $status: $(cat "$work/err")"
[ ! -e a ] || fail "/dev/full, kept: something was extracted"
"$bin" extract a.zip --yes >/dev/null 2>"$work/err" </dev/null || fail "after /dev/full: $(cat "$work/err")"
[ -z "$(diff -r src a 2>&1)" ] || fail "after /dev/full: contents differ"
rm -rf a

if have_tools strace; then
  # ---- > /dev/full on a resumed run: the journal and the archive stay as they are
  mkdir many && for i in $(seq 1 600); do echo "$i" >"many/f$i.txt"; done
  rm -f m.zip && zip -q -r m.zip many && mv many many.ref
  # Killed as the second batch is flushed: the first is committed and cut.
  strace_fault syncfs:signal=KILL:when=2 -q extract m.zip -y
  if [ -f m.zip.kestrune ]; then
    before="$(side_state m.zip m.zip.kestrune m.zip.kestrune-tail m.zip.kestrune-folders)"
    "$bin" extract m.zip --yes >/dev/full 2>"$work/err" </dev/null
    status=$?
    [ "$status" -eq 1 ] && [ "$(cat "$work/err")" = "$FULL" ] || fail "/dev/full, resumed: status $status: $(cat "$work/err")"
    [ "$before" = "$(side_state m.zip m.zip.kestrune m.zip.kestrune-tail m.zip.kestrune-folders)" ] ||
      fail "/dev/full, resumed: the archive or its progress files changed"
    "$bin" extract m.zip --yes >/dev/null 2>"$work/err" </dev/null || fail "resumed: $(cat "$work/err")"
    [ -z "$(diff -r many.ref m/many 2>&1)" ] || fail "resumed: contents differ"
  else
    fail "no journal was left by the killed run"
  fi

  # ---- standard output failing only for the last line: the run's status stands
  make_zip c.zip
  cp c.zip c.copy
  strace_count -P "$work/out" write extract c.zip --yes
  writes="$calls"
  rm -rf c && mv c.copy c.zip
  strace_fault -P "$work/out" "write:error=ENOSPC:when=$writes" extract c.zip --yes
  [ "$status" -eq 0 ] || fail "last line lost: status $status: $(cat "$work/err")"
  [ "$(grep -v '^strace: ' "$work/err")" = "warning: writing standard output: No space left on device" ] ||
    fail "last line lost: $(cat "$work/err")"
  [ -z "$(diff -r src c 2>&1)" ] && [ ! -e c.zip ] || fail "last line lost: not extracted in place"
fi

# ---- closed standard descriptors: the run completes and writes into none of its files
for road in "--yes" "--keep-archive"; do
  make_zip d.zip
  before="$(sha256sum <d.zip)"
  rm -rf d
  # shellcheck disable=SC2086
  "$bin" extract d.zip $road >&- 2>&- <&-
  status=$?
  [ "$status" -eq 0 ] || fail "closed descriptors, $road: status $status"
  [ -z "$(diff -r src d 2>&1)" ] || fail "closed descriptors, $road: contents differ"
  if [ "$road" = "--keep-archive" ]; then
    [ "$before" = "$(sha256sum <d.zip)" ] || fail "closed descriptors, $road: the archive changed"
  else
    [ ! -e d.zip ] || fail "closed descriptors, $road: the archive is still there"
  fi
  ls d.zip.kestrune* >/dev/null 2>&1 && fail "closed descriptors, $road: progress files left"
done
"$bin" list d.zip >&- 2>&-
status=$?
[ "$status" -eq 0 ] || fail "closed descriptors, list: status $status"

finish
