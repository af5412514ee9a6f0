#!/usr/bin/env bash
# An extraction that keeps its archive only reads it: an archive file on a
# read-only mount is extracted with --keep-archive, a kept extraction killed
# half-way resumes there, and the archive stays byte for byte what it was.
set -uo pipefail
bin="${KESTRUNE_BUILD_DIR:?}/kestrune"
if [ "${1:-}" != "--inside" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  if ! unshare -m true 2>/dev/null; then
    echo "skipped: no mount namespaces here"
    exit 0
  fi
  unshare -m bash "${BASH_SOURCE[0]}" --inside "$work"
  exit $?
fi
work="$2"
cd "$work" || exit 1
export NO_COLOR=1 KESTRUNE_NO_SUPPORT=1 XDG_STATE_HOME="$work/state"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the program in $work; sets status, out, err.
run() {
  "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}

mkdir -p src/docs
for i in 1 2 3 4 5 6; do head -c 200000 /dev/urandom >"src/f$i.bin"; done
echo "readme" >src/docs/readme.txt
(cd src && zip -q0r ../a.zip .)
before="$(sha256sum <a.zip)"

# The archive file itself is on a read-only mount; its folder takes the
# journal.
mount --bind a.zip a.zip && mount -o remount,bind,ro a.zip || { echo "skipped: no read-only bind mounts"; exit 0; }
if : 2>/dev/null >>a.zip; then
  echo "skipped: the read-only mount can be written"
  exit 0
fi

run "$bin" extract a.zip --keep-archive
[ "$status" -eq 0 ] || fail "--keep-archive on a read-only mount: status $status: $err"
[ -z "$(diff -r src a 2>&1)" ] || fail "--keep-archive on a read-only mount: contents differ"
[[ "$out" == *"The archive was kept."* ]] || fail "--keep-archive on a read-only mount: $out"
ls a.zip.kestrune* >/dev/null 2>&1 && fail "--keep-archive on a read-only mount: progress files left"
rm -rf a

# Killed as the second file takes its name, then resumed from the journal
# without the option: the journal's choice to keep the archive holds.
if command -v strace >/dev/null; then
  (strace -f -o /dev/null -e trace=renameat2 -e inject=renameat2:signal=KILL:when=2 \
    "$bin" extract a.zip --keep-archive >/dev/null </dev/null; :) 2>/dev/null
  [ -f a.zip.kestrune ] || fail "killed kept run: no journal"
  run "$bin" extract a.zip
  [ "$status" -eq 0 ] || fail "resumed kept run: status $status: $err"
  [[ "$out" == *"This extraction was started with --keep-archive; the archive is kept."* ]] ||
    fail "resumed kept run: $out"
  [ -z "$(diff -r src a 2>&1)" ] || fail "resumed kept run: contents differ"
  ls a.zip.kestrune* >/dev/null 2>&1 && fail "resumed kept run: progress files left"
fi

[ "$before" = "$(sha256sum <a.zip)" ] || fail "the archive changed"
umount a.zip

[ "$failures" -eq 0 ] || exit 1
echo "ok"
