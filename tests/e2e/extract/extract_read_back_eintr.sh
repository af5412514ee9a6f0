#!/usr/bin/env bash
# A read of the read-back that a signal interrupts (EINTR, injected by strace
# at each read of an extracted file in turn) is made again: the extraction
# completes with the entry's bytes and leaves no progress files, as one that
# nothing interrupted does.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip

mkdir src
head -c 3000000 /dev/urandom >src/a.bin
echo "small" >src/b.txt
(cd src && zip -q ../a.zip a.bin b.txt)
cp a.zip a.zip.orig

strace_count -P "$work/dest/a.bin" read extract a.zip --yes -o dest
reads="$calls"
[ "$status" -eq 0 ] || fail "uninterrupted: status $status: $err"
[ "$reads" -ge 1 ] || fail "no read of dest/a.bin seen"

for n in $(seq 1 "$reads"); do
  rm -rf dest && cp a.zip.orig a.zip
  strace_fault -P "$work/dest/a.bin" "read:error=EINTR:when=$n" extract a.zip --yes -o dest
  [ "$status" -eq 0 ] || fail "read $n interrupted: status $status: $(grep -v '^strace: ' <<<"$err")"
  cmp -s dest/a.bin src/a.bin || fail "read $n interrupted: a.bin differs"
  cmp -s dest/b.txt src/b.txt || fail "read $n interrupted: b.txt differs"
  [ ! -e a.zip ] || fail "read $n interrupted: the archive is still there"
  ls a.zip.kestrune* >/dev/null 2>&1 && fail "read $n interrupted: progress files left"
done

finish
