#!/usr/bin/env bash
# Cost: 60 seconds, roughly, on the slower of the release and checked builds.
# A compressed tar extracted in place on the stream road (gzip; xz in blocks
# and zstd in frames that start on 512-byte boundaries, one of them exactly at
# the header of sub/t2.txt), a restart point every 128 KiB:
# - the flush of the archive's folder after each save fails (EIO, ENOSPC, or
#   its open with EMFILE): a journal renamed into place keeps the working file
#   it continues, and the same command completes the tree (or refuses with
#   the archive as a peer reads it whole);
# - a working file deleted between runs, or one byte of what it holds
#   changed: the resume refuses before a single archive byte is released;
# - a stop at each step after the file at a restart point on its header was
#   moved into place: the same command takes that file for its own;
# - Ctrl+C while a restart point is saved: the message says the stop waits
#   for that commit.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace xz zstd python3
private_disk 64m
cd "$work/disk" || exit 1
export XDG_STATE_HOME="$work/disk/state"
export KESTRUNE_TEST_THRESHOLDS=restart_interval=131072

mkdir -p src/sub a
python3 - <<'PY'
import random
r = random.Random(11)
open("src/a.txt", "wb").write(r.randbytes(20000))
open("src/sub/e.bin", "wb").write(r.randbytes(400000))
open("src/sub/t2.txt", "w").write("".join("line %d of t2\n" % i for i in range(15000)))
PY
tar --no-recursion -C src -cf t.tar a.txt sub sub/e.bin sub/t2.txt
expected="$(tree_manifest src)"
# Blocks and frames end at 128 KiB and 256 KiB (inside sub/e.bin) and at the
# header of sub/t2.txt.
header="$(python3 -c 'import tarfile; print(tarfile.open("t.tar").getmember("sub/t2.txt").offset)')"
[ $((header % 512)) -eq 0 ] && [ "$header" -gt 327680 ] || fail "sub/t2.txt's header at $header"
size="$(stat -c %s t.tar)"
cuts=(0 131072 262144 "$header" "$size")
gzip -9 -c t.tar >t.tar.gz
xz --block-list=131072,131072,$((header - 262144)),$((size - header)) -c t.tar >t.tar.xz
: >t.tar.zst
for i in 0 1 2 3; do
  tail -c +$((cuts[i] + 1)) t.tar | head -c $((cuts[i + 1] - cuts[i])) | zstd -q -c >>t.tar.zst
done
[ "$(xz -dc t.tar.xz | sha256sum)" = "$(sha256sum <t.tar)" ] || fail "the xz fixture"
[ "$(zstd -dc t.tar.zst | sha256sum)" = "$(sha256sum <t.tar)" ] || fail "the zstd fixture"

archive="" fmt=""
# Inverts the byte at an offset, in place; twice puts it back.
flip_byte() {
  python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 0xff]))' "$1" "$2"
}
setup() {
  rm -rf a && mkdir a
  cp "t.tar.$fmt" "a/x.tar.$fmt"
  archive="$work/disk/a/x.tar.$fmt"
}
args() { printf '%s\n' extract "$work/disk/a/x.tar.$fmt" -o "$work/disk/a/out" -y --keep-free 0; }

# After the faulted run: a journal whose restart point stands inside a file
# has that file's first bytes at its working name (or its final name).
kept_prefix() {
  [ -f "$archive.kestrune" ] || return 0
  python3 - "$archive.kestrune" "$work/disk/a/out" <<'PY'
import json, os, sys
j = json.load(open(sys.argv[1]))
r = j.get("resume") or {}
at = ((r.get("stream") or {}).get("at")) or {}
if not isinstance(at, dict) or "file" not in at or not r.get("written"):
    sys.exit(0)
path = os.path.join(sys.argv[2], at["file"]["path"])
for p in (path + ".kestrune-part", path):
    if os.path.isfile(p) and os.path.getsize(p) >= r["written"]:
        sys.exit(0)
print("the journal continues %s at %d bytes, and neither it nor its working file holds them" % (path, r["written"]))
sys.exit(1)
PY
}
after_fault() {
  local why
  why="$(kept_prefix)" || fail "$fmt: $why: $err"
  mapfile -t cmd < <(args)
  run "${cmd[@]}"
}
# The tree is whole (a stop after the archive went leaves nothing to run
# again), or the run refused with the archive as a peer reads it whole.
whole_or_refused() {
  if [ "$(tree_manifest a/out)" = "$expected" ] && [ -z "$(find a -name 'x.tar*')" ]; then
    return
  elif [ "$status" -eq 0 ]; then
    fail "$fmt, $1: the tree differs, or left behind: $(find a -name 'x.tar*')"
  else
    cmp -s "t.tar.$fmt" "$archive" || fail "$fmt, $1: status $status, the archive changed: $err"
  fi
}

