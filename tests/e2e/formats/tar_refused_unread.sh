#!/usr/bin/env bash
# A tar in one xz block or one zstd frame is refused in place from the
# stream's layout alone, by extract and check alike: a byte damaged inside
# the compressed data, which any decode would meet, does not change the
# answer, and of the xz archive only its headers and index are read.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace tar xz zstd

mkdir -p src/docs
head -c 2000000 /dev/urandom >src/noise.bin
printf 'one\n' >src/docs/a.txt
tar cf t.tar src || { echo "tar failed"; exit 1; }
rm -rf src
xz -T1 -c t.tar >t.tar.xz && zstd -q -c t.tar >t.tar.zst || { echo "packing failed"; exit 1; }
rm t.tar

# Inverts a byte halfway through the archive, inside its compressed data:
# written over with a fixed value, a byte that already held it (one archive
# in 256, of random data) stayed as it was.
damage_middle() {
  local size byte
  size="$(stat -c %s "$1")"
  byte="$(od -An -tu1 -j $((size / 2)) -N1 "$1" | tr -d ' ')"
  printf "\\x$(printf %02x $((byte ^ 0xff)))" | dd of="$1" bs=1 seek=$((size / 2)) conv=notrunc status=none
}

keep_advice="Run the command again with --keep-archive to extract it and keep the archive, or extract it with another program"
for kind in xz:"one xz block" zst:"one zstd frame"; do
  a="t.tar.${kind%%:*}"
  damage_middle "$a"
  want="error: the archive's whole tar is inside ${kind#*:}, so nothing of the archive can be freed as it is extracted. $keep_advice"
  before="$(sha256sum "$a")"
  for cmd in "extract $a -o dest" "check $a"; do
    # shellcheck disable=SC2086
    run $cmd
    [ "$status" -eq 1 ] || fail "$cmd: status $status ($err)"
    [ "$err" = "$want" ] || fail "$cmd: $err"
  done
  [ "$(sha256sum "$a")" = "$before" ] || fail "$a changed"
  [ ! -e dest ] && [ ! -e "$a.kestrune" ] || fail "$a: something was written: $(ls)"
  # Decoding meets the damage, so the refusals above decoded nothing.
  run extract "$a" -o kept --keep-archive
  [ "$status" -ne 0 ] || fail "$a with --keep-archive: the damage went unnoticed"
  rm -rf kept
done

size="$(stat -c %s t.tar.xz)"
strace_count -P "$work/t.tar.xz" read,pread64 extract t.tar.xz -o dest
bytes="$(awk '/= [0-9]+$/ { n += $NF } END { print n + 0 }' "$work/trace")"
[ "$status" -eq 1 ] || fail "traced extract: status $status ($err)"
[ "$bytes" -lt $((size / 100)) ] || fail "read $bytes bytes of the $size-byte t.tar.xz to refuse it"
finish
