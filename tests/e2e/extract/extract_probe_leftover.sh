#!/usr/bin/env bash
# Cost: 30 seconds, roughly, on the slower of the release and checked builds.
# The hole-punching probe's file beside the archive, left by a run killed
# inside the probe or by a removal that failed, is not counted as used space
# by the next run: on a disk too tight for that MiB, a 7 MB stored entry on
# the large-entry road, killed at each flush and each punch, is finished by
# the same command. A removal of the probe that fails once is tried again at
# the run's end; failing twice, the summary names the file, and the next run
# removes it. Of the other files of a probe's name beside an archive (a
# user's, links, a FIFO, another user's, one of a probe's bytes with a second
# link, a previous release's punched probe, which a user's zeros may be), the
# clean-up removes none; nor the probe of a live run seen from another process
# namespace. A kill at the probe's first write leaves an empty probe file,
# which the next run removes; a lock of the probe that fails is the probe's
# failure. Nothing of the probe is left.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace python3 unzip
private_disk 9m
# The large-entry road from 1 MiB on, a restart point every 1 MiB.
export KESTRUNE_TEST_THRESHOLDS=restart_interval=1048576,progressive=1048576

python3 - "$work/big.zip" <<'PY' || fail "the archive could not be written"
import random, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("image.raw", random.Random(3).randbytes(7000000))
PY
expected="$(unzip -p "$work/big.zip" image.raw | sha256sum)"
cd "$work/disk" || exit 1

setup() {
  rm -rf big big.zip*
  cp "$work/big.zip" .
}
# The same command once more, while the archive or its journal is left (a
# kill after the last removal leaves nothing to run again).
again() {
  status=0
  [ -e big.zip ] || [ -e big.zip.kestrune ] || return 0
  run extract big.zip -y --keep-free 0
}
check() {
  [ "$status" -eq 0 ] || fail "$1: the run after it: status $status: $out $err"
  [ "$(sha256sum <big/image.raw 2>/dev/null)" = "$expected" ] || fail "$1: the extracted file differs"
  local left
  left="$(find . -name '.kestrune-probe-*' -o -name 'big.zip*')"
  [ -z "$left" ] || fail "$1: left behind: $left"
}
each_kill_point -a again setup check fsync fallocate -- extract big.zip -y --keep-free 0
[ "$killed" -ge 2 ] || fail "only $killed kill points"

# The probe's N-th CALL in a trace of the run that shows each descriptor's
# path (strace -y).
probe_call() {
  run_cmd strace -f -qq -y -o "$work/trace" -e trace="$1" "$bin" extract big.zip -y --keep-free 0
  nth_call "$1" ".kestrune-probe-"
}
# Killed at the probe's first write, the run leaves an empty probe file: the
# same command removes it and finishes.
setup
n="$(probe_call write)"
[ -n "$n" ] || fail "no write of the probe in the trace"
setup
strace_fault "write:signal=KILL:when=$n" extract big.zip -y --keep-free 0
[ "$status" -eq 137 ] || fail "the run was not killed at its probe's first write: $status $err"
[ -n "$(find . -name '.kestrune-probe-*' -empty)" ] || fail "no empty probe file after the kill: no fault to test"
again
check "a kill at the probe's first write"
# Its lock failing (EIO), the probe fails: nothing is written to the probe
# file, which goes.
setup
n="$(probe_call flock)"
[ -n "$n" ] || fail "no lock of the probe in the trace"
setup
run_cmd strace -f -qq -y -o "$work/trace" -e trace=flock,write,fallocate -e inject="flock:error=EIO:when=$n" \
  "$bin" extract big.zip -y --keep-free 0
grep -q 'flock(.*\.kestrune-probe-.*(INJECTED)' "$work/trace" || fail "the fault missed the probe's lock"
! grep -qE '(write|fallocate)\([0-9]+<[^>]*\.kestrune-probe-' "$work/trace" || fail "the probe ran on after its lock failed"
[ -z "$(find . -name '.kestrune-probe-*')" ] || fail "the probe whose lock failed was left"
# Told nothing of the drive, the run on this tight disk plans without
# freeing: it refuses, and nothing changed.
[ "$status" -eq 3 ] && [[ "$out" == *"Insufficient disk space"* ]] ||
  fail "a failed lock of the probe: status $status: $out $err"
cmp -s big.zip "$work/big.zip" || fail "a failed lock of the probe: the archive changed"


# The probe's removal fails once (EIO): it is tried again at the run's end;
# failing then too, the summary names the file. The probe's removal is found
# in a trace, whichever call makes it.
probe_removals() {
  awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^unlink(at)?\(/) {
      c = $i; sub(/\(.*/, "", c); k[c]++; if (index($0, ".kestrune-probe-")) print c, k[c]; break } }' "$1"
}
setup
strace_count unlink,unlinkat extract big.zip -y --keep-free 0
first="$(probe_removals "$work/trace" | head -1)"
[ -n "$first" ] || fail "no removal of the probe in the trace"
call="${first% *}"
n="${first#* }"
setup
strace_fault -o "$work/trace" "$call:error=EIO:when=$n" extract big.zip -y --keep-free 0
[ "$status" -eq 0 ] || fail "a failed removal of the probe: status $status: $out $err"
probe_removals "$work/trace" | grep -q "^$call $n\$" || fail "the fault missed the probe's removal"
check "a removal of the probe that fails once"
[[ "$err" != *"could not be removed"* ]] || fail "a removal that failed once: $err"
retry="$(probe_removals "$work/trace" | sed -n 2p)"
[ "${retry% *}" = "$call" ] || fail "the probe's removal was not tried again: $(probe_removals "$work/trace")"
# Failing at both: the run still succeeds, and says where the file is.
setup
strace_fault "$call:error=EIO:when=$n..${retry#* }+$((${retry#* } - n))" extract big.zip -y --keep-free 0
[ "$status" -eq 0 ] || fail "a removal of the probe that fails twice: status $status: $out $err"
left="$(find "$PWD" -name '.kestrune-probe-*')"
[ -n "$left" ] || fail "the probe file was removed after all: no fault to test"
[[ "$err" == *"warning: $left could not be removed. It is a file of Kestrune's own, written to learn whether the drive gives space back from inside a file; delete it"* ]] ||
  fail "a removal of the probe that fails twice is not named: $err"
