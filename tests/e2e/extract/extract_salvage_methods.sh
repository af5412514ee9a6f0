#!/usr/bin/env bash
# `kestrune extract --salvage` on ZIPs in other methods than deflate, and
# encrypted, each cut inside its central directory: every entry comes back
# byte for byte (the encrypted ones with the password given) and is named as
# salvaged without its index record, with status 6; streamed
# archives whose local headers leave the sizes out included; without the
# password the encrypted entries are listed as lost and the status is 6.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip python3

mkdir -p src/sub
seq 1 40000 >src/numbers.txt
head -c 70000 /dev/urandom >src/random.bin
seq 1 3000 | sed 's/$/ some text/' >src/sub/text.txt
files="numbers.txt random.bin sub/text.txt"

# cut_in_index WHOLE CUT: CUT holds WHOLE up to the middle of its first
# central directory record.
cut_in_index() {
  local at
  at="$(python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).start_dir + 23)' "$1")" ||
    fail "$1: not a ZIP"
  head -c "$at" "$1" >"$2"
}

# flip FILE OFFSET: inverts the bits of one byte of FILE.
flip() {
  python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 0xff]))' "$1" "$2" ||
    fail "flip $1"
}

# salvaged NAME STATUS ARGS...: salvages NAME.zip into NAME.out with ARGS;
# the status is STATUS and, when it is 0, every file is there with its bytes.
# STATUS "cut" is an archive cut inside its first index record: every file is
# there with its bytes, none is lost, and each is named as salvaged without
# its record, with the status 6 of a salvage that could not restore all.
salvaged() {
  local name="$1" want="$2" f
  shift 2
  run extract "$name.zip" --salvage -o "$name.out" "$@"
  if [ "$want" = cut ]; then
    [ "$status" -eq 6 ] || fail "$name: status $status: $err"
    [[ "$err" == *"could not be salvaged"* ]] && fail "$name: entries lost: $err"
    [ "$(head -1 <<<"$err")" = "3 files were salvaged without their record in the index (central directory), which the archive's end cuts off:" ] ||
      fail "$name: $err"
    for f in $files; do
      grep -q "^$f (at byte [0-9]*): its permissions are not applied" "$name.out/kestrune-damaged-entries.txt" ||
        fail "$name: $f is not in the report"
    done
  else
    [ "$status" -eq "$want" ] || fail "$name: status $status: $err"
    [ "$want" -eq 0 ] || return 0
  fi
  for f in $files; do cmp -s "$name.out/$f" "src/$f" || fail "$name: $f differs"; done
}

(cd src && zip -q -Z bzip2 ../bz.zip $files) || fail "zip -Z bzip2"
cut_in_index bz.zip bz-cut.zip
salvaged bz-cut cut
# Streamed, the local headers leave the compressed sizes to data
# descriptors: the bzip2 streams tell where each entry ends.
(cd src && zip -q -Z bzip2 - $files | cat >../bz-streamed.zip) || fail "zip -Z bzip2 -"
cut_in_index bz-streamed.zip bz-streamed-cut.zip
salvaged bz-streamed-cut cut

# ZipCrypto, written to a file and streamed (check byte from the time).
(cd src && zip -q -P 'pass word' ../zc.zip $files) || fail "zip -P"
cut_in_index zc.zip zc-cut.zip
salvaged zc-cut cut --password 'pass word'
printf 'pass word\n' >pw.txt
chmod 600 pw.txt
rm -rf zc-cut.out
salvaged zc-cut cut --password-file pw.txt
(cd src && zip -q -P 'pass word' - $files | cat >../zc-streamed.zip) || fail "zip -P -"
cut_in_index zc-streamed.zip zc-streamed-cut.zip
salvaged zc-streamed-cut cut --password 'pass word'
# Stored and streamed, the local headers' sizes leave out the 12 bytes of
# the encryption header: no descriptor stands there, the one after the
# data gives the end.
(cd src && zip -q -0 -P 'pass word' - $files | cat >../zc-stored-streamed.zip) || fail "zip -0 -P -"
cut_in_index zc-stored-streamed.zip zc-stored-streamed-cut.zip
salvaged zc-stored-streamed-cut cut --password 'pass word'

# Without the password, nothing is written and each entry is named.
cp zc-cut.zip zc-nopw.zip
salvaged zc-nopw 6
for f in $files; do
  [[ "$err" == *"  $f (at byte "*"): it is encrypted, and no password was given (--password)"* ]] ||
    fail "no password: $f not listed: $err"
  [ -e "zc-nopw.out/$f" ] && fail "no password: $f written"
