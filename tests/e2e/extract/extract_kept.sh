#!/usr/bin/env bash
# An extraction that keeps its archive only reads it: an archive file on a
# read-only mount is extracted with --keep-archive, a kept extraction killed
# half-way resumes there, and the archive stays byte for byte what it was.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
in_mount_namespace

mkdir -p src/docs
for i in 1 2 3 4 5 6; do head -c 200000 /dev/urandom >"src/f$i.bin"; done
echo "readme" >src/docs/readme.txt
(cd src && zip -q0r ../a.zip .)
before="$(sha256sum <a.zip)"

# The archive file itself is on a read-only mount; its folder takes the
# journal.
mount --bind a.zip a.zip && mount -o remount,bind,ro a.zip || skip "no read-only bind mounts"
if : 2>/dev/null >>a.zip; then
  skip "the read-only mount can be written"
fi

run extract a.zip --keep-archive
[ "$status" -eq 0 ] || fail "--keep-archive on a read-only mount: status $status: $err"
[ -z "$(diff -r src a 2>&1)" ] || fail "--keep-archive on a read-only mount: contents differ"
[[ "$out" == *"The archive was kept."* ]] || fail "--keep-archive on a read-only mount: $out"
ls a.zip.kestrune* >/dev/null 2>&1 && fail "--keep-archive on a read-only mount: progress files left"
rm -rf a

# Killed as the batch's journal is saved (the run's own thread, so the
# count is the same every time), then resumed from the journal
# without the option: the journal's choice to keep the archive holds.
if have_tools strace; then
  strace_fault -P "$PWD/a.zip.kestrune.tmp" rename:signal=KILL:when=2 extract a.zip --keep-archive
  [ -f a.zip.kestrune ] || fail "killed kept run: no journal"
  run extract a.zip
  [ "$status" -eq 0 ] || fail "resumed kept run: status $status: $err"
  [[ "$out" == *"This extraction was started with --keep-archive; the archive is kept."* ]] ||
    fail "resumed kept run: $out"
  [ -z "$(diff -r src a 2>&1)" ] || fail "resumed kept run: contents differ"
  ls a.zip.kestrune* >/dev/null 2>&1 && fail "resumed kept run: progress files left"
fi

[ "$before" = "$(sha256sum <a.zip)" ] || fail "the archive changed"
umount a.zip

finish
