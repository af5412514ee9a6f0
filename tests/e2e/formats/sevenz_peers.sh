#!/usr/bin/env bash
# 7z archives that other writers make and peers read, black box, each beside
# the peer's own verdict: a Copy coder whose method id is empty, files without
# names, Brotli behind 7-Zip ZS's frame header; self-extractors (a program
# for Windows, Linux or macOS with a 7z or RAR inside) and a RAR behind a
# picture, refused by what they hold; damaged headers, which are damage
# (status 4) and say nothing of a password.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz rar unrar python3
records="$(dirname "$script")/.."
rar4="$(dirname "$script")/../../fixtures/rar4/plain.rar"

# ---- Archives we read as the peer does

python3 - "$records" <<'PY' || fail "the 7z records could not be written"
import sys
sys.path.insert(0, sys.argv[1])
import sevenz_records as s

data = b"the data of one file, as its writer stored it\n" * 20
open("data", "wb").write(data)
# An id of no bytes is the number 0 to 7-Zip: Copy.
s.write("copy-no-id.7z", s.archive([s.Block(data, coder_id=b"")], [s.File("a.txt", data)]))
s.write("no-names.7z", s.archive([s.Block(data)], [s.File(None, data)]))
s.write("empty-name.7z", s.archive([s.Block(data)], [s.File("", data)]))
# A Brotli stream behind 7-Zip ZS's 16-byte frame header; the header's CRC
# is the data's.
framed = s.brotli_frame(s.brotli_stored(data), len(data))
s.write("brotli.7z", s.archive([s.Block(framed, coder_id=s.BROTLI_ID, props=b"\x01\x00\x05")], [s.File("b.txt", data)]))
PY
# 7-Zip itself writes no name for what it reads from standard input.
7zz a -si stdin.7z <data >/dev/null || fail "7zz a -si failed"

# The name the peer lists for the archive's one file.
peer_name() { 7zz l -slt "$1" | sed -n 's/^Path = //p' | sed -n 2p; }

# archive | the peer's verdict (`7zz t`) | the name the file must have
rows=(
  "copy-no-id.7z|Everything is Ok|a.txt"
  "no-names.7z|Everything is Ok|no-names"
  "empty-name.7z|Everything is Ok|empty-name"
  "stdin.7z|Everything is Ok|stdin"
  "brotli.7z|Unsupported Method|b.txt"
)
for row in "${rows[@]}"; do
  IFS='|' read -r a verdict name <<<"$row"
  peer="$(7zz t "$a" 2>&1)"
  [[ "$peer" == *"$verdict"* ]] || fail "$a: the peer says: $peer"
  # 7zz names an unnamed file as we must; it cannot decode Brotli, so there
  # the header's CRC is the check.
  [ "$verdict" != "Everything is Ok" ] || [ "$(peer_name "$a")" = "$name" ] || fail "$a: the peer lists '$(peer_name "$a")'"
  run list "$a"
  [ "$status" -eq 0 ] || fail "$a list: status $status: $err"
  [[ "$out" == *" $name"* ]] || fail "$a list: no '$name': $out"
  run test "$a"
  [ "$status" -eq 0 ] || fail "$a test: status $status: $err"
  rm -rf t
  run extract "$a" --keep-archive -o t
  [ "$status" -eq 0 ] || fail "$a kept: status $status: $err"
  cmp -s "t/$name" data || fail "$a kept: '$name' differs: $(ls t)"
  rm -rf t
  run extract "$a" --yes -o t
  [ "$status" -eq 0 ] || fail "$a in place: status $status: $err"
  cmp -s "t/$name" data || fail "$a in place: '$name' differs: $(ls t)"
  [ ! -e "$a" ] || fail "$a in place: the archive is still there"
  rm -rf t
done

# ---- Self-extractors: the archive inside is the peer's, refused by name

mkdir -p src && echo "inside" >src/a.txt && seq 1 2000 >src/n.txt
7zz a in.7z src >/dev/null
cat /bin/true in.7z >sevenz-sfx
{ printf 'MZ'; head -c 4000 /dev/zero; cat in.7z; } >sevenz-sfx.exe
rar a -sfx -idq rar-sfx.exe src
{ printf 'MZ'; head -c 700 /dev/zero; cat "$rar4"; } >rar4-sfx.exe
# A program for macOS (a 64-bit Mach-O header), and a RAR behind a picture.
{ printf '\xcf\xfa\xed\xfe\x07\x00\x00\x01'; head -c 3000 /dev/zero; cat in.7z; } >sevenz-sfx-mac
{ printf '\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01'; head -c 2000 /dev/zero; printf '\xff\xd9'; cat "$rar4"; } >photo.jpg

