#!/usr/bin/env bash
# What an extraction says at its end about entries it did not extract as
# stored: tar folders passed over because their path leaves the destination
# (named, with why, ten at most; from a file and from standard input, plain
# or compressed), names marked as UTF-8 that were not (named
# as extracted), and a stop at a damaged entry or a full disk before anything
# was committed, which must not claim that progress is saved.
set -uo pipefail
source "$(dirname "$0")/../common.bash"

python3 - <<'PY' || exit 1
import io, os, struct, tarfile, zipfile

def folder(t, name):
    ti = tarfile.TarInfo(name)
    ti.type = tarfile.DIRTYPE
    ti.mode = 0o755
    t.addfile(ti)

def file(t, name, data):
    ti = tarfile.TarInfo(name)
    ti.size = len(data)
    t.addfile(ti, io.BytesIO(data))

# One folder that leaves, beside "./" (the destination itself) and a file.
with tarfile.open("leaves.tar", "w", format=tarfile.USTAR_FORMAT) as t:
    folder(t, "./")
    folder(t, "../../../x/")
    file(t, "kept.txt", b"kept\n")
# Twelve that leave: ten are named, then the count of the rest.
with tarfile.open("many.tar", "w", format=tarfile.USTAR_FORMAT) as t:
    for i in range(12):
        folder(t, f"../up{i:02d}/")
    file(t, "kept.txt", b"kept\n")

# A name flagged UTF-8 (bit 11) that holds the bytes FF FE.
with zipfile.ZipFile("names.zip", "w") as z:
    z.writestr("ok.txt", b"fine\n")
    z.writestr("badXX.txt", b"bad name\n")
d = bytearray(open("names.zip", "rb").read()).replace(b"badXX.txt", b"bad\xff\xfe.txt")
for sig, flags, name_len, name_at in ((b"PK\x03\x04", 6, 26, 30), (b"PK\x01\x02", 8, 28, 46)):
    i = d.find(sig)
    while i >= 0:
        n = struct.unpack_from("<H", d, i + name_len)[0]
        if d[i + name_at:i + name_at + n] == b"bad\xff\xfe.txt":
            struct.pack_into("<H", d, i + flags, struct.unpack_from("<H", d, i + flags)[0] | 0x800)
        i = d.find(sig, i + 4)
open("names.zip", "wb").write(d)

