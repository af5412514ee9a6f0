#!/usr/bin/env bash
# Writes the seed inputs under corpus/ from standard tools: small archives of
# each kind the targets read. Run once by hand; the seeds are committed, and
# corpus/<target>/ also keeps every crash input found, as a regression case.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p d/sub && printf 'hello\n' >d/a.txt && printf 'x%.0s' $(seq 1 300) >d/sub/b.txt && ln -s a.txt d/link
out="$here/corpus"
mkdir -p "$out"/{salvage_walk,zip_index,tar_header,json,deflate64,xz_structure,sevenz_filters,ppmd7,sevenz_header,rar5_headers}

zip -qr -X z-deflate.zip d && zip -qr0 -X z-store.zip d && zip -qr -X -P password z-crypto.zip d
7zz a -tzip -mm=Deflate64 z-d64.zip d >/dev/null
7zz a -tzip -mm=BZip2 z-bzip2.zip d >/dev/null
7zz a -tzip -mem=AES256 -ppassword z-aes.zip d >/dev/null
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("z-zip64.zip", "w", zipfile.ZIP_LZMA, allowZip64=True) as z:
    z.writestr("./", b"")
    with z.open("big.txt", "w", force_zip64=True) as f:
        f.write(b"zip64 " * 20)
PY
cp z-*.zip "$out/zip_index/"
# Local headers that disagree with their central records, laid out by hand.
python3 "$here/../fixtures/zip_headers/make_zip_headers.py" headers
for f in headers/*.zip; do cp "$f" "$out/zip_index/z-$(basename "$f")"; done

# Cut-off ZIPs for the salvage walk: sizes in the headers, data descriptors,
# zipfile streamed with sizes left out, and a name that climbs out.
zip -q -fd -X s-fd.zip -r d
python3 - <<'PY'
import io, zipfile
class Stream(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def seekable(self): return False
    def write(self, b): return self.f.write(b)
with zipfile.ZipFile(Stream(open("s-streamed.zip", "wb")), "w") as z:
    z.writestr("stored.bin", b"PK\x07\x08" + bytes(range(64)), zipfile.ZIP_STORED)
    z.writestr("deflated.txt", b"text " * 40, zipfile.ZIP_DEFLATED)
    z.writestr("../x", b"outside", zipfile.ZIP_STORED)
PY
for z in z-deflate.zip z-store.zip z-crypto.zip s-fd.zip s-streamed.zip; do
  size=$(stat -c %s "$z")
  cp "$z" "$out/salvage_walk/whole-$z"
  head -c $((size * 2 / 3)) "$z" >"$out/salvage_walk/cut-$z"
done

tar --format=ustar -cf t-ustar.tar d
tar --format=gnu -cf t-gnu.tar --transform 's,^,'"$(printf 'n%.0s' $(seq 1 120))"'/,' d
tar --format=pax -cf t-pax.tar --pax-option=comment=seed d
tar --format=v7 -cf t-v7.tar d/a.txt
# The target reads one count byte before each run of blocks: one header, then data.
for t in t-*.tar; do
  python3 - "$t" "$out/tar_header/${t%.tar}" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
blocks = [data[i:i + 512] for i in range(0, len(data), 512)]
with open(sys.argv[2], "wb") as f:
    for b in blocks[:24]:
        f.write(b"\x00" + b)
PY
done
# Solaris tar's extended header (type X) before its entry, as one run of
# three blocks, then the entry's data.
python3 - "$out/tar_header/t-solaris" <<'PY'
import io, sys, tarfile
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
    info = tarfile.TarInfo("solaris/" + "n" * 120)
    info.size, info.pax_headers = 3, {"mtime": "1700000123.5"}
    t.addfile(info, io.BytesIO(b"abc"))
b = bytearray(buf.getvalue())
b[156:157] = b"X"
b[148:156] = b" " * 8
b[148:156] = b"%06o\0 " % sum(b[:512])
with open(sys.argv[1], "wb") as f:
    f.write(b"\x02" + b[:1536] + b"\x00" + b[1536:2048])
PY

printf 'hello hello hello hello\n' >x.txt
xz -kc x.txt >"$out/xz_structure/single.xz"
xz -kc --check=sha256 --block-size=8 x.txt >"$out/xz_structure/blocks.xz"
xz -kc --x86 --lzma2 x.txt >"$out/xz_structure/bcj.xz"
xz -kc --check=none x.txt >"$out/xz_structure/nocheck.xz"

# Raw deflate64 and deflate streams taken out of one-entry ZIPs; the first byte
# chooses the decoder (odd: Deflate64).
7zz a -tzip -mm=Deflate64 one64.zip d/sub/b.txt >/dev/null
7zz a -tzip -mm=Deflate one.zip d/sub/b.txt >/dev/null
python3 - "$out/deflate64" <<'PY'
import struct, sys, zipfile
for name, flag in (("one64.zip", 1), ("one.zip", 0)):
    info = zipfile.ZipFile(name).infolist()[0]
    raw = open(name, "rb").read()
    off = info.header_offset
    nlen, xlen = struct.unpack("<HH", raw[off + 26:off + 30])
    start = off + 30 + nlen + xlen
    with open(f"{sys.argv[1]}/{name[:-4]}", "wb") as f:
        f.write(bytes([flag]) + raw[start:start + info.compress_size])
PY

# The filters' inputs taken out of one-block 7z archives with copy coders
# behind the filter (the plain header's pack sizes come first; BCJ2's pack
# streams are main, range coder, call, jump), in the target's layout.
head -c 3000 /bin/ls >code.bin
7zz a -m0=BCJ2 -m1=Copy -m2=Copy -m3=Copy -mb0s0:1 -mb0s1:2 -mb0s2:3 -mhc=off bcj2.7z code.bin >/dev/null
7zz a -m0=RISCV -m1=Copy -mhc=off riscv.7z code.bin >/dev/null
python3 - "$out/sevenz_filters" <<'PY'
import struct, sys
def number(b, at):
    first, extra = b[at], 0
    while extra < 8 and first & (0x80 >> extra):
        extra += 1
    v = int.from_bytes(b[at + 1:at + 1 + extra], "little")
    if extra < 7:
        v |= (first & (0x7F >> extra)) << (8 * extra)
    return v, at + 1 + extra
a = open("bcj2.7z", "rb").read()
at = 32 + struct.unpack("<Q", a[12:20])[0] + 3
pos, at = number(a, at)
count, at = number(a, at)
at += 1
streams, pos = [], 32 + pos
for _ in range(count):
    n, at = number(a, at)
    streams.append(a[pos:pos + n])
    pos += n
main, rc, call, jump = streams
with open(f"{sys.argv[1]}/bcj2", "wb") as f:
    f.write(b"\x01" + struct.pack("<IHHH", 3000, len(main), len(call), len(jump)) + main + call + jump + rc)
r = open("riscv.7z", "rb").read()
with open(f"{sys.argv[1]}/riscv", "wb") as f:
    f.write(b"\x00" + struct.pack("<I", 0) + r[32:32 + struct.unpack("<Q", r[12:20])[0]])
PY

# PPMd streams out of one-file 7z archives with a plain header (the packed
# stream runs from 32 to the next header's offset), after the four bytes the
# target reads: order, memory shift (64 KiB is 2 KiB << 5), decoded size.
cat d/sub/b.txt x.txt >p.txt
for o in 2 6 16; do
  7zz a -t7z -m0=PPMd:o=$o:mem=64k -mhc=off -ms=on p$o.7z p.txt >/dev/null
  python3 - p$o.7z "$out/ppmd7/o$o" $o $(stat -c %s p.txt) <<'PY'
import struct, sys
raw = open(sys.argv[1], "rb").read()
nh = struct.unpack("<Q", raw[12:20])[0]
order, size = int(sys.argv[3]), int(sys.argv[4])
with open(sys.argv[2], "wb") as f:
    f.write(bytes([order - 2, 5]) + struct.pack("<H", size) + raw[32:32 + nh])
PY
done

# 7z archives: plain headers (solid, one block per file, BCJ2's four pack
# streams) and a packed one, over folders, an empty file and a link.
mkdir -p s/empty-dir && printf 'hello\n' >s/a.txt && : >s/empty && printf 'x%.0s' $(seq 1 40) >s/b.txt && ln -s a.txt s/link
(cd s && 7zz a -snl -mhc=off ../s-solid.7z . >/dev/null)
(cd s && 7zz a -snl -mhc=off -m0=Copy -ms=off ../s-copy.7z . >/dev/null)
(cd s && 7zz a -mhc=off -mf=BCJ2 ../s-bcj2.7z a.txt b.txt >/dev/null)
(cd s && 7zz a ../s-encoded.7z . >/dev/null)
cp s-*.7z "$out/sevenz_header/"

# RAR 5 archives of a small tree: stored with a link, solid, with a quick open
# record, with encrypted headers, with whole-second times.
mkdir -p r/d/sub && printf 'hello\n' >r/d/a.txt && : >r/d/empty && ln -s a.txt r/d/link
for seed in "plain:-m0 -ol" "solid:-s -m3" "qo:-qo+ -m0" "hp:-hpsecret -m0" "tsm:-tsm1 -m0"; do
  # shellcheck disable=SC2086 # the options are words
  (cd r && rar a -idq -ma5 ${seed#*:} -r "../${seed%%:*}.rar" d >/dev/null)
  cp "${seed%%:*}.rar" "$out/rar5_headers/"
done
# The same walk's RAR 4 branch: the archives tests/fixtures/rar4/make_rar4.py writes.
for f in "$here"/../fixtures/rar4/*.rar; do cp "$f" "$out/rar5_headers/rar4-$(basename "$f")"; done
# Forms other programs wrote, from tests/fixtures/rar_forms/make_forms.py: a
# RAR 2.0 set without end blocks, extra records skipped by their size, the
# same closed by an end header without its flags, a name in a code page.
python3 "$here/../fixtures/rar_forms/make_forms.py" forms
for f in rar20-volumes.rar rar20-volumes.r00 rar20-volumes.r01 unknown-then-time.rar unknown-hash-then-time.rar \
  unknown-then-time-short-end.rar unknown-hash-then-time-short-end.rar version-without-number.rar codepage-name.rar; do
  cp "forms/$f" "$out/rar5_headers/form-$f"
done

printf '{"a":[1,2,{"b":null}],"c":"\\u00e9\\n","d":-1.5e3,"e":true}' >"$out/json/value"
printf '[1,[2,[3,[4,[5]]]]]' >"$out/json/nested"
# corpus/json/journal-zip is the journal of a ZIP extraction of 600 small files
# stopped at its first cut (strace -e inject=ftruncate:signal=KILL:when=1); it
# is kept as it was written, not made again here.

# The journal target's inputs: a place in its saved journal (two bytes, little
# endian, taken modulo the journal's length) and the character put there.
mkdir -p "$out/journal"
printf '\x00\x00[' >"$out/journal/start"
printf '\xb4\x00m' >"$out/journal/keep"
printf '\x40\x01/' >"$out/journal/link"
printf '\xff\x01x' >"$out/journal/end"
# With a fourth byte the sum goes too: the kept name f0.bin renamed with the
# key "whole_crc" changed, the link's target made absolute with the member removed.
printf '\x6d\x01g\x03' >"$out/journal/kept-name-key-renamed"
printf '\xf8\x00/\x00' >"$out/journal/link-target-sum-removed"