setup
run extract big.zip -y --keep-free 0
check "the run after a failed removal of the probe"

# ---- what the clean-up of probe files beside the archive keeps
# Each file of a probe's name beside the archive, then a run: only a probe
# left by a killed run goes. WHAT KEPT|removed NAME MAKE (a command run in the folder).
mkdir "$work/cases"
cd "$work/cases" || exit 1
head -c 4000 /dev/urandom >"$work/small.bin"
(cd "$work" && zip -q0 small.zip small.bin)
python3 - "$work" <<'PY2' || fail "the probe's bytes could not be written"
import sys
x, out = 0x9e3779b97f4a7c15, bytearray()
for _ in range(1048576 + 4096):
    x ^= (x << 13) & (2**64 - 1); x ^= x >> 7; x ^= (x << 17) & (2**64 - 1); out.append(x & 0xff)
open(sys.argv[1] + "/stream", "wb").write(out)
PY2
# Its kind, size, links and, for a file or a link to one, its bytes.
look() { stat -c '%F %s %h' "$1" 2>/dev/null && if [ -f "$1" ]; then sha256sum <"$1"; fi; }
old_probe() { head -c 1048576 "$work/stream" >"$1"; }
punched() { head -c 1048576 /dev/zero >"$1"; tail -c 4096 "$work/stream" >>"$1"; }
while read -r what kept name make; do
  for way in "" --keep-archive; do
    rm -rf ./* ./.kestrune-probe-* && echo mine >mine.txt && cp "$work/small.zip" .
    eval "$make"
    [ -e "$name" ] || [ -L "$name" ] || fail "$what: not made"
    before="$(look "$name")"
    run extract small.zip -y --keep-free 0 $way
    [ "$status" -eq 0 ] || fail "$what $way: status $status: $err"
    if [ "$kept" = kept ]; then
      [ "$(look "$name")" = "$before" ] || fail "$what $way: not kept"
    else
      [ ! -e "$name" ] || fail "$what $way: a stale probe was kept"
    fi
    [ "$(cat mine.txt)" = mine ] || fail "$what $way: mine.txt changed"
  done
done <<'TABLE'
user's-file kept .kestrune-probe-3999999 echo mine >.kestrune-probe-3999999
user's-MiB kept .kestrune-probe-3999999 head -c 1048576 /dev/urandom >.kestrune-probe-3999999
hard-link kept .kestrune-probe-3999999 ln mine.txt .kestrune-probe-3999999
probe-hard-link kept .kestrune-probe-3999999 punched stale && ln stale .kestrune-probe-3999999
other-user's kept .kestrune-probe-3999999 punched .kestrune-probe-3999999 && chown 65534 .kestrune-probe-3999999
one-byte-more kept .kestrune-probe-3999999 punched .kestrune-probe-3999999 && echo >>.kestrune-probe-3999999
fifo kept .kestrune-probe-3999999 mkfifo .kestrune-probe-3999999
link kept .kestrune-probe-3999999 old_probe target && ln -s target .kestrune-probe-3999999
old-punched kept .kestrune-probe-3999999 head -c 1048576 /dev/zero >.kestrune-probe-3999999
old-of-a-live-process kept .kestrune-probe-1 old_probe .kestrune-probe-1
old-probe removed .kestrune-probe-3999999 old_probe .kestrune-probe-3999999
punched-probe removed .kestrune-probe-3999999 punched .kestrune-probe-3999999
probe-of-a-live-process removed .kestrune-probe-1 punched .kestrune-probe-1
empty-probe removed .kestrune-probe-3999999 : >.kestrune-probe-3999999
cut-short-probe removed .kestrune-probe-3999999 head -c 500000 "$work/stream" >.kestrune-probe-3999999
other-user's-empty kept .kestrune-probe-3999999 : >.kestrune-probe-3999999 && chown 65534 .kestrune-probe-3999999
empty-hard-link kept .kestrune-probe-3999999 : >empty && ln empty .kestrune-probe-3999999
TABLE

# The probe of a live run, held inside its probe, while a run in another
# process namespace, which sees no process of that number, extracts beside it.
if have_tools unshare && unshare --pid --fork --mount-proc true 2>/dev/null; then
  cd "$work/disk" || exit 1
  setup
  cp "$work/small.zip" .
  beside() {
    live="$(find . -name '.kestrune-probe-*')"
    [ -n "$live" ] || { fail "the run was not held inside its probe"; return; }
    run_cmd unshare --pid --fork --mount-proc "$bin" extract small.zip -y --keep-free 0
    [ "$status" -eq 0 ] || fail "the run in another namespace: status $status: $err"
    [ -e "$live" ] || fail "the run in another namespace removed the live run's probe"
  }
  hold_at fallocate 1 beside -- extract big.zip -y --keep-free 0
  [ "$held" -eq 1 ] || fail "the run was not held at its probe's punch"
  check "the run whose probe was seen from another namespace"
fi

finish
