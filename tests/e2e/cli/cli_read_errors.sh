#!/usr/bin/env bash
# Cost: 49 seconds, roughly, on the slower of the release and checked builds.
# A read that the disk fails (EIO, injected by strace) while test, the
# checks before an extraction (--verify-first, a sums file, an .sfv file) or
# the opening read the archive is a failure of this machine, not damage:
# status 1 with the system's words, never the damaged status 4, never the
# word "damaged" (but in UnRAR's own words for bad data, quoted), and nothing
# changed.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip 7zz sha256sum xz gzip

mkdir src
head -c 300000 /dev/urandom >src/a.bin
echo "small" >src/b.txt
zip -qr a.zip src
7zz a -bso0 a.7z src
tar -czf a.tar.gz src
xz -c src/a.bin >a.bin.xz
gzip -c src/a.bin >a.bin.gz
tar -cf t.tar src
split -b 100000 -d -a 3 --numeric-suffixes=1 t.tar t.tar.
rm t.tar
python3 - <<'PY'
import glob, zlib
with open("t.sfv", "w") as f:
    for p in sorted(glob.glob("t.tar.0*")):
        f.write("%s %08X\n" % (p, zlib.crc32(open(p, "rb").read())))
PY
have_tools rar && rar a -idq a.rar src

# The state of the scratch folder that no failed run may change.
state() { find . -path ./state -prune -o -path ./out -prune -o -path ./err -prune -o -path ./unpacked -prune -o -type f -print0 | sort -z | xargs -0 sha256sum; }

