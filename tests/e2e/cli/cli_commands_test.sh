#!/usr/bin/env bash
# kestrune test: a damaged entry, entries in a method or an encryption this
# build does not decode (also as list and extract --verify-first see them),
# .sfv files of a split tar, a sums file beside the archive, an xz block padded
# with junk, a folder, several
# archives, and an interrupt (test installs no Ctrl+C handler).
set -uo pipefail
source "$(dirname "$0")/../common.bash"

# Flips one byte at an offset of a file.
flip() { python3 -c "import sys; p, o = sys.argv[1], int(sys.argv[2]); b = bytearray(open(p, 'rb').read()); b[o] ^= 0x55; open(p, 'wb').write(b)" "$@"; }

mkdir -p d
head -c 20000 /dev/urandom >d/data.bin
printf 'hello\n' >d/a.txt
zip -q -r -0 t.zip d || { echo "zip failed"; exit 1; }

run test t.zip
[ "$status" -eq 0 ] || fail "test: status $status ($err)"
[ "$out" = "Test passed: 3 entries verified." ] || fail "test: '$out'"
[ -z "$err" ] || fail "test: standard error is not empty: $err"

# A flipped data byte inside the stored file: status 4, the entry named.
cp t.zip bad.zip
offset="$(python3 -c "import zipfile; i = zipfile.ZipFile('bad.zip').getinfo('d/data.bin'); print(i.header_offset + 30 + len(i.filename) + len(i.extra) + 5000)")"
flip bad.zip "$offset"
run test bad.zip
[ "$status" -eq 4 ] || fail "flipped byte: status $status"
[[ "$err" == "error: the archive is damaged; no files were extracted: 1 damaged:"*"d/data.bin"* ]] ||
  fail "flipped byte: '$err'"
[ -z "$out" ] || fail "flipped byte: '$out'"

# An entry this build cannot decode is no damage and needs no password: test
# names it and exits 1, with a password or without; list shows every entry.
PYTHONPATH="${KESTRUNE_SOURCE_DIR:?}/tests/e2e" python3 - <<'PY'
import struct
import zip_records as z
plain = z.Entry(b"a.txt", b"hello\n")
z.write("ppmd.zip", [plain, z.Entry(b"b.txt", b"hello", method=98, packed=b"not really PPMd")])
# WinZip AES over PPMd: salt, verifier, data, authentication code.
z.write("aes-ppmd.zip", [plain, z.Entry(b"b.txt", b"hello", method=99, flags=1, extra=z.aes(98),
                                        packed=bytes(16) + b"vv" + b"not really PPMd" + bytes(10))])
# PKWARE strong encryption: flag bits 0 and 6, and its decryption header field.
z.write("strong.zip", [plain, z.Entry(b"b.txt", b"hello", method=8, flags=0x41,
                                      extra=z.field(0x0017, struct.pack("<HHHH", 2, 0x660E, 128, 1)),
                                      packed=bytes(40))])
PY
ppmd="'b.txt' is compressed with PPMd (method 98), which this build does not decode"
for case in "ppmd.zip|$ppmd" "aes-ppmd.zip|$ppmd" \
  "strong.zip|'b.txt' uses PKWARE strong encryption, which Kestrune does not decrypt"; do
  archive="${case%%|*}" text="${case#*|}"
  for password in "" "--password=x"; do
    run test "$archive" $password
    [ "$status" -eq 1 ] || fail "$archive $password: status $status ($err)"
    [ "$err" = "error: $text" ] || fail "$archive $password: '$err'"
    [ -z "$out" ] || fail "$archive $password: '$out'"
  done
  run list "$archive"
  [ "$status" -eq 0 ] || fail "list $archive: status $status ($err)"
  grep -qFx "       5 B  b.txt" "$work/out" && grep -qFx "       6 B  a.txt" "$work/out" ||
    fail "list $archive: '$out'"
done
cp ppmd.zip before.zip
run extract ppmd.zip --verify-first --yes -o unpacked
[ "$status" -eq 1 ] || fail "extract --verify-first ppmd: status $status ($err)"
# Refused before anything is verified or written.
[ "$err" = "error: $ppmd. The archive was not modified" ] || fail "extract --verify-first ppmd: '$err'"
cmp -s ppmd.zip before.zip && [ ! -e ppmd.zip.kestrune ] && [ ! -e unpacked/a.txt ] ||
  fail "extract --verify-first ppmd: something changed"

