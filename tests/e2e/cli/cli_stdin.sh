#!/usr/bin/env bash
# Cost: 15 seconds, roughly, on the slower of the release and checked builds.
# `kestrune extract -`: a tar, plain or compressed, piped in gives the tree
# `tar x` gives; a second run writes nothing and keeps every file; a cut
# stream, a ZIP, an empty input and a terminal are refused with their
# statuses; a full disk stops the run with status 3 and says what was kept;
# where files cannot be created without a name, a file named like a working
# file is never touched.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools tar gzip bzip2 xz zstd pzstd python3 script unshare strace
[ "$(id -u)" -eq 0 ] || skip "needs root to mount a tmpfs"
in_mount_namespace

# Runs the program with standard input from a file.
run_in() {
  local input="$1"
  shift
  { "$bin" "$@" <"$input" >"$out_file" 2>"$err_file"; } 2>/dev/null
  status=$?
  out="$(cat "$out_file")"
  err="$(cat "$err_file")"
}

# Every path below a folder with its type, permissions, time, content digest
# or link target, and which files share an inode.
tree_of() {
  python3 - "$1" <<'PY'
import hashlib, os, stat, sys
root = sys.argv[1]
inodes = {}
for folder, dirs, files in sorted(os.walk(root)):
    dirs.sort()
    for name in sorted(dirs + files):
        p = os.path.join(folder, name)
        st = os.lstat(p)
        rel = os.path.relpath(p, root)
        if stat.S_ISLNK(st.st_mode):
            print(rel, "link", os.readlink(p))
        elif stat.S_ISDIR(st.st_mode):
            print(rel, "dir", oct(st.st_mode & 0o7777), int(st.st_mtime))
        else:
            group = inodes.setdefault(st.st_ino, rel)
            digest = hashlib.sha256(open(p, "rb").read()).hexdigest()
            print(rel, "file", oct(st.st_mode & 0o7777), int(st.st_mtime), digest, "same as " + group)
PY
}

mkdir -p src/d/sub/deeper src/d/ro "src/d/$(printf 'n%.0s' {1..120})"
printf 'hello\n' >src/d/a.txt
: >src/d/empty
head -c 300000 /dev/urandom >src/d/sub/b.bin
printf 'long\n' >"src/d/$(printf 'n%.0s' {1..120})/$(printf 'f%.0s' {1..130})"
printf 'deep\n' >src/d/sub/deeper/c
printf 'read only\n' >src/d/ro/r
ln -s ../a.txt src/d/sub/up
ln src/d/a.txt src/d/hard
chmod 640 src/d/a.txt
chmod 750 src/d/sub
chmod 555 src/d/ro
touch -d '2020-01-02 03:04:05' src/d/sub/b.bin src/d/sub/deeper src/d/sub
tar -C src --format=pax -cf plain.tar d
tar -C src -czf d.tgz d
tar -C src -cjf d.tbz2 d
tar -C src -cJf d.txz d
tar -C src --zstd -cf d.tzst d
mkdir want && tar -C want -xf plain.tar
expected="$(tree_of want)"

for input in plain.tar d.tgz d.tbz2 d.txz d.tzst; do
  run_in "$input" extract - -o "out-$input"
  [ "$status" -eq 0 ] || fail "$input: status $status: $err"
  [ "$(tree_of "out-$input")" = "$expected" ] || fail "$input: the tree differs from tar's:
$(diff <(echo "$expected") <(tree_of "out-$input"))"
done
kind_word() { case "$1" in plain.tar) echo tar ;; d.tgz) echo tar.gz ;; d.tbz2) echo tar.bz2 ;; d.txz) echo tar.xz ;; *) echo tar.zst ;; esac; }
[ "$out" = "Extracted 6 files (300.0 KB), 5 folders and 2 links from a $(kind_word d.tzst) on standard input into out-d.tzst." ] ||
  fail "the summary: $out"

# Several gzip members, bzip2 and xz streams (xz with padding between them)
# and zstd frames are one stream.
head -c 10240 plain.tar >part1
tail -c +10241 plain.tar >part2
{ gzip -c part1; gzip -c part2; } >multi.tgz
{ bzip2 -c part1; bzip2 -c part2; } >multi.tbz2
{ xz -c part1; printf '\0\0\0\0'; xz -c part2; } >multi.txz
{ zstd -q -c part1; zstd -q -c part2; } >multi.tzst
for input in multi.tgz multi.tbz2 multi.txz multi.tzst; do
  run_in "$input" extract - -o "out-$input"
  [ "$status" -eq 0 ] || fail "$input: status $status: $err"
  [ "$(tree_of "out-$input")" = "$expected" ] || fail "$input: the tree differs from tar's"
