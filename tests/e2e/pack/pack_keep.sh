#!/usr/bin/env bash
# Cost: 170 seconds, roughly, on the slower of the release and checked builds.
# pack --keep-source from outside: the archive read by unzip, python3's
# zipfile and zipinfo, unpacked by unzip and by kestrune extract into what the
# folder holds (modes, links, times), and the refusals that write nothing.
source "$(dirname "$0")/../common.bash"
need_tools unzip zipinfo python3
export TZ=UTC

# A folder's listing: path, type and mode, whole-second mtime (not of links,
# which neither unzip nor extraction sets), link target, size and content
# digest.
listing() {
  (cd "$1" && { find . -mindepth 1 ! -type l -printf '%p %y %m %TY%Tm%Td%TH%TM%TS %s\n' | sed 's/\.[0-9]* / /' &&
    find . -type l -printf '%p %y %m %l %s\n'; } | sort &&
    find . -type f -print0 | sort -z | xargs -0r sha256sum)
}

mkdir -p src/sub/deep src/empty
printf 'hello\n' >src/a.txt
seq 1 200000 >src/sub/numbers.txt
head -c 1048576 /dev/urandom >src/random.bin
: >src/zero
printf 'ü' >"src/sub/grüße ☃.txt"
ln -s a.txt src/link
ln -s ../a.txt src/sub/up
ln -s ../../../outside src/sub/deep/away
chmod 600 src/a.txt
chmod 755 src/sub/numbers.txt
chmod 751 src/sub
chmod 700 src/sub/deep
touch -h -d '2001-02-03 04:05:06' src/a.txt src/link src/sub/numbers.txt
touch -d '1999-12-31 23:59:58' src/sub/deep src/empty src/sub
before="$(listing src)"
mkdir dest

run pack --keep-source src -o dest/src.zip
[ "$status" -eq 0 ] || fail "pack: status $status: $err"
[[ "$out" == *"Packed 5 files, 3 folders and 3 links into $work/dest/src.zip ("*"of the files' size). The folder was not changed." ]] ||
  fail "pack: summary: $out"