# One deflated entry whose data is damaged.
with zipfile.ZipFile("damaged.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("one.txt", b"hello world " * 1000)
d = bytearray(open("damaged.zip", "rb").read())
i = d.find(b"one.txt") + len("one.txt") + 20
for k in range(i, i + 10):
    d[k] ^= 0xFF
open("damaged.zip", "wb").write(d)
# The same damaged entry first, then a good one the run commits before it.
with zipfile.ZipFile("later.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("one.txt", b"hello world " * 1000)
    z.writestr("two.txt", b"second entry\n" * 50)
d = bytearray(open("later.zip", "rb").read())
i = d.find(b"one.txt") + len("one.txt") + 20
for k in range(i, i + 10):
    d[k] ^= 0xFF
open("later.zip", "wb").write(d)

with zipfile.ZipFile("full.zip", "w") as z:
    for i in range(3):
        z.writestr(f"f{i}.bin", os.urandom(100000))
PY

# ---- tar folders that leave the destination
cp leaves.tar a.tar
run extract a.tar --yes
[ "$status" -eq 0 ] || fail "leaves: status $status: $err"
grep -qx "Extraction complete: 1 entry in $work/a. The archive was removed." <<<"$out" || fail "leaves: verdict: $out"
expected="Passed over 1 entry:
  ../../../x/: a folder whose path leaves the destination folder"
[ "$err" = "$expected" ] || fail "leaves: standard error: $err"
[ "$(cat a/kept.txt)" = kept ] || fail "leaves: kept.txt"
[ -z "$(ls -d a.tar* 2>/dev/null)" ] || fail "leaves: left beside: $(ls -d a.tar*)"
if [ -e "$work/a/../../../x" ]; then fail "leaves: a folder was made outside"; fi

# The same from standard input.
mkdir piped
(cd piped && "$bin" extract - <../leaves.tar >"$work/out" 2>"$work/err")
status=$?
[ "$status" -eq 0 ] || fail "leaves, piped: status $status: $(cat "$work/err")"
[ "$(cat "$work/err")" = "$expected" ] || fail "leaves, piped: standard error: $(cat "$work/err")"
[ "$(cat piped/kept.txt)" = kept ] || fail "leaves, piped: kept.txt"

cp many.tar b.tar
run extract b.tar --yes
[ "$status" -eq 0 ] || fail "many: status $status: $err"
[ "$(head -1 <<<"$err")" = "Passed over 12 entries:" ] || fail "many: heading: $err"
[ "$(sed -n 2p <<<"$err")" = "  ../up00/: a folder whose path leaves the destination folder" ] || fail "many: first: $err"
[ "$(sed -n 11p <<<"$err")" = "  ../up09/: a folder whose path leaves the destination folder" ] || fail "many: tenth: $err"
[ "$(sed -n 12p <<<"$err")" = "  and 2 more" ] || fail "many: the rest: $err"
[ "$(wc -l <<<"$err")" -eq 12 ] || fail "many: lines: $err"

# The compressed tars name them as the plain tar does: in place, with the
# archive kept, and from standard input.
# A zstd stream of one frame cannot be freed as it goes: it is kept.
for z in "gz gzip in-place" "xz xz in-place" "zst zstd keep" "bz2 bzip2 in-place"; do
  read -r ext tool first <<<"$z"
  have_tools "$tool" || continue
  # xz in blocks of 2 KiB, so that it is freed as it goes.
  if [ "$ext" = xz ]; then xz --block-size=2048 -c leaves.tar >leaves.tar.xz; else "$tool" -c leaves.tar >"leaves.tar.$ext"; fi
  hows=(keep piped)
  [ "$first" = in-place ] && hows+=(in-place)
  for how in "${hows[@]}"; do
    rm -rf c c.tar.* piped-c && mkdir piped-c
    if [ "$how" = piped ]; then
      (cd piped-c && "$bin" extract - <"../leaves.tar.$ext" >"$work/out" 2>"$work/err")
      status=$? err="$(cat "$work/err")"
      [ "$(cat piped-c/kept.txt 2>/dev/null)" = kept ] || fail "leaves.tar.$ext, $how: kept.txt"
    else
      cp "leaves.tar.$ext" "c.tar.$ext"
      if [ "$how" = keep ]; then run extract "c.tar.$ext" --yes --keep-archive; else run extract "c.tar.$ext" --yes; fi
      [ "$(cat c/kept.txt 2>/dev/null)" = kept ] || fail "leaves.tar.$ext, $how: kept.txt"
    fi
    [ "$status" -eq 0 ] || fail "leaves.tar.$ext, $how: status $status: $err"
    [ "$err" = "$expected" ] || fail "leaves.tar.$ext, $how: standard error: $err"
  done
done
gzip -c many.tar >m.tar.gz
run extract m.tar.gz --yes
[ "$status" -eq 0 ] || fail "many.tar.gz: status $status: $err"
[ "$(head -1 <<<"$err")" = "Passed over 12 entries:" ] || fail "many.tar.gz: heading: $err"
[ "$(sed -n 12p <<<"$err")" = "  and 2 more" ] || fail "many.tar.gz: the rest: $err"
[ "$(wc -l <<<"$err")" -eq 12 ] || fail "many.tar.gz: lines: $err"

# ---- a name flagged UTF-8 that is not
cp names.zip c.zip
run extract c.zip --yes
[ "$status" -eq 0 ] || fail "names: status $status: $err"
fffd=$'\xef\xbf\xbd'
expected="1 name marked as UTF-8 was not valid UTF-8, so its entry was extracted with U+FFFD in place of its invalid bytes:"
expected+=$'\n'"  bad$fffd$fffd.txt"
[ "$(grep -A2 '^Extraction complete: 2 entries' <<<"$out" | tail -2)" = "$expected" ] || fail "names: note: $out"
[ "$(cat "c/bad$fffd$fffd.txt")" = "bad name" ] || fail "names: the file"
[ -z "$(ls -d c.zip* 2>/dev/null)" ] || fail "names: left beside: $(ls -d c.zip*)"
run extract names.zip --yes --quiet --keep-archive
[ -z "$out" ] || fail "names: --quiet printed: $out"

# ---- a damaged entry before anything was committed
cp damaged.zip d.zip
run extract d.zip --yes
[ "$status" -eq 1 ] || fail "damaged: status $status: $err"
[ "$(sed -n 2p <<<"$err")" = "The data of this entry did not decode. Nothing was committed before it, so the archive is as it was. Run the same command again: if it stops at this entry again, the entry is damaged in the archive, and these are the ways on." ] ||
  fail "damaged: what is saved: $err"
grep -q "^  To go on without it, run the command again with --skip-damaged" <<<"$err" || fail "damaged: the advice went: $err"
grep -q "Progress is saved" <<<"$err" && fail "damaged: claims progress: $err"
cmp -s d.zip damaged.zip || fail "damaged: the archive changed"
[ -f d.zip.kestrune ] || fail "damaged: no journal beside the archive"
[ -z "$(find d -type f)" ] || fail "damaged: files extracted: $(find d -type f)"

# After a commit the progress is there to say.
cp later.zip e.zip
KESTRUNE_TEST_THRESHOLDS=batch_units=1 run extract e.zip --yes
[ "$status" -eq 1 ] || fail "later: status $status: $err"
[ "$(sed -n 2p <<<"$err" | cut -c1-57)" = "The data of this entry did not decode. Progress is saved." ] || fail "later: what is saved: $err"
[ -f e/two.txt ] || fail "later: two.txt was not extracted"

# ---- a full disk under --wait-for-space says what is saved once
if have_tools strace; then
  cp full.zip f.zip
  run_cmd strace -f -qq -o /dev/null -e trace=write -e inject=write:error=ENOSPC:when=1+ \
    -P "$work/f/f2.bin.kestrune-part" "$bin" extract f.zip --yes --wait-for-space=1
  [ "$status" -eq 1 ] || fail "full: status $status: $err"
  # Nothing was committed before the disk filled up: nothing claims progress.
  grep -q "^Nothing was committed before it, so the archive is as it was. Free up space and run the same command again:" <<<"$err" ||
    fail "full: the disk's line: $err"
  grep -qx "Gave up waiting for space. Nothing was committed before it, so the archive is as it was: the same command starts again." <<<"$err" ||
    fail "full: the give-up line: $err"
  grep -q "Progress is saved" <<<"$err" && fail "full: claims progress: $err"
  grep -q "Run the same command to resume.$" <<<"$err" && fail "full: said twice: $err"
  grep -q "^Nothing was committed before the stop" <<<"$err" && fail "full: said twice: $err"
  grep -q "^Waiting for " <<<"$err" || fail "full: did not wait: $err"
  cmp -s f.zip full.zip || fail "full: the archive changed"
fi

finish