refusal() { echo "error: $1 $2, which Kestrune doesn't extract yet. $3. Nothing was modified"; }
sfx() { echo "is a self-extracting $1 archive (a program with a $1 archive inside)"; }
# archive | peer command | the peer's verdict | what it is | advice
rows=(
  "sevenz-sfx|7zz t|Everything is Ok|$(sfx 7z)|7-Zip can extract it"
  "sevenz-sfx.exe|7zz t|Everything is Ok|$(sfx 7z)|7-Zip can extract it"
  "sevenz-sfx-mac|7zz t|Everything is Ok|$(sfx 7z)|7-Zip can extract it"
  "rar-sfx.exe|unrar t|All OK|$(sfx RAR)|unrar x extracts it"
  "rar4-sfx.exe|unrar t|All OK|$(sfx RAR)|unrar x extracts it"
  "photo.jpg|unrar t|All OK|is a JPEG picture with a RAR archive behind it|unrar x extracts it"
)
for row in "${rows[@]}"; do
  IFS='|' read -r a peer verdict what advice <<<"$row"
  said="$($peer "$a" 2>&1)"
  [[ "$said" == *"$verdict"* ]] || fail "$a: the peer says: $said"
  before="$(sha256sum "$a")"
  for cmd in list test "extract --keep-archive -o t" "extract --yes -o t"; do
    read -r -a args <<<"$cmd"
    run "${args[0]}" "$a" "${args[@]:1}"
    [ "$status" -eq 1 ] || fail "$a $cmd: status $status: $err"
    [ "$(head -n1 <<<"$err")" = "$(refusal "$a" "$what" "$advice")" ] || fail "$a $cmd: message: $err"
  done
  [ "$before" = "$(sha256sum "$a")" ] || fail "$a: the archive changed"
  [ ! -e t ] || fail "$a: a destination was made"
done

# ---- Damaged headers: status 4, no word of a password

# Counts that would exhaust memory and a malformed number, in a plain header
# written here; then an archive of 7zz, whose header is encoded, damaged at
# its CRC, its CRC's cover, its declared size and its compressed bytes.
7zz a -mx=9 encoded.7z src >/dev/null
python3 - "$records" <<'PY' || fail "the damaged headers could not be written"
import struct, sys, zlib
sys.path.insert(0, sys.argv[1])
import sevenz_records as s

data = b"hello\n"
blocks, files = [s.Block(data)], [s.File("a.txt", data)]
good = s.header(blocks, files)

def at(marker):
    return good.index(bytes(marker)) + len(marker)

def forged(name, start, count, rest=None):
    end = start + 1  # every count here is one byte long
    s.write(name, s.archive(blocks, raw_header=good[:start] + count + (good[end:] if rest is None else rest)))

forged("entries_oom.7z", at([s.K_FILES]), s.number(1 << 40))
forged("folders_oom.7z", at([s.K_UNPACK_INFO, s.K_FOLDER]), s.number(1 << 40))
forged("packs_oom.7z", at([s.K_PACK_INFO]) + 1, s.number(1 << 50))
forged("malformed_numfiles.7z", at([s.K_FILES]), b"\xff\xff\xff", rest=b"")

a = bytearray(open("encoded.7z", "rb").read())
offset, size = struct.unpack("<QQ", a[12:28])
start = 32 + offset

def encoded(name, change, fix=True):
    b = bytearray(a)
    change(b, b[start:start + size])
    if fix:
        b[28:32] = struct.pack("<I", zlib.crc32(b[start:start + size]))
        b[8:12] = struct.pack("<I", zlib.crc32(b[12:32]))
    open(name, "wb").write(b)

def flip(b, i):
    b[i] ^= 0x40

assert a[start] == 0x17  # an encoded header
encoded("next_crc.7z", lambda b, h: flip(b, start + size - 3), fix=False)
crc_at = start + bytes(a[start:start + size]).index(b"\x0a\x01") + 2
encoded("encoded_crc.7z", lambda b, h: flip(b, crc_at))
size_at = start + bytes(a[start:start + size]).index(b"\x0c") + 1
encoded("encoded_size.7z", lambda b, h: flip(b, size_at))
def lzma(b, h):
    # Kept out of the header's CRC: its packed bytes, where its pack position says.
    packed_at = 32 + s.read_number(h, 2)[0]
    for k in range(8, 24):
        b[packed_at + k] ^= 0x5A
encoded("encoded_lzma.7z", lzma, fix=False)
PY

damaged="error: this 7z archive cannot be read: its header is damaged. Nothing was modified"
for a in entries_oom folders_oom packs_oom malformed_numfiles next_crc encoded_crc encoded_size encoded_lzma; do
  a="$a.7z"
  said="$(7zz t "$a" 2>&1)"
  [[ "$said" == *"ERROR"* ]] || fail "$a: the peer reads it: $said"
  before="$(sha256sum "$a")"
  for cmd in list test "test --password guess" "extract --yes -o t"; do
    read -r -a args <<<"$cmd"
    run "${args[0]}" "$a" "${args[@]:1}"
    [ "$status" -eq 4 ] || fail "$a $cmd: status $status: $err"
    [ "$(head -n1 <<<"$err")" = "$damaged" ] || fail "$a $cmd: message: $err"
    [[ "$err" != *password* ]] || fail "$a $cmd: a password is named: $err"
  done
  [ "$before" = "$(sha256sum "$a")" ] || fail "$a: the archive changed"
  ls "$a".kestrune* >/dev/null 2>&1 && fail "$a: progress files left"
  [ ! -e t ] || fail "$a: a destination was made"
done

finish
