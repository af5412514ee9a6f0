#!/usr/bin/env bash
# `kestrune extract -` names files a batch at a time, after one flush of the
# file system: killed at any flush or any naming, every file that has its
# name holds all of its bytes, the files named are a whole number of batches
# (plus those named before the kill), and the same command completes the tree.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools tar gzip strace python3

mkdir src
python3 - src <<'PY'
import os, random, sys
random.seed(7)
for i in range(30):
    d = os.path.join(sys.argv[1], f"d{i % 3}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:02}"), "wb") as f:
        f.write(random.randbytes(random.randint(1, 40000)))
PY
tar -czf a.tar.gz -C src .
export KESTRUNE_TEST_THRESHOLDS=batch_units=8

# Sets named to the count of regular files below dest, and fails for any whose
# bytes differ from the source.
check_named() {
  named=0
  while IFS= read -r -d '' f; do
    named=$((named + 1))
    cmp -s "$f" "src/${f#dest/}" || fail "$1: ${f#dest/} has its name but not its bytes"
  done < <(find dest -type f -print0)
}

# Each kill at the n-th flush leaves exactly the n-1 batches before it named.
for n in 1 2 3; do
  rm -rf dest && mkdir dest
  run_cmd strace -f -qq -o /dev/null -e trace=syncfs -e inject=syncfs:signal=KILL:when="$n" \
    sh -c 'exec "$0" -q extract - -o dest <a.tar.gz' "$bin"
  [ "$status" -eq 137 ] || fail "syncfs $n: not killed ($status): $err"
  check_named "syncfs $n"
  [ "$named" -eq $(((n - 1) * 8)) ] || fail "syncfs $n: $named files named, not $(((n - 1) * 8))"
done

# Killed while a batch is being named: what is named is whole, and the same
# command adds what is missing.
for n in 1 5 9 17; do
  rm -rf dest && mkdir dest
  run_cmd strace -f -qq -o /dev/null -e trace=linkat -e inject=linkat:signal=KILL:when="$n" \
    sh -c 'exec "$0" -q extract - -o dest <a.tar.gz' "$bin"
  [ "$status" -eq 137 ] || fail "linkat $n: not killed ($status): $err"
  check_named "linkat $n"
  [ "$named" -eq $((n - 1)) ] || fail "linkat $n: $named files named, not $((n - 1))"
  run_cmd sh -c 'exec "$0" -q extract - -o dest <a.tar.gz' "$bin"
  [ "$status" -eq 0 ] || fail "linkat $n: the second run ended with $status: $err"
  check_named "linkat $n, run again"
  [ "$named" -eq 30 ] || fail "linkat $n: $named of 30 files after the second run"
done

# One flush for each batch, not one for each file.
rm -rf dest && mkdir dest
run_cmd strace -f -qq -o "$work/trace" -e trace=fsync,fdatasync,syncfs sh -c 'exec "$0" -q extract - -o dest <a.tar.gz' "$bin"
calls="$(grep -cE '(fsync|fdatasync|syncfs)\(' "$work/trace")"
[ "$status" -eq 0 ] || fail "a plain run ended with $status: $err"
[ "$calls" -le 8 ] || fail "$calls flushes for 30 files in batches of 8"
check_named "plain run"
[ "$named" -eq 30 ] || fail "plain run: $named of 30 files"
finish
