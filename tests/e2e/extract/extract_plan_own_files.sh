#!/usr/bin/env bash
# Cost: 35 seconds, roughly, on the slower of the release and checked builds.
# The space plan counts what the run itself writes beside the archive at its
# peak, a journal's save: the tail and the folders file, and the journal
# with the temporary copy its save writes, in whole blocks. A ZIP of 1,210
# folders in three levels and a few files, whose saved index and folders
# file are large beside its contents, on an ext4 image filled until the
# check leaves what it says the run requires and less than two blocks
# more: the run completes, in place and kept, and so does a run stopped on
# the way and resumed once the disk is fitted to what the resume's check
# requires. A run stopped for room at a save asks what the resume asks.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace mkfs.ext4 unshare zip fallocate
[ "$(id -u)" -eq 0 ] || skip "needs root for loop mounts"
in_mount_namespace
mount --make-rprivate / || skip "no private mounts"
at_exit 'umount -q "$work/disk" 2>/dev/null'

export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536

# Ten folders of ten of eleven, a file in each of the first ten.
python3 - "$work/src" <<'PY'
import os, random, sys
r = random.Random(5)
root = sys.argv[1]
for a in range(10):
    for b in range(10):
        for c in range(11):
            os.makedirs(os.path.join(root, "Фото %d" % a, "写真 %d" % b, "Données %d" % c), exist_ok=True)
    with open(os.path.join(root, "Фото %d" % a, "файл.bin"), "wb") as f:
        f.write(r.randbytes(5000))
PY
expected="$(tree_manifest "$work/src" modes)"
(cd "$work/src" && zip -qry "$work/master.zip" .)

truncate -s 48M "$work/disk.img" && mkfs.ext4 -q -F -m 0 -b 4096 "$work/disk.img" || skip "mkfs.ext4 failed"
mkdir "$work/disk"
mount -o loop "$work/disk.img" "$work/disk" || skip "no loop mount here"
archive="$work/disk/Архив 📦.zip"
dest="$work/disk/Выход"

# What the check says is free beyond what the run requires, in bytes.
spare() {
  run check "$archive" -o "$dest" --keep-free 0 --json $1
  python3 -c 'import json,sys; p=json.load(sys.stdin)["archives"][0]["space_plan"]
print(p["available_bytes"] - p["needed_bytes"])' <<<"$out"
}
# fit KEEP: a file beside the archive that leaves free what the check says
# the run requires and less than two blocks more (the filler's own extent
# blocks are known once it is written).
fit() {
  local left size tries
  size=$(stat -c %s "$work/disk/filler" 2>/dev/null || echo 0)
  for tries in 1 2 3 4 5 6; do
    left="$(spare "$1")" || { fail "check $1: status $status: $err"; return 1; }
    [ "$left" -ge 0 ] && [ "$left" -lt 8192 ] && return 0
    if [ "$left" -lt 0 ]; then size=$(( size - (4095 - left) / 4096 * 4096 ))
    else size=$(( size + left / 4096 * 4096 - 4096 )); fi
    [ "$size" -ge 0 ] || { fail "the check requires more than the disk holds: $left"; return 1; }
    rm -f "$work/disk/filler"
    fallocate -l "$size" "$work/disk/filler" || { fail "cannot fill the disk"; return 1; }
    sync -f "$work/disk"
  done
  fail "the disk could not be filled to what the check requires: $left left"
  return 1
}
# fill KEEP: the archive as it was made, on a disk fitted to it.
fill() {
  rm -rf "$dest" "$work/disk/filler" "$archive"*
  cp "$work/master.zip" "$archive"
  sync -f "$work/disk"
  fit "$1"
}

for way in "" --keep-archive; do
  fill "$way" || continue
  run x "$archive" -o "$dest" -y --keep-free 0 $way
  [ "$status" -eq 0 ] || fail "${way:-in place}: status $status: $err"
  [ "$(tree_manifest "$dest" modes)" = "$expected" ] || fail "${way:-in place}: the tree differs"
done

# Stopped at its 40th save of the journal, resumed on a disk fitted to
# what the resume's check requires.
fill "" && {
  strace_fault -P "$archive.kestrune.tmp" rename:signal=KILL:when=40 x "$archive" -o "$dest" -y --keep-free 0
  [ "$status" -eq 137 ] || fail "the run was not stopped: $status $err"
  fit ""
  run x "$archive" -o "$dest" -y --keep-free 0
  [ "$status" -eq 0 ] || fail "the resume: status $status: $out $err"
  [ "$(tree_manifest "$dest" modes)" = "$expected" ] || fail "the resume: the tree differs"
}

# Every block left, taken.
fill_up() {
  dd if=/dev/zero of="$work/disk/more filler" bs=4096 2>/dev/null
  sync -f "$work/disk"
}
# Stopped for room at a journal's save: held at its 30th save while the disk
# fills to its last block, then let go. The stop asks what the resume's check
# asks, and once exactly that much is freed the resume completes.
fill "" && {
  hold_at openat 30 fill_up "$archive.kestrune.tmp" -- x "$archive" -o "$dest" -y --keep-free 0
  [ "$held" -eq 1 ] || fail "the run made fewer than 30 saves"
  asked="$(sed -n 's/^At least \(.*\) more is required.*/\1/p' <<<"$err")"
  [ -n "$asked" ] || fail "the run did not stop for room at a save: $status $err"
  run check "$archive" -o "$dest" --keep-free 0 --json
  short="$(python3 -c 'import json,sys; p=json.load(sys.stdin)["archives"][0]["space_plan"]
print(max(0, p["needed_bytes"] - p["available_bytes"]))' <<<"$out")"
  run check "$archive" -o "$dest" --keep-free 0
  [[ "$out$err" == *"$asked more is required"* ]] || fail "the stop asked $asked, the resume's check: $out $err"
  # That much freed, in whole blocks, from the fillers.
  free=$(( (short + 4095) / 4096 * 4096 ))
  for f in "$work/disk/more filler" "$work/disk/filler"; do
    size=$(stat -c %s "$f")
    cut=$(( free < size ? free : size ))
    truncate -s $(( size - cut )) "$f"
    free=$(( free - cut ))
  done
  sync -f "$work/disk"
  run x "$archive" -o "$dest" -y --keep-free 0
  [ "$status" -eq 0 ] || fail "the resume after freeing what the stop asked: status $status: $out $err"
  [ "$(tree_manifest "$dest" modes)" = "$expected" ] || fail "the resume after the stop for room: the tree differs"
}

finish
