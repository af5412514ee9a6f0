#!/usr/bin/env bash
# Cost: 25 seconds, roughly, on the slower of the release and checked builds.
# 7z archives, black box: for each compression method and filter 7-Zip
# writes, `extract --keep-archive` gives the tree `7zz x` gives, and in place
# the same tree with the archive gone; encrypted headers, wrong passwords,
# cut archives and refused methods.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz python3

# Text, binary, x86-like and RISC-V-like code, a nested folder, an empty
# folder, an empty file and a symbolic link.
make_tree() {
  rm -rf "$1" && mkdir -p "$1/docs/deep" "$1/bin" "$1/empty"
  echo "top" >"$1/a.txt"
  : >"$1/docs/empty.txt"
  python3 -c 'import sys
for i in range(20000): sys.stdout.write("line %d of the manual, with words that repeat\n" % i)' >"$1/docs/deep/manual.txt"
  head -c 200000 /dev/urandom >"$1/bin/random.bin"
  head -c 400000 /bin/ls >"$1/bin/code.bin"
  python3 -c 'import random, struct, sys
r = random.Random(7)
out = bytearray()
for i in range(30000):
    k = r.randrange(4)
    if k == 0: out += struct.pack("<I", (r.randrange(1 << 20) << 12) | (r.randrange(32) << 7) | 0x17)
    elif k == 1: out += struct.pack("<I", (r.randrange(1 << 12) << 20) | (1 << 15) | (r.randrange(32) << 7) | 0x67)
    elif k == 2: out += struct.pack("<I", (r.randrange(1 << 20) << 12) | (r.randrange(32) << 7) | 0x6F)
    else: out += bytes(r.randrange(256) for _ in range(4))
sys.stdout.buffer.write(out)' >"$1/bin/riscv.bin"
  ln -s docs/deep/manual.txt "$1/link"
  touch -d '2021-03-04 05:06:07.123456789' "$1/a.txt"
}

# The tree as names, kinds, sizes, link targets, mtimes (seconds) and
# contents' digests, one line each. Links are made without a time of their
# own, whatever the archive kind.
describe() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r p; do
    if [ -L "$p" ]; then echo "L $p -> $(readlink "$p")"
    elif [ -d "$p" ]; then echo "D $p"
    else echo "F $p $(stat -c '%s %Y' "$p") $(sha256sum <"$p" | cut -c1-16)"; fi
  done)
}