# Runs one case with one injected failure (SYSCALL:when=N on PATH) and
# checks what every failing read must give: status 1 (0 when ANY is set and
# the run passed the failure by), never damage, PATH unchanged. With a first
# line, that line of standard error, and nothing in the folder changed.
check_eio() {
  local name="$1" inject="$2" path="$3" first="$4" before after archive
  shift 4
  before="$(state)" archive="$(sha256sum <"$path")"
  strace_fault -P "$work/$path" "${inject%%:*}:error=EIO:${inject#*:}" "$@"
  err="$(grep -v '^strace: ' "$work/err")"
  after="$(state)"
  rm -rf unpacked ./*.kestrune*
  [ "$archive" = "$(sha256sum <"$path")" ] || fail "$name, $inject: the archive changed"
  [ "$status" -eq 0 ] && [ -n "${ANY:-}" ] && return
  [ "$status" -eq 1 ] || fail "$name, $inject: status $status: $err"
  [[ "$err" != *"damaged"* ]] || fail "$name, $inject: called damage: $err"
  failed=1
  [ -n "$first" ] || return
  [ "$(head -n1 <<<"$err")" = "$first" ] || fail "$name, $inject: '$(head -n1 <<<"$err")'"
  [ "$before" = "$after" ] || fail "$name, $inject: something changed"
}

# Every read the archive's decoding makes, each failed in turn. A read
# whose failure the run passes by (a second copy read later) may give 0;
# any other gives status 1, and at least one does. An extraction may fail
# after its check, with progress saved, but never changes a kept archive.
sweeps=("test a.zip" "test a.7z" "test a.tar.gz" "test a.bin.xz" "test a.bin.gz"
  "extract a.zip --verify-first --keep-archive --yes -o unpacked"
  "extract a.7z --verify-first --keep-archive --yes -o unpacked")
[ -e a.rar ] && sweeps+=("test a.rar")
for c in "${sweeps[@]}"; do
  read -ra args <<<"$c"
  archive="${args[1]}"
  strace_count -P "$work/$archive" pread64 "${args[@]}"
  rm -rf unpacked ./*.kestrune*
  [ "$status" -eq 0 ] || fail "$c: status $status before any failure: $err"
  failed=0
  for n in $(seq 1 "$calls"); do ANY=1 check_eio "$c" "pread64:when=$n" "$archive" "" "${args[@]}"; done
  [ "$failed" -eq 1 ] || fail "$c: no failed read of $calls gave status 1"
done
# UnRAR reads the volumes itself, with read(), and tells a failed read of a
# header as the archive's end. strace counts each thread's calls apart, so
# only the reads before the first read of a file's data are failed: the
# opening's, on one thread. (A failed read of data UnRAR tells as bad data:
# told apart below.)
if [ -e a.rar ]; then
  run_cmd strace -f -qq -o "$work/trace" -P "$work/a.rar" -e trace=read "$bin" test a.rar
  calls="$(grep 'read(' "$work/trace" | grep -n ', 300000)\|"small' | head -n1 | cut -d: -f1)"
  failed=0
  for n in $(seq 1 $((calls - 1))); do ANY=1 check_eio "test a.rar" "read:when=$n" a.rar "" test a.rar; done
  [ "$failed" -eq 1 ] || fail "test a.rar: no failed header read of $((calls - 1)) gave status 1"
fi
# A failed read of data UnRAR tells as bad data; the check after it reads
# the data again, so a volume whose reads fail from UnRAR's first read of its
# data on is a failed read, not damage. Only UnRAR's decoding reads the
# second volume with read(), on one thread, so strace's count is that
# thread's. An extraction in place consumes the set: it is made anew.
if have_tools rar; then
  mkdir rsrc
  head -c 1500000 /dev/urandom | od -An -tx1 | head -c 2000000 >rsrc/r.txt
  make_set() { rm -f s.part*.rar && (cd rsrc && rar a -ma5 -v500k -idq ../s.rar r.txt); }
  while IFS='|' read -r first args; do
    read -ra args <<<"$args"
    make_set
    run_cmd strace -f -qq -o "$work/trace" -P "$work/s.part2.rar" -e trace=read "$bin" "${args[@]}"
    rm -rf unpacked ./*.kestrune*
    n="$(awk '/ read\(/ { c[$1]++ } / read\(.*, [0-9][0-9][0-9][0-9]+\) += / { print c[$1]; exit }' "$work/trace")"
    [ -n "$n" ] || { fail "${args[*]}: no read of the data"; continue; }
    make_set
    # The message quotes UnRAR's words for bad data, so it is compared whole
    # instead of searched for the word damaged.
    before="$(sha256sum s.part*.rar)"
    strace_fault -P "$work/s.part2.rar" "read:error=EIO:when=$n+" "${args[@]}"
    err="$(grep -v '^strace: ' "$work/err")"
    [ "$before" = "$(sha256sum s.part*.rar)" ] || fail "${args[*]}: the volumes changed"
    [ "$status" -eq 1 ] || fail "${args[*]}: status $status: $err"
    [ "$(head -n1 <<<"$err")" = "${first//@/$work}" ] || fail "${args[*]}: '$(head -n1 <<<"$err")'"
    rm -rf unpacked ./*.kestrune*
  done <<EOF
error: part of the archive could not be read, so it was not verified; no files were extracted: decoding 'r.txt': the data is damaged or fails its checksum (UnRAR error 12), and part of the file could not be read from its volumes: one is no longer where it was, is shorter, failed a read, or holds other headers than it did when the archive was opened. So this says nothing about the file, and nothing was saved as damaged. Check that every volume is there and can be read, then run the command again: reading @/s.part2.rar: Input/output error|test s.part1.rar
error: decoding 'r.txt': the data is damaged or fails its checksum (UnRAR error 12), and part of the file could not be read from its volumes: one is no longer where it was, is shorter, failed a read, or holds other headers than it did when the archive was opened. So this says nothing about the file, and nothing was saved as damaged. Check that every volume is there and can be read, then run the command again: reading @/s.part2.rar: Input/output error|extract s.part1.rar --yes -o unpacked
EOF
fi

# The whole-archive checks, each with its first line. test's decoding of a
# tar.gz runs on one thread, so its last read is a data read of the check.
strace_count -P "$work/a.tar.gz" pread64 test a.tar.gz
sha256sum a.zip >a.zip.sha256
while IFS='|' read -r name inject path first args; do
  read -ra args <<<"$args"
  check_eio "$name" "$inject" "$path" "${first//@/$work}" "${args[@]}"
done <<EOF
test --verify|pread64:when=$calls|a.tar.gz|error: part of the archive could not be read, so it was not verified; no files were extracted: reading the archive: Input/output error|test a.tar.gz
test, sums file|read:when=1|a.zip|error: reading @/a.zip to check its SHA-256. Nothing was modified: Input/output error|test a.zip
extract, sums file|read:when=1|a.zip|error: reading @/a.zip to check its SHA-256. Nothing was modified: Input/output error|extract a.zip --yes -o unpacked
extract --sha256|read:when=1|a.zip|error: reading @/a.zip to check its SHA-256. Nothing was modified: Input/output error|extract a.zip --sha256 $(cut -d' ' -f1 a.zip.sha256) --no-checksum-file --yes -o unpacked
test, .sfv|read:when=1|t.tar.002|error: reading @/t.tar.002. Nothing was modified: Input/output error|test t.tar.001
extract, .sfv|read:when=1|t.tar.002|error: reading @/t.tar.002. Nothing was modified: Input/output error|extract t.tar.001 --yes -o unpacked
EOF

# The listing of a plain tar reads its headers in windows that take the
# entries' data too. A failed read of a window is no failure of the listing
# (the bytes it needs are read again alone, and the rows are the same); a
# failed read of a header's own bytes is a failure, never damage.
tar -cf p.tar src
run list p.tar
listed="$out"
strace_count -P "$work/p.tar" pread64 list p.tar
window="$(grep 'pread64(' "$work/trace" | grep -n ', 65536, ' | head -n1 | cut -d: -f1)"
alone="$(grep 'pread64(' "$work/trace" | grep -n ', 512, [1-9][0-9]*) ' | head -n1 | cut -d: -f1)"
[ -n "$window" ] && [ -n "$alone" ] || fail "list p.tar: no window and no lone header read: $(cat "$work/trace")"
for n in $(seq 1 "$calls"); do
  strace_fault -P "$work/p.tar" "pread64:error=EIO:when=$n" list p.tar
  err="$(grep -v '^strace: ' "$work/err")"
  if [ "$status" -eq 0 ]; then
    [ "$out" = "$listed" ] || fail "list p.tar, read $n failing: other rows: $out"
  else
    [ "$status" -eq 1 ] || fail "list p.tar, read $n failing: status $status: $err"
    [[ "$err" == *"Input/output error"* && "$err" != *"damaged"* ]] || fail "list p.tar, read $n failing: $err"
  fi
  [ "$n" != "$window" ] || [ "$status" -eq 0 ] || fail "list p.tar: a failed window read failed the listing: $err"
  [ "$n" != "$alone" ] || [ "$status" -eq 1 ] || fail "list p.tar: a failed header read was passed by"
done

finish
