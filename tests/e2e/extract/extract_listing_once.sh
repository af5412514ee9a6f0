#!/usr/bin/env bash
# A compressed tar is decoded once per command for its listing: check reads
# the archive once, and an extraction that matches --only or --exclude
# patterns against the listing before it opens the archive again reads it
# once for the listing and once for the data.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace tar gzip

mkdir -p src/docs
head -c 1000000 /dev/urandom >src/noise.bin
printf 'one\n' >src/docs/a.txt
printf 'two\n' >src/docs/b.txt
tar czf t.tar.gz src || { echo "tar failed"; exit 1; }
rm -rf src
size="$(stat -c %s t.tar.gz)"

# reads_of_archive ARGS...: runs the program; sets bytes to what it read of
# the archive and passes to that in whole archive lengths.
reads_of_archive() {
  strace_count -P "$work/t.tar.gz" read,pread64 "$@"
  bytes="$(awk '/= [0-9]+$/ { n += $NF } END { print n + 0 }' "$work/trace")"
  passes=$((bytes / size))
}

reads_of_archive check t.tar.gz
[ "$status" -eq 0 ] || fail "check: status $status ($err)"
[ "$passes" -eq 1 ] || fail "check: read $bytes bytes of the $size-byte archive"

reads_of_archive extract t.tar.gz --only 'src/docs/*' -o only
[ "$status" -eq 0 ] || fail "extract --only: status $status ($err)"
[ "$passes" -eq 2 ] || fail "extract --only: read $bytes bytes of the $size-byte archive"
[ "$(cat only/src/docs/a.txt only/src/docs/b.txt)" = "$(printf 'one\ntwo')" ] && [ ! -e only/src/noise.bin ] ||
  fail "extract --only: $(cd only && find . | sort | tr '\n' ' ')"

reads_of_archive extract t.tar.gz --exclude src/noise.bin --keep-archive -o rest
[ "$status" -eq 0 ] || fail "extract --exclude: status $status ($err)"
[ "$passes" -eq 2 ] || fail "extract --exclude: read $bytes bytes of the $size-byte archive"
[ -e rest/src/docs/a.txt ] && [ ! -e rest/src/noise.bin ] || fail "extract --exclude: $(cd rest && find . | sort | tr '\n' ' ')"

finish
