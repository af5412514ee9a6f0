#!/usr/bin/env bash
# Cost: 20 seconds, roughly, on the slower of the release and checked builds.
# A solid LZMA2 block that 7-Zip wrote with eight threads resets its
# dictionary every few MiB: walked as a stream, its segments are decoded by
# worker threads ahead of the one that writes, in place and with
# --keep-archive, to the tree `7zz x` gives.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz strace python3

# Blocks of 1 MiB and more are walked as streams.
export KESTRUNE_TEST_THRESHOLDS=progressive=1048576

mkdir -p src
python3 - src <<'PY'
import os, random, sys
r = random.Random(5)
words = ["archive", "segment", "restart", "chunk", "worker", "block", "point", "thread"]
for i in range(3):
    with open(os.path.join(sys.argv[1], "text%d.txt" % i), "w") as f:
        n = 0
        while n < 16 << 20:
            line = " ".join(r.choice(words) + str(r.randrange(100000)) for _ in range(12)) + "\n"
            f.write(line)
            n += len(line)
PY
(cd src && 7zz a -m0=LZMA2 -md=1m -mmt=8 ../eight.7z . >/dev/null) || fail "7zz could not make the archive"
mkdir ref && (cd ref && 7zz x ../eight.7z >/dev/null) || fail "7zz could not extract the archive"

run check eight.7z
grep -qE 'one solid block holds .* and has [0-9]+ restart points' <<<"$out" ||
  fail "check does not name the block's restart points: $out"

# The threads that decode segments ahead name themselves.
workers() { grep -c 'PR_SET_NAME, "7z chunks"' "$work/trace"; }

cp eight.7z kept.7z
strace_count prctl extract kept.7z -y --keep-archive -o kept
[ "$status" -eq 0 ] || fail "--keep-archive: status $status: $out $err"
[ -z "$(diff -r ref kept 2>&1)" ] || fail "--keep-archive: the tree differs from 7zz's"
cmp -s eight.7z kept.7z || fail "--keep-archive changed the archive"
[ "$(workers)" -ge 2 ] || fail "--keep-archive: $(workers) threads decoded ahead"

cp eight.7z inplace.7z
strace_count prctl extract inplace.7z -y --keep-free 0 -o inplace
[ "$status" -eq 0 ] || fail "in place: status $status: $out $err"
[ -z "$(diff -r ref inplace 2>&1)" ] || fail "in place: the tree differs from 7zz's"
[ ! -e inplace.7z ] || fail "in place: the archive is still there"
[ "$(workers)" -ge 2 ] || fail "in place: $(workers) threads decoded ahead"

finish
