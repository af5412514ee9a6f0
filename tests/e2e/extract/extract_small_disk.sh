#!/usr/bin/env bash
# Each kind of archive that can be cut, in place on a disk of 1.3 times the
# larger of archive and contents, a run committing every 9 MiB of 24 MB (as
# 256 MiB of the benchmark's 461 MB, about): the check says it fits, which a
# plan of a restart gap and a whole interval's margin would not for a stream;
# a run killed at its first and its second cut of the archive is resumed on
# the same disk and completes, and the tree is exact.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace python3 xz zstd bzip2 7zz
[ "$(id -u)" -eq 0 ] || skip "needs root to mount a tmpfs"
in_mount_namespace
export KESTRUNE_TEST_THRESHOLDS=restart_interval=9437184,progressive=1048576,batch_floor=1048576

# Text that compresses well and binaries that compress by about half, as
# the benchmark's corpus, in 24 MB.
mkdir "$work/src"
python3 - "$work/src" <<'PY'
import os, random, sys
r = random.Random(11)
root = sys.argv[1]
words = b"archive extract place journal batch commit space folder volume".split()
for i in range(120):
    d = os.path.join(root, "text", "d%d" % (i // 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "n%02d.txt" % i), "wb") as f:
        f.write(b" ".join(r.choice(words) for _ in range(r.randint(200, 2000))))
os.makedirs(os.path.join(root, "bin"))
for i in range(11):
    with open(os.path.join(root, "bin", "b%d.dat" % i), "wb") as f:
        pattern = r.randbytes(4096)
        for k in range(32):
            f.write(r.randbytes(65536) if k % 2 else pattern * 16)
PY
expected="$(tree_manifest "$work/src")"
contents=$(du -sb --apparent-size "$work/src" | cut -f1)

mkdir "$work/packed"
pack() {
  local kind="$1" out="$work/packed/a.$1"
  case "$kind" in
    zip) (cd "$work/src" && python3 -c 'import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for d, _, fs in sorted(os.walk(".")):
        for f in sorted(fs): z.write(os.path.join(d, f))' "$out") ;;
    tar) tar -cf "$out" -C "$work/src" . ;;
    tar.gz) tar -czf "$out" -C "$work/src" . ;;
    tar.xz) tar -cf - -C "$work/src" . | xz -T2 --block-size=131072 >"$out" ;;
    # A frame every 128 KiB of the tar.
    tar.zst)
      tar -cf "$work/packed/t" -C "$work/src" .
      split -b 131072 "$work/packed/t" "$work/packed/piece."
      for p in "$work/packed/piece."*; do zstd -q -c "$p"; done >"$out"
      rm -f "$work/packed/t" "$work/packed/piece."*
      ;;
    tar.bz2) tar -cf - -C "$work/src" . | bzip2 -1 >"$out" ;;
    7z) (cd "$work/src" && 7zz a -bd -ms=off "$out" . >/dev/null) ;;
    # One solid block, its LZMA2 data in pieces of 256 KiB: restart points.
    solid.7z) (cd "$work/src" && 7zz a -bd -ms=on -mmt=4 -m0=lzma2:d=64k:c=256k "$out" . >/dev/null) ;;
  esac
}
kinds="zip tar tar.gz tar.xz tar.zst tar.bz2 7z solid.7z"
for kind in $kinds; do pack "$kind" || fail "packing $kind"; done

cut_calls=fallocate,ftruncate
for kind in $kinds; do
  archive="$work/packed/a.$kind"
  size=$(stat -c %s "$archive")
  larger=$((size > contents ? size : contents))
  disk="$work/disk.$kind"
  mkdir "$disk"
  mount -t tmpfs -o size=$(((larger * 13 / 10 + 4095) / 4096 * 4096)) tmpfs "$disk" || skip "cannot mount a tmpfs here"
  cd "$disk" || exit 1
  export XDG_STATE_HOME="$disk/state"
  setup() {
    rm -rf out state "a.$kind"* .kestrune-probe-*
    cp "$archive" .
  }
  setup
  run check "a.$kind" -o out --keep-free 0
  [ "$status" -eq 0 ] || fail "$kind: check on 1.3 times the larger: status $status: $out $err"
  # Killed at the archive's first cut and at a later one, then resumed.
  for n in 1 2; do
    setup
    strace_fault -P "$disk/a.$kind" "$cut_calls:signal=KILL:when=$n" extract "a.$kind" -o out -y --keep-free 0
    [ "$status" -eq 137 ] || fail "$kind: no cut $n to kill at: status $status: $err"
    run extract "a.$kind" -o out -y --keep-free 0
    [ "$status" -eq 0 ] || fail "$kind: resumed after cut $n: status $status: $out $err"
    [ "$(tree_manifest out)" = "$expected" ] || fail "$kind: the tree differs after cut $n"
    [ -z "$(find . -name "a.$kind*")" ] || fail "$kind: left behind: $(find . -name "a.$kind*")"
  done
  cd "$work" || exit 1
  umount "$disk"
done

finish
