#!/usr/bin/env bash
# Cost: 19 seconds, roughly, on the slower of the release and checked builds.
# What a RAR extraction costs grows with its files, not with its files times
# its batches: reads of the archive per file stay level from 1,000 files to
# 8,000 (each batch walks the headers before it again), and larger files
# are decoded by one thread, not a thread each.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools rar unrar strace

# Reads of the archive per 100 files, kept, for an archive of N tiny files.
reads_per_100() {
  local n="$1"
  mkdir "t$n"
  (cd "t$n" && for i in $(seq 1 "$n"); do echo "$i" >"f$i"; done && rar a -ma5 -idq "../t$n.rar" .) ||
    { fail "rar could not make t$n.rar"; echo 0; return; }
  strace_count -P "$work/t$n.rar" read extract "t$n.rar" -y -q --keep-archive -o "o$n"
  [ "$status" -eq 0 ] || fail "$n files: status $status: $err"
  [ "$(find "o$n" -type f | wc -l)" -eq "$n" ] || fail "$n files: not all extracted"
  echo $((calls * 100 / n))
}
small="$(reads_per_100 1000)"
large="$(reads_per_100 8000)"
[ "$small" -gt 0 ] || fail "no reads counted"
# Allow a fifth more: the last batches are short.
[ "$large" -le $((small * 6 / 5 + 10)) ] || fail "reads per 100 files grew from $small at 1,000 files to $large at 8,000"

# Files too large to be decoded whole before they are read go to the
# decoding thread.
mkdir big
for i in $(seq 1 40); do head -c 300000 /dev/urandom >"big/b$i"; done
(cd big && rar a -ma5 -idq ../big.rar .) || fail "rar could not make big.rar"
strace_count clone3,clone extract big.rar -y -q --keep-archive -o threads
[ "$status" -eq 0 ] || fail "threads: status $status: $err"
[ "$(find threads -type f | wc -l)" -eq 40 ] || fail "threads: not all extracted"
[ "$calls" -le 10 ] || fail "$calls threads started for 40 files"
finish
