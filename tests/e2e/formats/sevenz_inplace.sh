#!/usr/bin/env bash
# Cost: 12 seconds, roughly, on the slower of the release and checked builds.
# A solid 7z block of LZMA2 written by four threads (a dictionary reset every
# few MiB) extracted in place on a disk too small for archive and contents
# together, with restart points committed every few MiB: the block is walked
# as a stream that frees the archive as it goes. `check` names the block's
# restart points; a run killed at its second release of archive bytes is
# resumed by the same command to the tree `7zz x` gives.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz strace python3
[ "$(id -u)" -eq 0 ] || skip "needs root to mount a tmpfs"
in_mount_namespace

# Blocks of 1 MiB and more are walked as streams; a restart point is
# committed once 2 MiB were written since the last.
export KESTRUNE_TEST_THRESHOLDS=restart_interval=2097152,progressive=1048576

# Many small text files and one large incompressible file.
mkdir -p "$work/src/small"
python3 - "$work/src" <<'PY'
import os, random, sys
root = sys.argv[1]
for i in range(300):
    with open(os.path.join(root, "small", "f%04d.txt" % i), "w") as f:
        for k in range(40 + i % 50):
            f.write("line %d of small file %d\n" % (k, i))
r = random.Random(11)
with open(os.path.join(root, "zbig.bin"), "wb") as f:
    for _ in range(24):
        f.write(r.randbytes(1 << 20))
PY
(cd "$work/src" && 7zz a -m0=LZMA2 -md=1m -mmt=4 "$work/solid.7z" small zbig.bin >/dev/null) || fail "7zz could not make the archive"
mkdir "$work/ref" && (cd "$work/ref" && 7zz x "$work/solid.7z" >/dev/null) || fail "7zz could not extract the archive"

# Names, kinds, sizes and digests, one line each.
describe() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r p; do
    if [ -d "$p" ]; then echo "D $p"; else echo "F $p $(sha256sum <"$p" | cut -c1-64)"; fi
  done)
}
want="$(describe "$work/ref")"

# Archive (about 25 MB) and contents (25 MB) do not fit in 40 MB together.
mkdir "$work/disk"
mount -t tmpfs -o size=40m tmpfs "$work/disk" || skip "cannot mount a tmpfs here"
export XDG_STATE_HOME="$work/disk/state"
cd "$work/disk" || exit 1

cp "$work/solid.7z" one.7z
run check one.7z
grep -qE 'one solid block holds .* and has [0-9]+ restart points, at most .* of output apart' <<<"$out" ||
  fail "check does not name the block's restart points: $out"
grep -q 'An LZMA2 block with restart points is extracted as a stream when it does not fit whole' <<<"$out" ||
  fail "check does not say the block may be walked as a stream: $out"
# To another drive the block is extracted whole, and check says so.
run check one.7z -o "$work/elsewhere"
grep -q 'Here it is extracted whole and released only after it is fully extracted: the destination is on another drive' <<<"$out" ||
  fail "check to another drive does not say the block is extracted whole: $out"
grep -q 'extracted as a stream' <<<"$out" && fail "check to another drive says the block is walked as a stream: $out"
# A block under the size of the stream road says nothing of restart points.
KESTRUNE_TEST_THRESHOLDS=restart_interval=2097152,progressive=67108864 run check one.7z
grep -q 'restart point' <<<"$out" && fail "check names restart points of a block extracted whole: $out"

run extract one.7z -y --keep-free 0
[ "$status" -eq 0 ] || fail "in place: status $status: $out $err"
[ "$(describe one)" = "$want" ] || fail "in place: the tree differs from 7zz's"
[ ! -e one.7z ] || fail "in place: the archive is still there"
rm -rf one

cp "$work/solid.7z" two.7z
strace_fault -P "$work/disk/two.7z" fallocate:signal=KILL:when=2 extract two.7z -y --keep-free 0
[ "$status" -ne 0 ] || fail "the first run was not killed: $out $err"
grep -q '"kind":"7z"' two.7z.kestrune 2>/dev/null ||
  fail "the journal records no point inside the block: $(cat two.7z.kestrune 2>&1)"
run extract two.7z -y --keep-free 0
[ "$status" -eq 0 ] || fail "the resume: status $status: $out $err"
[ "$(describe two)" = "$want" ] || fail "resumed: the tree differs from 7zz's"
[ -z "$(find . -maxdepth 1 -name 'two.7z*')" ] || fail "left behind: $(find . -maxdepth 1 -name 'two.7z*')"

finish