# Several archives: headings, the first failure's status, no closing line.
run test bad.zip t.zip
[ "$status" -eq 4 ] || fail "two archives: status $status"
grep -q "All 2 archives passed" "$work/out" && fail "two archives: closing line after a failure"
run test t.zip t.zip t.zip.kestrune
[ "$status" -eq 0 ] && [ "$(grep -c 'Test passed' "$work/out")" -eq 1 ] || fail "repeated archive tested twice: $out"
cp t.zip u.zip
run test t.zip u.zip
[ "$out" = "t.zip
Test passed: 3 entries verified.

u.zip
Test passed: 3 entries verified.
All 2 archives passed." ] || fail "two archives: '$out'"

# A tar split into numbered parts, with an .sfv file beside it.
tar cf x.tar d && split -b 8192 -a 3 --numeric-suffixes=1 x.tar x.tar. && rm x.tar
python3 - <<'PY'
import glob, zlib
with open("x.sfv", "w") as f:
    f.write("; made by the test\n")
    for p in sorted(glob.glob("x.tar.[0-9]*")):
        f.write("%s %08x\n" % (p, zlib.crc32(open(p, "rb").read())))
PY
run test x.tar.001
[ "$status" -eq 0 ] || fail "right sfv: status $status ($err)"
[ "$(head -1 "$work/out")" = "Checksums match: volumes verified against x.sfv." ] || fail "right sfv: '$out'"
sed -i '3s/ [0-9a-f]\{8\}$/ 00000000/' x.sfv
run test x.tar.002
[ "$status" -eq 4 ] || fail "wrong sfv: status $status"
[[ "$err" == "error: x.tar.002 does not match its CRC-32 in x.sfv"* ]] || fail "wrong sfv: '$err'"
grep -q "Test passed" "$work/out" && fail "wrong sfv: still passed"
rm x.sfv

# SHA256SUMS beside the archive; a tar has no checksum of its own, so only
# the sums file finds a flipped byte in its data.
tar cf s.tar d
sha256sum s.tar t.zip >SHA256SUMS
run test s.tar
[ "$status" -eq 0 ] || fail "sums: status $status ($err)"
[ "$(head -1 "$work/out")" = "Found SHA256SUMS: checking the archive against it." ] || fail "sums: '$out'"
[[ "$(sed -n 2p "$work/out")" =~ ^SHA-256\ matches:\ the\ archive\ is\ [0-9a-f]{64},\ as\ SHA256SUMS\ lists\ it\.$ ]] ||
  fail "sums: '$out'"
flip s.tar 5000
run test s.tar
[ "$status" -eq 4 ] || fail "sums flipped: status $status"
[[ "$err" =~ ^error:\ the\ archive\'s\ SHA-256\ does\ not\ match:\ a\ partial\ or\ different\ download\?\ Expected\ [0-9a-f]{64},\ as\ SHA256SUMS\ lists\ it,\ found\ [0-9a-f]{64}\.\ Nothing\ was\ modified$ ]] ||
  fail "sums flipped: '$err'"
rm SHA256SUMS

# An xz block whose padding is not zero is damaged, though no check covers
# the padding: test fails, and an extraction in place leaves the archive whole.
mkdir -p pad
python3 - <<'PY'
import random, subprocess
def multibyte(b, i):
    v = s = 0
    while True:
        c = b[i]; i += 1
        v |= (c & 0x7F) << s; s += 7
        if not c & 0x80: return v, i
# Several blocks, so that extraction in place would free the archive behind them.
random.seed(7)
open("pad/more.bin", "wb").write(bytes(random.getrandbits(8) for _ in range(30000)))
# Grow a file until the first block's compressed data needs padding.
for n in range(1, 200):
    open("pad/note.txt", "w").write("a note of some length\n" * n)
    b = bytearray(subprocess.run("tar cf - pad | xz -c --block-size=8KiB", shell=True, check=True,
                                 capture_output=True).stdout)
    check = {0: 0, 1: 4, 4: 8, 10: 32}[b[7] & 0x0F]
    index = len(b) - 12 - (int.from_bytes(b[-8:-4], "little") + 1) * 4
    count, i = multibyte(b, index + 1)
    unpadded, i = multibyte(b, i)
    data_end = 12 + unpadded - check
    if data_end % 4:
        b[data_end + (4 - data_end % 4) - 1] = 1
        open("pad.tar.xz", "wb").write(b)
        break
PY
rm -rf pad
[ -f pad.tar.xz ] || fail "padding: no fixture"
xz -t pad.tar.xz 2>/dev/null && fail "padding: xz itself takes the fixture for sound"
run test pad.tar.xz
[ "$status" -eq 4 ] || fail "padding: test status $status"
[ "$err" = "error: checking pad.tar.xz (nothing was changed): the archive's block 1 is padded with bytes that are not zero; it is damaged" ] ||
  fail "padding: '$err'"
cp pad.tar.xz pad.copy
run extract pad.tar.xz --yes
[ "$status" -eq 4 ] || fail "padding: extract status $status ($err)"
cmp -s pad.tar.xz pad.copy || fail "padding: extract changed or removed the archive"
[ -e pad ] && fail "padding: extract wrote $(ls -R pad)"

# A folder is not an archive.
run test d
[ "$status" -eq 1 ] || fail "folder: status $status"
[ "$err" = 'error: d is a folder, not an archive. To pack it into a ZIP, run `kestrune pack d`' ] || fail "folder: '$err'"

# An interrupt ends a test at once, with no message of its own: test changes
# nothing, so it installs no Ctrl+C handler. The interrupt comes with its first
# read of the entry's data, and nothing more is read after it.
head -c 2000000 /dev/urandom | zip -q long.zip - || { echo "zip failed"; exit 1; }
if have_tools strace; then
  # Job control keeps the default action of SIGINT for a job started in the background.
  set -m
  strace -f -qq -o "$work/trace" -P "$work/long.zip" -e trace=pread64 -e inject=pread64:signal=INT:when=6 \
    "$bin" test long.zip >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  set +m
  wait "$pid"
  status=$?
  [ "$status" -eq 130 ] || fail "interrupt: status $status"
  grep -q '+++ killed by SIGINT +++' "$work/trace" || fail "interrupt: not ended by the signal: $(tail -3 "$work/trace")"
  [ -z "$(sed -n '/--- SIGINT/,$p' "$work/trace" | grep 'pread64(')" ] || fail "interrupt: the test read on"
  [ -s "$work/err" ] && fail "interrupt: printed '$(cat "$work/err")'"
  [ -s "$work/out" ] && fail "interrupt: printed '$(cat "$work/out")'"
fi

finish "all test checks passed"