done
# pzstd begins its stream with a skippable frame (50 2A 4D 18, then its
# length), which the pipe passes over as the file road does.
pzstd -q -c plain.tar >d.pzst
[ "$(head -c 4 d.pzst | od -An -tx1 | tr -d ' \n')" = 502a4d18 ] || fail "pzstd wrote no skippable frame first"
{ cat d.pzst | "$bin" extract - -o out-pzst >"$out_file" 2>"$err_file"; } 2>/dev/null
status=$? err="$(cat "$err_file")"
[ "$status" -eq 0 ] || fail "pzstd through a pipe: status $status: $err"
[ "$(tree_of out-pzst)" = "$expected" ] || fail "pzstd through a pipe: the tree differs from tar's"
{ xz -c part1; printf '\0\0'; xz -c part2; } >badpad.txz
run_in badpad.txz extract - -o out-badpad
[ "$status" -eq 4 ] || fail "xz padding of 2 bytes: status $status: $err"

# The same stream again: nothing written, every file kept and listed.
before="$(find out-d.tgz -printf '%p %i %T@ %C@\n' | sort)"
run_in d.tgz extract - -o out-d.tgz
[ "$status" -eq 0 ] || fail "second run: status $status: $err"
[ "$(find out-d.tgz -printf '%p %i %T@ %C@\n' | sort)" = "$before" ] || fail "the second run changed the destination"
head="$(echo "$out" | head -2)"
[ "$head" = "Extracted 0 files (0 B), 0 folders and 0 links from a tar.gz on standard input into out-d.tgz.
8 entries already in the folder were kept as they were and not extracted:" ] || fail "second run's report: $out"
echo "$out" | grep -qx '  d/sub/b.bin' || fail "second run does not list d/sub/b.bin: $out"

# A damaged block in the middle of a bzip2 or xz stream of many blocks: the
# decoder's words, status 4, and every file named has its own content: none
# decoded from the damaged block or after it.
mkdir -p many/m
python3 - <<'PY'
import random
r = random.Random(7)
words = ["".join(r.choice("abcdefghij") for _ in range(r.randint(2, 8))) for _ in range(2000)]
for i in range(300):
    with open(f"many/m/f{i:03}", "w") as f:
        f.write(" ".join(r.choice(words) for _ in range(1500)))
PY
tar -C many -cf many.tar m
bzip2 -1 -c many.tar >many.tbz2
xz -T2 --block-size=200KiB -c many.tar >many.txz
for input in many.tbz2 many.txz; do
  python3 - "$input" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
b[len(b) // 2] ^= 0x10
open("bad-" + p, "wb").write(b)
PY
  run_in "bad-$input" extract - -o "out-bad-$input"
  [ "$status" -eq 4 ] || fail "bad-$input: status $status: $err"
  case "$input" in
    *.tbz2) words="the bzip2 data is damaged (a block or its checksum is wrong)" ;;
    *) words="the xz data is damaged (the data is corrupt)" ;;
  esac
  [[ "$err" == *"$words"* ]] || fail "bad-$input: $err"
  named=0
  for f in "out-bad-$input"/m/*; do
    [ -e "$f" ] || continue
    cmp -s "$f" "many/m/${f##*/}" || fail "bad-$input: ${f##*/} was named with other bytes"
    named=$((named + 1))
  done
  [ "$named" -gt 0 ] && [ "$named" -lt 200 ] || fail "bad-$input: $named files named"
done

# A stream cut after its last entry, before the end marker: the files are
# written, no link is made, status 4.
python3 - <<'PY'
data = open("plain.tar", "rb").read()
end = len(data)
while end >= 512 and data[end - 512:end] == bytes(512):
    end -= 512
open("cut.tar", "wb").write(data[:end])
PY
gzip -c cut.tar >cut.tgz
links="$(tar -tvf plain.tar | awk '$1 ~ /^[lh]/ { print $6 }')"
[ "$(echo "$links" | wc -l)" -eq 2 ] || fail "the fixture's links: $links"
for input in cut.tar cut.tgz; do
  run_in "$input" extract - -o "out-$input"
  [ "$status" -eq 4 ] || fail "$input: status $status: $err"
  case "$err" in
    "error: the stream ended before the tar's end marker, so it was cut off, such as by a download that stopped. 6 files (300.0 KB) were extracted into out-$input before this and are kept. Running the same command again reads the stream from the start and keeps every file already there") ;;
    *) fail "$input: $err" ;;
  esac
  [ -e "out-$input/d/sub/deeper/c" ] || fail "$input: the files before the cut are missing"
  for link in $links; do
    [ ! -e "out-$input/$link" ] && [ ! -L "out-$input/$link" ] || fail "$input: the link $link was made"
  done
