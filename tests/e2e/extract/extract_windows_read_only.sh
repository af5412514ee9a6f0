#!/usr/bin/env bash
# Entries of a ZIP, 7z and RAR made on Windows carry DOS attributes only:
# the read-only attribute is kept as a mode without write bits (0444 for a
# file, 0555 for a folder, under umask 022), what is not read-only gets the
# usual mode (0666 or 0777 less the umask) in all three, and a read-only
# folder still receives its files.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz python3
umask 022

mkdir -p src/rodir
printf 'read only\n' >src/ro.txt
printf 'writable\n' >src/rw.txt
printf 'inside\n' >src/rodir/in.txt

# ZIP: made on FAT (version made by 0), attributes in the low byte.
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("w.zip", "w") as z:
    for name, attr in [("ro.txt", 0x21), ("rw.txt", 0x20), ("rodir/", 0x11), ("rodir/in.txt", 0x20)]:
        i = zipfile.ZipInfo(name)
        i.create_system, i.external_attr = 0, attr
        z.writestr(i, b"" if name.endswith("/") else open("src/" + name, "rb").read())
PY

# 7z: 7zz stores the Unix mode above the attributes (bit 0x8000 set); the
# attributes property (0x15, all defined, not external) is rewritten to the
# DOS half alone, read-only set where the entry should be, and both CRCs of
# the uncompressed header made right again.
chmod 444 src/ro.txt && chmod 555 src/rodir
(cd src && 7zz a -bso0 -mhc=off ../w.7z ro.txt rw.txt rodir) || exit 1
python3 - <<'PY'
import struct, zlib
b = bytearray(open("w.7z", "rb").read())
offset, size = struct.unpack_from("<QQ", b, 12)
start = 32 + offset
header = b[start:start + size]
count = 4
at = header.find(bytes([0x15, 2 + 4 * count, 1, 0]))
assert at > 0, "no attributes property"
for i in range(count):
    p = at + 4 + 4 * i
    value = struct.unpack_from("<I", header, p)[0]
    assert value & 0x8000, hex(value)
    low = value & 0x7FFF
    if not (value >> 16) & 0o200:
        low |= 0x01
    struct.pack_into("<I", header, p, low)
b[start:start + size] = header
struct.pack_into("<I", b, 28, zlib.crc32(header))
struct.pack_into("<I", b, 8, zlib.crc32(bytes(b[12:32])))
open("w.7z", "wb").write(b)
PY

# RAR 4, host Windows, stored entries: the marker, the archive header, a
# block per entry (HEAD_CRC is the low half of the CRC-32 of the rest), the
# end block.
python3 - <<'PY'
import zlib
le16 = lambda v: v.to_bytes(2, "little")
le32 = lambda v: v.to_bytes(4, "little")
def block(kind, flags, body):
    rest = bytes([kind]) + le16(flags) + le16(7 + len(body)) + body
    return le16(zlib.crc32(rest) & 0xFFFF) + rest
out = b"Rar!\x1a\x07\x00" + block(0x73, 0, le16(0) + le32(0))
for name, attr, flags in [("ro.txt", 0x21, 0), ("rw.txt", 0x20, 0), ("rodir", 0x11, 0xE0), ("rodir\\in.txt", 0x20, 0)]:
    data = b"" if flags else open("src/" + name.replace("\\", "/"), "rb").read()
    body = le32(len(data)) * 2 + bytes([2]) + le32(zlib.crc32(data)) + le32(0x52AE7C4D) + bytes([20, 0x30])
    body += le16(len(name)) + le32(attr) + name.encode()
    out += block(0x74, 0x8000 | flags, body) + data
open("w.rar", "wb").write(out + block(0x7B, 0x4000, b""))
PY

for archive in w.zip w.7z w.rar; do
  run extract "$archive" --yes -o "out-$archive"
  [ "$status" -eq 0 ] || { fail "$archive: status $status: $err"; continue; }
  got="$(cd "out-$archive" && stat -c '%n %a' ro.txt rw.txt rodir rodir/in.txt | tr '\n' ' ')"
  want="ro.txt 444 rw.txt 644 rodir 555 rodir/in.txt 644 "
  [ "$got" = "$want" ] || fail "$archive: modes '$got', not '$want'"
  diff -r src "out-$archive" >/dev/null || fail "$archive: the files differ"
done

# The other hosts whose attributes are DOS attributes (OS/2 HPFS, NTFS as
# the format numbers it and as Info-ZIP does, VFAT): the same modes as FAT,
# as unzip gives them; 7zz reads the attributes of NTFS (11) as it reads
# FAT's, and gives the files the same modes (it leaves a folder writable).
for host in 6 10 11 14; do
  python3 - "$host" <<'PY'
import sys, zipfile
host = int(sys.argv[1])
with zipfile.ZipFile(f"h{host}.zip", "w") as z:
    for name, attr in [("ro.txt", 0x21), ("rw.txt", 0x20), ("rodir/", 0x11), ("rodir/in.txt", 0x20)]:
        i = zipfile.ZipInfo(name)
        i.create_system, i.external_attr = host, attr
        z.writestr(i, b"" if name.endswith("/") else open("src/" + name, "rb").read())
PY
  run extract "h$host.zip" --keep-archive --yes -o "out-h$host"
  [ "$status" -eq 0 ] || { fail "host $host: status $status: $err"; continue; }
  mkdir -p "unzip-h$host" "7zz-h$host"
  unzip -qq "h$host.zip" -d "unzip-h$host" && 7zz x -bso0 -bsp0 "h$host.zip" -o"7zz-h$host" || fail "host $host: a peer failed"
  [ "$(tree_manifest "unzip-h$host" modes)" = "$(tree_manifest "out-h$host" modes)" ] ||
    fail "host $host: modes differ from unzip's"
  if [ "$host" -eq 11 ]; then
    for peer in "out-h$host" "7zz-h$host"; do
      stat -c '%n %a' "$peer"/ro.txt "$peer"/rw.txt "$peer"/rodir/in.txt | sed 's,^[^/]*/,,' >"$peer.modes"
    done
    cmp -s "out-h$host.modes" "7zz-h$host.modes" || fail "host $host: file modes differ from 7zz's"
  fi
  got="$(cd "out-h$host" && stat -c '%n %a' ro.txt rw.txt rodir rodir/in.txt | tr '\n' ' ')"
  [ "$got" = "ro.txt 444 rw.txt 644 rodir 555 rodir/in.txt 644 " ] || fail "host $host: modes '$got'"
done

finish
