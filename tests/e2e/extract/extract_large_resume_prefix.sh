#!/usr/bin/env bash
# An entry on the large-entry road, resumed after a kill:
# - one byte of what its working file holds changed, its size kept: the
#   resume refuses before the pending cut, with the archive byte-identical,
#   and completes once the byte is put back;
# - under --skip-damaged, killed once its working file was set aside as
#   .damaged and before the journal said so: the same command goes on from
#   the .damaged file;
# - Ctrl+C during the save of its first restart point: the message says the
#   stop waits for that commit.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace python3 unzip
private_disk 8m
# The large-entry road from 1 MiB on, a restart point every 1 MiB.
export KESTRUNE_TEST_THRESHOLDS=restart_interval=1048576,progressive=1048576
export XDG_STATE_HOME="$work/disk/state"

python3 - "$work" <<'PY' || fail "the archives could not be written"
import random, sys, zipfile
r = random.Random(5)
with zipfile.ZipFile(sys.argv[1] + "/big.zip", "w", zipfile.ZIP_STORED) as z:
    z.writestr("image.raw", r.randbytes(6000000))
# Compressible text, deflated; 200 bytes of its data overwritten past the
# first restart points, so that only the CRC at its end tells.
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(4000)]
data = b" ".join(r.choice(words) + (b"%d" % r.randint(0, 99999) if r.random() < .5 else b"") for _ in range(700000))
with zipfile.ZipFile(sys.argv[1] + "/d.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("small.txt", b"small\n")
    z.writestr("big.bin", data[:6000000])
z = zipfile.ZipFile(sys.argv[1] + "/d.zip")
at = z.getinfo("big.bin").header_offset + 30 + len("big.bin") + 2500000
z.close()
d = bytearray(open(sys.argv[1] + "/d.zip", "rb").read())
d[at:at + 200] = b"\xff" * 200
open(sys.argv[1] + "/d.zip", "wb").write(d)
PY
expected="$(unzip -p "$work/big.zip" image.raw | sha256sum)"
cd "$work/disk" || exit 1

# Inverts the byte at an offset, in place; twice puts it back.
flip_byte() {
  python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 0xff]))' "$1" "$2"
}

# ---- a changed byte in the working file
rm -rf big big.zip* state && cp "$work/big.zip" .
strace_fault -P "$work/disk/big.zip" fallocate:signal=KILL:when=1 extract big.zip -y --keep-free 0
[ "$status" -eq 137 ] && grep -q '"written":[1-9]' big.zip.kestrune && [ -f big/image.raw.kestrune-part ] ||
  fail "not stopped inside image.raw at its first punch: $status $err"
cp big.zip "$work/before.zip"
flip_byte big/image.raw.kestrune-part 1000
run extract big.zip -y --keep-free 0
[ "$status" -ne 0 ] || fail "resumed with a changed byte in the working file"
[[ "$err" == *"'image.raw'"*" bytes of it extracted so far are not as this extraction left them"*"Put the file back as it was at $work/disk/big/image.raw.kestrune-part, then run the same command again"* ]] ||
  fail "with a changed byte: $err"
cmp -s "$work/before.zip" big.zip || fail "the refused resume changed the archive"
flip_byte big/image.raw.kestrune-part 1000
run extract big.zip -y --keep-free 0
[ "$status" -eq 0 ] && [ "$(sha256sum <big/image.raw 2>/dev/null)" = "$expected" ] ||
  fail "the byte put back: status $status: $err"
rm -rf big big.zip* state

# ---- Ctrl+C while a restart point is saved: held at the journal's second
# rename into place (the first is the run's own start).
cp "$work/big.zip" .
strace_count rename extract big.zip -y --keep-free 0
first="$(nth_call rename 'big.zip.kestrune"')"
[ "$status" -eq 0 ] && [ -n "$first" ] || fail "the traced run: status $status: $err"
rm -rf big big.zip* state && cp "$work/big.zip" .
ctrl_c_delay=3000000 ctrl_c_nth rename $((first + 1)) "" extract big.zip -y --keep-free 0
[[ "$err" == *"Pausing after the current batch. Partly written files are redone on resume."* ]] &&
  [[ "$err" != *"Pausing now"* ]] || fail "Ctrl+C while a restart point is saved: status $status: $out $err"
grep -q '"written":[1-9]' big.zip.kestrune || fail "Ctrl+C while a restart point is saved: the point was not kept"
run extract big.zip -y --keep-free 0
[ "$status" -eq 0 ] && [ "$(sha256sum <big/image.raw 2>/dev/null)" = "$expected" ] ||
  fail "after Ctrl+C while a restart point is saved: status $status: $err"
rm -rf big big.zip* state

# ---- a kill once the damaged entry's working file is set aside
damaged_setup() { rm -rf -- "$work/disk"/* && cp "$work/d.zip" .; }
# The set-aside is the first renameat2; the journal's save after it, the next
# rename (strace pads short process ids with spaces).
damaged_setup
strace_fault -o "$work/renames" rename,renameat2:signal=KILL:when=1000 extract d.zip -y --keep-free 0 --skip-damaged
[ "$status" -eq 6 ] || fail "--skip-damaged: status $status: $err"
saves="$(sed -n '/big.bin.damaged/q;/^[0-9]* *rename(/p' "$work/renames" | wc -l)"
[ "$saves" -ge 4 ] && grep -q 'renameat2(.*big.bin.damaged' "$work/renames" ||
  fail "no restart point saved before the set-aside: $(cat "$work/renames")"
for point in renameat2:1 rename:$((saves + 1)); do
  damaged_setup
  strace_fault "${point%:*}:signal=KILL:when=${point#*:}" extract d.zip -y --keep-free 0 --skip-damaged
  [ "$status" -eq 137 ] && grep -q '"written":[1-9]' d.zip.kestrune || fail "$point: not stopped inside big.bin: $status $err"
  [ "$point" = renameat2:1 ] || [ -f d/big.bin.damaged ] || fail "$point: not stopped after the set-aside"
  run extract d.zip -y --keep-free 0 --skip-damaged
  [ "$status" -eq 6 ] && [[ "$out$err" == *"big.bin: "*" bytes saved as big.bin.damaged"* ]] ||
    fail "$point: the run after it: status $status: $out $err"
  [ -f d/big.bin.damaged ] && [ "$(cat d/small.txt 2>/dev/null)" = small ] &&
    [ -z "$(find . -name 'd.zip*' -o -name '*.kestrune-part')" ] || fail "$point: what is left: $(find . -type f)"
done

finish