done

# Refusals before anything is written.
printf 'PK\003\004rest of a zip' >a.zip
run_in a.zip extract - -o refused
[ "$status" -eq 1 ] || fail "ZIP: status $status"
[ "$err" = "error: standard input is a ZIP archive, whose index is at its end where a pipe arrives last, which cannot be extracted from a pipe. Save it to a file first, then run \`kestrune extract FILE\`, which extracts it in place" ] ||
  fail "ZIP: $err"
run_in /dev/null extract - -o refused
[ "$status" -eq 1 ] || fail "empty: status $status"
[ "$err" = "error: standard input is empty: pipe a tar, .tar.gz, .tar.bz2, .tar.xz or .tar.zst in" ] || fail "empty: $err"
[ ! -e refused ] || fail "a refused input created the destination"
script -qec "$bin extract - -o refused; echo status=\$?" /dev/null >"$work/tty" 2>&1 </dev/null
grep -q "error: standard input is a terminal. Pipe an archive in, as in \`curl -L URL | kestrune extract -\`" "$work/tty" ||
  fail "terminal: $(cat "$work/tty")"
grep -q "status=1" "$work/tty" || fail "terminal: $(cat "$work/tty")"
run_in plain.tar extract - --only x -o refused
[ "$status" -eq 2 ] || fail "--only: status $status"
echo "$err" | head -1 | grep -qx "error: \`extract -\` reads one tar from standard input and cannot be combined with --only. Save the archive to a file to use it" ||
  fail "--only: $err"

# A zstd frame whose window is beyond the decoder's limit is not damage.
head -c 200000 /dev/urandom >wide
tar -cf - wide | zstd -q --long=30 -c >wide.tzst
run_in wide.tzst extract - -o wide-out
[ "$status" -eq 1 ] || fail "wide window: status $status: $err"
echo "$err" | grep -q "beyond the 134.2 MB limit" || fail "wide window: $err"

# A 20 MiB disk keeping 10 MB free takes three files of 3 MB.
mkdir disk
mount -t tmpfs -o size=20m tmpfs "$work/disk" || skip "cannot mount a tmpfs here"
at_exit "umount '$work/disk'"
mkdir five
for i in 1 2 3 4 5; do head -c 3000000 /dev/urandom >"five/f$i"; done
tar -cf five.tar five/f1 five/f2 five/f3 five/f4 five/f5
run_in five.tar extract - -o disk/out --keep-free 10MB
[ "$status" -eq 3 ] || fail "full disk: status $status: $err"
[[ "$err" =~ ^"error: disk/out has "1[12]\.[0-9]" MB free, and writing 'five/f4' (3.0 MB) would leave less than the 10.0 MB to keep free. 3 files (9.0 MB) were extracted into disk/out before this and are kept. Running the same command again reads the stream from the start and keeps every file already there"$ ]] ||
  fail "full disk: $err"
for i in 1 2 3; do cmp -s "five/f$i" "disk/out/five/f$i" || fail "full disk: f$i differs"; done
[ ! -e disk/out/five/f4 ] || fail "full disk: f4 was written"

# The sanitizers' runtime writes and reads /proc itself: a write failed for
# every caller, or /proc hidden, breaks it before the program. Those two
# cases run on the plain build only.
plain_build() { [ -z "${ASAN_OPTIONS:-}" ] && [ -z "${TSAN_OPTIONS:-}" ]; }