for fmt in gz xz zst; do
  mapfile -t cmd < <(args)
  for errno in EIO ENOSPC; do
    each_kill_point -e "$errno" -P "$work/disk/a" -a after_fault setup whole_or_refused fsync -- "${cmd[@]}"
    [ "$killed" -ge 3 ] || fail "$fmt: only $killed flushes of the archive's folder failed with $errno"
  done
  each_kill_point -e EMFILE -P "$work/disk/a" -a after_fault setup whole_or_refused openat -- "${cmd[@]}"

  # The run killed as it first releases archive bytes, the journal continuing
  # sub/e.bin; its working file deleted: nothing more is released.
  setup
  strace_fault -P "$archive" fallocate:signal=KILL:when=1 "${cmd[@]}"
  [ "$status" -eq 137 ] || fail "$fmt: the run was not killed at its first punch: $status $err"
  grep -q '"file":{"path":"sub/e.bin"' "$archive.kestrune" ||
    fail "$fmt: the journal does not continue sub/e.bin: $(cat "$archive.kestrune")"
  rm a/out/sub/e.bin.kestrune-part
  run "${cmd[@]}"
  [ "$status" -ne 0 ] || fail "$fmt: resumed without the working file"
  [[ "$err" == *"$work/disk/a/out/sub/e.bin.kestrune-part is missing, and the journal records the first "*" bytes of 'sub/e.bin' as extracted into it, so the extraction cannot go on from where it stopped. Put the file back as it was, then run the same command again. The archive will not be modified"* ]] ||
    fail "$fmt: without the working file: $err"
  cmp -s "t.tar.$fmt" "$archive" || fail "$fmt: the refused resume released archive bytes"

  # The same stop; one byte of the working file's first bytes changed, its
  # size kept: refused as it stands, completed once the byte is put back.
  setup
  strace_fault -P "$archive" fallocate:signal=KILL:when=1 "${cmd[@]}"
  [ "$status" -eq 137 ] && grep -q '"file":{"path":"sub/e.bin"' "$archive.kestrune" ||
    fail "$fmt: not stopped inside sub/e.bin at its first punch: $status $err"
  cp "$archive" a/before
  part=a/out/sub/e.bin.kestrune-part
  flip_byte "$part" 1000
  run "${cmd[@]}"
  [ "$status" -ne 0 ] || fail "$fmt: resumed with a changed byte in the working file"
  [[ "$err" == *"'sub/e.bin'"*" bytes of it extracted so far are not as this extraction left them"*"Put the file back as it was at $work/disk/a/out/sub/e.bin.kestrune-part, then run the same command again"* ]] ||
    fail "$fmt: with a changed byte: $err"
  cmp -s a/before "$archive" || fail "$fmt: the refused resume changed the archive"
  flip_byte "$part" 1000
  run "${cmd[@]}"
  [ "$status" -eq 0 ] && [ "$(tree_manifest a/out)" = "$expected" ] || fail "$fmt: byte put back: $status $err"
done

# A stop after sub/t2.txt, at a restart point on its header, was begun or
# moved into place: its working file or the file itself is the run's own.
for fmt in xz zst; do
  mapfile -t cmd < <(args)
  each_kill_point setup whole_or_refused renameat2 rename fsync -- "${cmd[@]}"
  [ "$killed" -ge 3 ] || fail "$fmt: only $killed kill points after the header"
done

# Ctrl+C held at the journal's second rename into place (the first is the
# run's own start), a restart point's save.
fmt=xz
mapfile -t cmd < <(args)
setup
strace_count rename "${cmd[@]}"
first="$(nth_call rename 'x.tar.xz.kestrune"')"
[ "$status" -eq 0 ] && [ -n "$first" ] || fail "Ctrl+C: the traced run: status $status: $err"
setup
ctrl_c_delay=3000000 ctrl_c_nth rename $((first + 1)) "" "${cmd[@]}"
[[ "$err" == *"Pausing after the current batch. Partly written files are redone on resume."* ]] &&
  [[ "$err" != *"Pausing now"* ]] || fail "Ctrl+C while a restart point is saved: status $status: $out $err"
run "${cmd[@]}"
[ "$status" -eq 0 ] && [ "$(tree_manifest a/out)" = "$expected" ] || fail "after Ctrl+C: status $status: $err"

finish
