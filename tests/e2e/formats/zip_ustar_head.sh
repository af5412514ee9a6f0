#!/usr/bin/env bash
# A ZIP whose first local header holds "ustar" at byte 257, in a long first
# name or in an extra field, is a ZIP: no tar header sums up there. `test`
# and an extraction in place read it as the peers do; a tar whose first name
# starts with the bytes of a ZIP local header is still a tar.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3 unzip 7zz tar

python3 - <<'PY' || fail "the fixtures could not be made"
import struct, zipfile
# The name begins at byte 30 of the local header: byte 257 is its 228th.
name = "d" * 100 + "/" + "e" * 126 + "ustar.txt"
assert name[227:232] == "ustar"
with zipfile.ZipFile("name.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(name, b"under a long name\n")
    z.writestr("second.txt", b"second\n")
# "a.txt" ends at 35: byte 257 is the 223rd of the extra field, the 219th of its block's data.
info = zipfile.ZipInfo("a.txt", (2020, 1, 1, 0, 0, 0))
data = bytearray(b"." * 230)
data[218:223] = b"ustar"
info.extra = struct.pack("<HH", 0x6B6B, len(data)) + bytes(data)
with zipfile.ZipFile("extra.zip", "w") as z:
    z.writestr(info, b"behind an extra field\n")
    z.writestr("second.txt", b"second\n")
for n in ("name.zip", "extra.zip"):
    assert open(n, "rb").read()[257:262] == b"ustar", n
PY
# A tar whose first name is "PK", 3, 4 and more: its checksum adds up.
mkdir src && printf 'a tar\n' >"src/PK"$'\x03\x04'"-tar.txt" && (cd src && tar -cf ../pk.tar PK*) &&
  [ "$(head -c 4 pk.tar | od -An -tx1 | tr -d ' ')" = 504b0304 ] || fail "the tar could not be made"

for archive in name.zip extra.zip pk.tar; do
  rm -rf ref && mkdir ref
  case "$archive" in
    *.zip) unzip -qq "$archive" -d ref && 7zz t "$archive" >/dev/null 2>&1 </dev/null ||
      fail "$archive: the peers do not read it" ;;
    *) tar -xf "$archive" -C ref || fail "$archive: tar does not read it" ;;
  esac
  rm -rf "папка-$archive" && mkdir "папка-$archive" && cp "$archive" "папка-$archive/"
  run test "папка-$archive/$archive"
  [ "$status" -eq 0 ] || fail "$archive: test: status $status: $err"
  run extract "папка-$archive/$archive" -y --keep-free 0 -o "目的地-$archive"
  [ "$status" -eq 0 ] || fail "$archive: status $status: $err"
  [ "$(tree_manifest "目的地-$archive")" = "$(tree_manifest ref)" ] || fail "$archive: the files differ from the peer's"
  [ -z "$(ls -A "папка-$archive")" ] || fail "$archive: leaves $(ls -A "папка-$archive")"
done

finish