# The disk filling while a file is written (the second file's first write
# fails: 1 MiB writes, f1 takes three) stops the run with status 3; the first file stays, the second has no name.
if plain_build; then
  { strace -f -qq -o /dev/null -e trace=write -e inject=write:error=ENOSPC:when=4 \
    "$bin" extract - -o filled <five.tar >"$out_file" 2>"$err_file"; } 2>/dev/null
  status=$?
  [ "$status" -eq 3 ] || fail "disk filled: status $status: $(cat "$err_file")"
  grep -q "the disk filled while 'five/f2' was written. 1 file (3.0 MB) was extracted into filled before this and is kept" "$err_file" ||
    fail "disk filled: $(cat "$err_file")"
  cmp -s five/f1 filled/five/f1 || fail "disk filled: f1 differs"
  [ ! -e filled/five/f2 ] || fail "disk filled: f2 has a name"
fi

# Killed as it names its second file, then run again: the same files and
# links, and no file under its name was ever partial. The folders the killed
# run made were there before the second, which leaves them as it finds them.
{ strace -f -qq -o /dev/null -e trace=linkat -e inject=linkat:signal=KILL:when=2 \
  "$bin" extract - -o killed <d.tgz >"$out_file" 2>"$err_file"; } 2>/dev/null
[ "$(find killed -type f | wc -l)" -eq 1 ] || fail "killed: $(find killed -type f)"
run_in d.tgz extract - -o killed
[ "$status" -eq 0 ] || fail "after the kill: status $status: $err"
no_dirs() { grep -v '^[^ ]* dir '; }
[ "$(tree_of killed | no_dirs)" = "$(echo "$expected" | no_dirs)" ] || fail "after the kill: the tree differs from tar's:
$(diff <(echo "$expected" | no_dirs) <(tree_of killed | no_dirs))"

# A hard link whose target was already in the folder (kept, so not written
# by this run) is not made: an entry not extracted, so it is listed on
# standard error with --quiet too, and the run exits 6, not 0.
mkdir -p hl/d && printf 'one\n' >hl/d/one && ln hl/d/one hl/d/two && tar -C hl -cf hl.tar d/one d/two
for quiet in "" -q; do
  rm -rf out-hl && mkdir -p out-hl/d && printf 'mine\n' >out-hl/d/one
  run_in hl.tar $quiet extract - -o out-hl
  [ "$status" -eq 6 ] || fail "link to a kept target $quiet: status $status: $err"
  [ "$err" = "Did not make 1 hard link, whose target this run did not write or changed after it was written:
  d/two" ] || fail "link to a kept target $quiet: '$err'"
  [ -z "$quiet" ] || [ -z "$out" ] || fail "link to a kept target -q: '$out'"
  [ ! -e out-hl/d/two ] && [ "$(cat out-hl/d/one)" = mine ] || fail "link to a kept target $quiet: the folder changed"
done

# Where files cannot be made without a name (no proc file system), each is
# written under a working name of this run's own: a file of the user's named
# like a working file stays as it is, and a run that stops leaves nothing.
no_proc() { unshare -m bash -c 'mount -t tmpfs none /proc && exec "$@"' bash "$@"; }
if plain_build; then
  mkdir -p named/d/sub
  printf 'mine\n' >named/d/sub/b.bin.kestrune-pipe
  mine="$(stat -c '%i %Y' named/d/sub/b.bin.kestrune-pipe)"
  { no_proc "$bin" extract - -o named <plain.tar >"$out_file" 2>"$err_file"; } 2>/dev/null
  status=$?
  [ "$status" -eq 0 ] || fail "named: status $status: $(cat "$err_file")"
  [ "$(cat named/d/sub/b.bin.kestrune-pipe)" = mine ] && [ "$(stat -c '%i %Y' named/d/sub/b.bin.kestrune-pipe)" = "$mine" ] ||
    fail "named: the user's file was touched"
  # The folders made before the run keep their own mode and time, and the
  # user's file is left out of the comparison.
  without_d() { grep -v -e '^d dir ' -e '^d/sub dir ' -e '^d/sub/b.bin.kestrune-pipe '; }
  [ "$(tree_of named | without_d)" = "$(echo "$expected" | without_d)" ] || fail "named: the tree differs from tar's:
  $(diff <(echo "$expected" | without_d) <(tree_of named | without_d))"
  head -c 200000 plain.tar >inside.tar
  { no_proc "$bin" extract - -o named-cut <inside.tar >"$out_file" 2>"$err_file"; } 2>/dev/null
  status=$?
  [ "$status" -eq 4 ] || fail "named cut: status $status: $(cat "$err_file")"
  [ -z "$(find named-cut -name '*.kestrune-pipe*')" ] || fail "named cut left $(find named-cut -name '*.kestrune-pipe*')"
fi

finish