[[ "$err" == "note: 1 symbolic link points outside the folder. Stored as links, never followed; the archive does not hold what they point to:
  sub/deep/away -> ../../../outside" ]] || fail "pack: note: $err"
[ "$before" = "$(listing src)" ] || fail "pack: the folder changed"
[ ! -e dest/src.zip.kestrune-pack-part ] || fail "pack: the working file stayed"

unzip -tq dest/src.zip >/dev/null || fail "unzip -t"
python3 -m zipfile -t dest/src.zip >/dev/null || fail "python3 -m zipfile -t"
info="$(zipinfo -v dest/src.zip)"
[ "$(grep -c 'file system or operating system of origin:      Unix' <<<"$info")" -eq 11 ] || fail "zipinfo: not Unix"
grep -q 'extended local header:                          yes' <<<"$info" && fail "zipinfo: a data descriptor"
grep -q 'Unix file attributes (120777 octal):            lrwxrwxrwx' <<<"$info" || fail "zipinfo: no link"
grep -q 'Unix file attributes (040751 octal):            drwxr-x--x' <<<"$info" || fail "zipinfo: folder mode"
# The flags and methods, which zipinfo does not show as such.
python3 - dest/src.zip <<'EOF' || fail "python3: flags, methods and sizes"
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
by = {i.filename: i for i in z.infolist()}
assert all(i.flag_bits == 0x800 for i in z.infolist()), [hex(i.flag_bits) for i in z.infolist()]
assert by["random.bin"].compress_type == 0 and by["random.bin"].compress_size == 1048576
assert by["zero"].compress_type == 0 and by["zero"].file_size == 0 and by["zero"].CRC == 0
assert by["sub/numbers.txt"].compress_type == 8
assert "sub/grüße ☃.txt" in by and "empty/" in by
EOF

mkdir unzipped && (cd unzipped && unzip -q ../dest/src.zip) || fail "unzip"
[ "$before" = "$(listing unzipped)" ] || fail "unzip: contents differ: $(diff <(echo "$before") <(listing unzipped))"

run extract dest/src.zip --keep-archive
[ "$status" -eq 0 ] || fail "kestrune extract: status $status: $err"
[ "$before" = "$(listing dest/src)" ] || fail "kestrune extract: contents differ: $(diff <(echo "$before") <(listing dest/src))"

# ---- --check writes nothing; the default archive goes beside the folder
run pack --keep-source src --check
[ "$status" -eq 0 ] || fail "--check: status $status: $err"
[[ "$out" == *"  archive                      $work/src.zip"*"Nothing was written." ]] || fail "--check: $out"
[ ! -e src.zip ] || fail "--check wrote the archive"
# "." packs the current folder into an archive beside it.
cd src && run pack --keep-source . --check --level 2
cd "$work" || exit 1
[[ "$out" == *"  archive                      $work/src.zip"$'\n'"  method                       deflate, level 2"$'\n'* ]] ||
  fail "--check of .: $out"
run pack --keep-source src --store --check --quiet
[ "$status" -eq 0 ] && [ -z "$out" ] || fail "--check --quiet: status $status, '$out'"
run pack --keep-source src -o dest/src.zip
[ "$status" -eq 1 ] || fail "existing archive: status $status"
[ "$err" = "error: $work/dest/src.zip already exists. pack never overwrites a file; choose another name or remove it. Nothing was written" ] ||
  fail "existing archive: $err"

# ---- refusals: status 1, nothing written
export HOME="$work/home/me"
mkdir -p "$HOME/docs"
snapshot() { find "$work" -path "$work/state" -prune -o -print | grep -v "^$work/\(out\|err\)$" | sort; }
refused() {
  local want="$1"
  shift
  local was
  was="$(snapshot)"
  run pack --keep-source "$@"
  [ "$status" -eq 1 ] || fail "$*: status $status"
  [ "$err" = "error: $want" ] || fail "$*: '$err'"
  [ "$was" = "$(snapshot)" ] || fail "$*: something was written"
}
refused "/ is the root of a drive. Pack a folder on it instead" / -o "$work/root.zip"
refused "/etc is a system folder or the home folder, which pack does not take whole. Pack a folder inside it instead" \
  /etc -o "$work/etc.zip"
refused "$HOME is a system folder or the home folder, which pack does not take whole. Pack a folder inside it instead" \
  "$HOME" -o "$work/me.zip"
refused "$work/home holds $HOME, a system folder or the home folder, which pack does not take whole. Pack a folder inside it instead" \
  home -o "$work/home.zip"
refused "pack writes a ZIP archive; name it x.zip. Nothing was written" src -o x.tar

mkdir odd
: >"odd/a:b"
: >'odd/c\d'
mkfifo odd/fifo
: >odd/fine
refused "3 items in this folder cannot be packed, so nothing was written:
  a:b: the name holds a colon (a slash in the Finder), which ZIP readers take for a drive; rename it
  c\\d: the name holds a backslash, which ZIP readers take for a folder separator; rename it
  fifo: not a file, folder or link (a device, pipe or socket)" odd
mkdir many
for i in 00 01 02 03 04 05 06 07 08 09 10; do : >"many/n:$i"; done
was="$(snapshot)"
run pack --keep-source many
[ "$status" -eq 1 ] || fail "eleven problems: status $status"
[[ "$err" == "error: 11 items in this folder cannot be packed, so nothing was written:"$'\n'"  n:00: "*$'\n'"  n:09: the name"*"rename it"$'\n'"  and 1 more" ]] ||
  fail "eleven problems: '$err'"
[ "$was" = "$(snapshot)" ] || fail "eleven problems: something was written"

# ---- 65,535 entries: the end records go ZIP64, and Python reads them
mkdir count
python3 -c 'import os; [open(f"count/{i:05}", "w").close() for i in range(65535)]'
run pack --keep-source count -o count.zip --quiet
[ "$status" -eq 0 ] || fail "65535 files: status $status: $err"
[ -z "$out" ] || fail "65535 files: --quiet printed '$out'"
python3 - count.zip <<'EOF' || fail "65535 files: python3 reads no ZIP64 end record"
import sys, zipfile
data = open(sys.argv[1], "rb").read()
assert data.find(b"PK\x06\x06") >= 0 and data.find(b"PK\x06\x07") >= 0
assert len(zipfile.ZipFile(sys.argv[1]).infolist()) == 65535
EOF

finish
