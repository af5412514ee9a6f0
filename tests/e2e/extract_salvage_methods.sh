#!/usr/bin/env bash
# `kestrune extract --salvage` on ZIPs in other methods than deflate, and
# encrypted, each cut inside its central directory: every entry comes back
# byte for byte (the encrypted ones with the password given), streamed
# archives whose local headers leave the sizes out included; without the
# password the encrypted entries are listed as lost and the status is 6.
set -uo pipefail
source "$(dirname "$0")/common.bash"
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

# salvaged NAME STATUS ARGS...: salvages NAME.zip into NAME.out with ARGS;
# the status is STATUS and, when it is 0, every file is there with its bytes.
salvaged() {
  local name="$1" want="$2" f
  shift 2
  run extract "$name.zip" --salvage -o "$name.out" "$@"
  [ "$status" -eq "$want" ] || fail "$name: status $status: $err"
  [ "$want" -eq 0 ] || return 0
  for f in $files; do cmp -s "$name.out/$f" "src/$f" || fail "$name: $f differs"; done
}

(cd src && zip -q -Z bzip2 ../bz.zip $files) || fail "zip -Z bzip2"
cut_in_index bz.zip bz-cut.zip
salvaged bz-cut 0
# Streamed, the local headers leave the compressed sizes to data
# descriptors: the bzip2 streams tell where each entry ends.
(cd src && zip -q -Z bzip2 - $files | cat >../bz-streamed.zip) || fail "zip -Z bzip2 -"
cut_in_index bz-streamed.zip bz-streamed-cut.zip
salvaged bz-streamed-cut 0

# ZipCrypto, written to a file and streamed (check byte from the time).
(cd src && zip -q -P 'pass word' ../zc.zip $files) || fail "zip -P"
cut_in_index zc.zip zc-cut.zip
salvaged zc-cut 0 --password 'pass word'
printf 'pass word\n' >pw.txt
chmod 600 pw.txt
rm -rf zc-cut.out
salvaged zc-cut 0 --password-file pw.txt
(cd src && zip -q -P 'pass word' - $files | cat >../zc-streamed.zip) || fail "zip -P -"
cut_in_index zc-streamed.zip zc-streamed-cut.zip
salvaged zc-streamed-cut 0 --password 'pass word'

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

# What 7-Zip writes: LZMA (with its end marker), xz, Deflate64, and AES-256.
if have_tools 7zz; then
  for m in LZMA XZ Deflate64; do
    (cd src && 7zz a -tzip -mm=$m -mx=5 "../7z-$m.zip" $files >/dev/null) || fail "7zz -mm=$m"
    cut_in_index "7z-$m.zip" "7z-$m-cut.zip"
    salvaged "7z-$m-cut" 0
  done
  (cd src && 7zz a -tzip -mem=AES256 -p'pass word' ../aes.zip $files >/dev/null) || fail "7zz AES"
  cut_in_index aes.zip aes-cut.zip
  salvaged aes-cut 0 --password 'pass word'
  rm -rf aes-cut.out
  salvaged aes-cut 6 --password 'not it'
  [[ "$err" == *"numbers.txt (at byte 0): the password given does not open it"* ]] || fail "AES, wrong password: $err"
fi

finish