make_tree d
cases=(
  "lzma2 -m0=LZMA2"
  "lzma -m0=LZMA"
  "ppmd -m0=PPMd"
  "bzip2 -m0=BZip2"
  "deflate -m0=Deflate"
  "copy -m0=Copy"
  "bcj -mf=BCJ"
  "bcj2 -mf=BCJ2"
  "arm64 -mf=ARM64"
  "riscv -mf=RISCV"
  "delta -mf=Delta:4"
  "unsolid -ms=off"
  "aes -pse(ret -mhe=on"
)
for c in "${cases[@]}"; do
  name="${c%% *}"
  read -r -a opts <<<"${c#* }"
  rm -rf "$name.7z" ref t
  7zz a -snl "${opts[@]}" "$name.7z" ./d/* >/dev/null || { fail "$name: 7zz a failed"; continue; }
  pw=()
  [[ "${opts[*]}" == *-p* ]] && pw=(--password 'se(ret')
  zpw=()
  [ "${#pw[@]}" -gt 0 ] && zpw=(-p'se(ret')
  mkdir ref && (cd ref && 7zz x -snl "${zpw[@]}" ../"$name.7z" >/dev/null) || fail "$name: 7zz x failed"
  want="$(describe ref)"
  before="$(sha256sum "$name.7z")"
  run extract "$name.7z" --keep-archive -o t "${pw[@]}"
  [ "$status" -eq 0 ] || { fail "$name kept: status $status: $err"; continue; }
  [ "$(describe t)" = "$want" ] || fail "$name kept: tree differs: $(diff <(describe t) <(echo "$want") | head -4)"
  [ "$before" = "$(sha256sum "$name.7z")" ] || fail "$name kept: the archive changed"
  rm -rf t
  run extract "$name.7z" --yes -o t "${pw[@]}"
  [ "$status" -eq 0 ] || { fail "$name in place: status $status: $err"; continue; }
  [ "$(describe t)" = "$want" ] || fail "$name in place: tree differs: $(diff <(describe t) <(echo "$want") | head -4)"
  [ ! -e "$name.7z" ] || fail "$name in place: the archive is still there"
  ls "$name".7z.kestrune* >/dev/null 2>&1 && fail "$name in place: progress files left"
  rm -rf t ref
done

# ---- list and test
7zz a -snl list.7z ./d/* >/dev/null
run list list.7z
[ "$status" -eq 0 ] || fail "list: status $status: $err"
[[ "$out" == *"docs/deep/manual.txt"* && "$out" == *"bin/riscv.bin"* ]] || fail "list: entries missing: $out"
run test list.7z
[ "$status" -eq 0 ] || fail "test: status $status: $err"

# ---- passwords: none given, a wrong one (encrypted header and encrypted data)
for he in on off; do
  7zz a -snl -p'right' -mhe=$he "pw$he.7z" ./d/* >/dev/null
  before="$(sha256sum "pw$he.7z")"
  run extract "pw$he.7z" --yes -o t --password wrong
  [ "$status" -eq 5 ] || fail "wrong password (-mhe=$he): status $status: $err"
  [ "$before" = "$(sha256sum "pw$he.7z")" ] || fail "wrong password (-mhe=$he): the archive changed"
  ls "pw$he".7z.kestrune* >/dev/null 2>&1 && fail "wrong password (-mhe=$he): progress files left"
  rm -rf t
done

# ---- a cut archive: damaged, nothing changed
7zz a -snl cut.7z ./d/* >/dev/null
size=$(stat -c %s cut.7z)
truncate -s $((size - 100)) cut.7z
before="$(sha256sum cut.7z)"
run extract cut.7z --yes -o t
[ "$status" -eq 4 ] || fail "cut: status $status: $err"
[[ "$err" == *"this 7z archive cannot be read: it was cut short, like a download that stopped early or a split set missing its later parts. Nothing was modified; download it again, or put every part of the set next to it"* ]] ||
  fail "cut: message: $err"
[ "$before" = "$(sha256sum cut.7z)" ] || fail "cut: the archive changed"

# ---- a split set, from any of its parts; in place every part goes
mkdir -p s && head -c 1500000 /dev/urandom >s/r.bin && seq 1 100000 >s/n.txt
7zz a -v600k game.7z ./s >/dev/null
run extract game.7z.002 --keep-archive -o t
[ "$status" -eq 0 ] || fail "split kept: status $status: $err"
cmp -s t/s/r.bin s/r.bin && cmp -s t/s/n.txt s/n.txt || fail "split kept: contents differ"
rm -rf t
run extract game.7z.001 --yes -o t
[ "$status" -eq 0 ] || fail "split in place: status $status: $err"
cmp -s t/s/r.bin s/r.bin && cmp -s t/s/n.txt s/n.txt || fail "split in place: contents differ"
ls game.7z.* >/dev/null 2>&1 && fail "split in place: parts left"
rm -rf t

# ---- a forged 4 GiB dictionary decodes with one no larger than the block
7zz a -mhc=off -m0=LZMA2 forged.7z ./d/docs >/dev/null
python3 - forged.7z <<'PY'
import struct, sys, zlib
p = sys.argv[1]
a = bytearray(open(p, "rb").read())
off, size = struct.unpack("<QQ", a[12:28])
start = 32 + off
at = a.index(b"\x21\x21\x01", start) + 3
a[at] = 40
a[28:32] = struct.pack("<I", zlib.crc32(a[start:start + size]))
a[8:12] = struct.pack("<I", zlib.crc32(a[12:32]))
open(p, "wb").write(a)
PY
[ $? -eq 0 ] || fail "forged dictionary: the archive could not be forged"
peak="$(python3 -c 'import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$bin" extract forged.7z --keep-archive -o t)"
[ "${peak% *}" -eq 0 ] || fail "forged dictionary: status ${peak% *}"
[ "${peak#* }" -lt 262144 ] || fail "forged dictionary: peak memory ${peak#* } KiB"
cmp -s t/docs/deep/manual.txt d/docs/deep/manual.txt || fail "forged dictionary: contents differ"
rm -rf t

# ---- an encoded header that claims 900 MB: a clean error, little memory
7zz a forged-header.7z ./d/docs >/dev/null
python3 - forged-header.7z <<'PY'
import struct, sys, zlib
p = sys.argv[1]
a = bytearray(open(p, "rb").read())
off, size = struct.unpack("<QQ", a[12:28])
start = 32 + off
h = a[start:start + size]
assert h[0] == 0x17
at = h.index(0x0C) + 1
first, extra = h[at], 0
while extra < 8 and first & (0x80 >> extra):
    extra += 1
v = 900_000_000
h[at:at + 1 + extra] = bytes([0xF0]) + struct.pack("<I", v)
a[start:] = h
a[20:28] = struct.pack("<Q", len(h))
a[28:32] = struct.pack("<I", zlib.crc32(h))
a[8:12] = struct.pack("<I", zlib.crc32(a[12:32]))
open(p, "wb").write(a)
PY
[ $? -eq 0 ] || fail "forged header: the archive could not be forged"
peak="$(python3 -c 'import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$bin" list forged-header.7z)"
[ "${peak% *}" -ne 0 ] || fail "forged header: listed"
[ "${peak#* }" -lt 262144 ] || fail "forged header: peak memory ${peak#* } KiB"
run list forged-header.7z
[[ "$err" == *"this 7z archive cannot be read"* ]] || fail "forged header: message: $err"

# ---- a method this build refuses
7zz a -m0=Deflate64 d64.7z ./d/a.txt >/dev/null
run extract d64.7z --keep-archive -o t
[ "$status" -ne 0 ] || fail "Deflate64: extracted"
[[ "$err" == *"this 7z archive uses the Deflate64 compression method, which this build does not decode. Nothing was modified; 7-Zip can extract it"* ]] ||
  fail "Deflate64: message: $err"

finish
