#!/usr/bin/env bash
# A 28 MB stored entry on a 42 MB disk, too small for archive and contents
# together, with restart points every 8 MiB: a run killed at its second punch,
# after the journal recorded the restart point and before the archive bytes
# behind it were freed, is resumed by the same command, which frees those
# bytes before it plans the space. Ctrl+C as the part before the first
# restart point is flushed keeps that point, for the entry and for a stream.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace
private_disk 42m
cd "$work/disk" || exit 1
export XDG_STATE_HOME="$work/disk/state"
# The large-entry road from 16 MiB on, a restart point every 8 MiB.
export KESTRUNE_TEST_THRESHOLDS=restart_interval=8388608,progressive=16777216

# 28 blocks of 1 MB, each starting with its number.
make_big() {
  python3 - <<'PY'
import hashlib, zipfile
h = hashlib.sha256()
with zipfile.ZipFile("big.zip", "w", zipfile.ZIP_STORED) as z:
    with z.open("image.raw", "w", force_zip64=True) as f:
        for i in range(28):
            b = (b"block %d " % i).ljust(1000000, b"\0")
            f.write(b)
            h.update(b)
print(h.hexdigest())
PY
}
expected="$(make_big)"

strace_fault -P "$work/disk/big.zip" fallocate:signal=KILL:when=2 extract big.zip -y --keep-free 0
[ "$status" -ne 0 ] || fail "the first run was not killed: $out $err"
grep -q '"written":16777216' big.zip.kestrune 2>/dev/null ||
  fail "the journal does not record the second restart point: $(cat big.zip.kestrune 2>&1)"

"$bin" extract big.zip -y --keep-free 0 >"$work/out" 2>&1 </dev/null
status=$?
[ "$status" -eq 0 ] || fail "the resume: status $status: $(cat "$work/out")"
[ "$(sha256sum big/image.raw 2>/dev/null | cut -c1-64)" = "$expected" ] || fail "the extracted file differs"
[ -z "$(find . -name 'big.zip*')" ] || fail "left behind: $(find . -name 'big.zip*')"

# Ctrl+C as the part before the first restart point is flushed: that part is
# out, so the pause keeps it, its point in the journal, and says so.
rm -rf big
make_big >/dev/null
ctrl_c_at fsync "$work/disk/big/image.raw.kestrune-part" extract big.zip -y --keep-free 0
[ "$status" -eq 130 ] || fail "ctrl+c at the first flush: status $status: $err"
grep -q '"written":8388608' big.zip.kestrune 2>/dev/null ||
  fail "ctrl+c at the first flush: the journal does not record the first restart point: $(cat big.zip.kestrune 2>&1)"
[[ "$out" == *"What was committed before the pause is kept"* ]] || fail "ctrl+c at the first flush: $out"
run extract big.zip -y --keep-free 0
[ "$status" -eq 0 ] || fail "the resume after ctrl+c: status $status: $err"
[ "$(sha256sum big/image.raw 2>/dev/null | cut -c1-64)" = "$expected" ] || fail "after ctrl+c: the extracted file differs"

# The same for a stream: a tar.gz of 28 MB that does not compress.
rm -rf big
mkdir "$work/src" && head -c 28000000 /dev/urandom >"$work/src/image.raw"
expected="$(sha256sum "$work/src/image.raw" | cut -c1-64)"
tar -C "$work/src" -cf - image.raw | gzip -1 >big.tar.gz
ctrl_c_at fsync "$work/disk/big/image.raw.kestrune-part" extract big.tar.gz -y --keep-free 0
[ "$status" -eq 130 ] || fail "ctrl+c at a stream's first flush: status $status: $err"
grep -q '"resume":{' big.tar.gz.kestrune 2>/dev/null ||
  fail "ctrl+c at a stream's first flush: no restart point: $(cat big.tar.gz.kestrune 2>&1)"
run extract big.tar.gz -y --keep-free 0
[ "$status" -eq 0 ] || fail "the stream's resume after ctrl+c: status $status: $err"
[ "$(sha256sum big/image.raw 2>/dev/null | cut -c1-64)" = "$expected" ] || fail "the stream after ctrl+c: the file differs"

finish