done
grep -q "numbers.txt (at byte 0): it is encrypted, and no password was given (--password)" \
  zc-nopw.out/kestrune-damaged-entries.txt || fail "no password: not in the report"

# The entries of a ZIP rewritten as a streaming writer leaves them: flag 3
# set, CRC-32 and sizes zero in the local headers and given by signed data
# descriptors after the data; no index.
cat >streamed.py <<'EOF'
import struct, sys, zipfile
path, out = sys.argv[1], sys.argv[2]
raw = open(path, 'rb').read()
res = b''
for i in sorted(zipfile.ZipFile(path).infolist(), key=lambda i: i.header_offset):
    o = i.header_offset
    nlen, xlen = struct.unpack('<HH', raw[o + 26:o + 30])
    head = bytearray(raw[o:o + 30 + nlen + xlen])
    head[6:8] = struct.pack('<H', struct.unpack('<H', head[6:8])[0] | 8)
    head[14:26] = bytes(12)
    data = raw[o + len(head):o + len(head) + i.compress_size]
    res += bytes(head) + data + struct.pack('<IIII', 0x08074b50, i.CRC, i.compress_size, i.file_size)
open(out, 'wb').write(res)
EOF

# What 7-Zip writes: LZMA (with its end marker), xz, Deflate64, and AES-256;
# each also streamed, its end found by decoding (and for AES the
# authentication code checked over exactly the data found).
if have_tools 7zz; then
  for m in LZMA XZ Deflate64; do
    (cd src && 7zz a -tzip -mm=$m -mx=5 "../7z-$m.zip" $files >/dev/null) || fail "7zz -mm=$m"
    cut_in_index "7z-$m.zip" "7z-$m-cut.zip"
    salvaged "7z-$m-cut" cut
    python3 streamed.py "7z-$m.zip" "7z-$m-streamed.zip" || fail "streamed $m"
    salvaged "7z-$m-streamed" 6
    [[ "$err" == *"could not be salvaged"* ]] && fail "streamed $m: entries lost: $err"
    for f in $files; do cmp -s "7z-$m-streamed.out/$f" "src/$f" || fail "streamed $m: $f differs"; done
  done
  (cd src && 7zz a -tzip -mem=AES256 -p'pass word' ../aes.zip $files >/dev/null) || fail "7zz AES"
  cut_in_index aes.zip aes-cut.zip
  salvaged aes-cut cut --password 'pass word'
  rm -rf aes-cut.out
  salvaged aes-cut 6 --password 'not it'
  [[ "$err" == *"numbers.txt (at byte 0): the password given does not open it"* ]] || fail "AES, wrong password: $err"
  python3 streamed.py aes.zip aes-streamed.zip || fail "streamed AES"
  salvaged aes-streamed 6 --password 'pass word'
  [[ "$err" == *"could not be salvaged"* ]] && fail "streamed AES: entries lost: $err"
  for f in $files; do cmp -s "aes-streamed.out/$f" "src/$f" || fail "streamed AES: $f differs"; done
  # One byte changed inside the encrypted data of a stored entry: that entry
  # alone is lost, by its authentication code, known size or not.
  for name in aes-cut aes-streamed; do
    cp "$name.zip" "$name-tampered.zip"
    at="$(python3 -c 'import sys; print(open(sys.argv[1], "rb").read().index(b"random.bin") + 2000)' "$name.zip")"
    flip "$name-tampered.zip" "$at"
    salvaged "$name-tampered" 6 --password 'pass word'
    [[ "$err" == *"random.bin (at byte "*"): its data does not match its authentication code"* ]] ||
      fail "$name, tampered: $err"
    [ -e "$name-tampered.out/random.bin" ] && fail "$name, tampered: random.bin written"
    cmp -s "$name-tampered.out/numbers.txt" src/numbers.txt || fail "$name, tampered: numbers.txt differs"
    cmp -s "$name-tampered.out/sub/text.txt" src/sub/text.txt || fail "$name, tampered: sub/text.txt differs"
  done
  # The authentication code of the streamed first entry changed: found by
  # decoding, its data is checked against the code that follows it.
  cp aes-streamed.zip aes-mac.zip
  at="$(python3 -c 'import sys; print(open(sys.argv[1], "rb").read().index(b"PK\x07\x08") - 5)' aes-mac.zip)"
  flip aes-mac.zip "$at"
  salvaged aes-mac 6 --password 'pass word'
  [[ "$err" == *"numbers.txt (at byte 0): its data does not match its authentication code"* ]] ||
    fail "changed code: $err"
  [ -e aes-mac.out/numbers.txt ] && fail "changed code: numbers.txt written"
  cmp -s aes-mac.out/random.bin src/random.bin || fail "changed code: random.bin differs"
fi

finish
