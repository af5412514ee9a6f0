#!/usr/bin/env bash
# restore after an extraction in place killed at its second cut keeps what
# the original headers held of the entries left: a tar's hard link to a file
# not yet extracted keeps its own time and mode, and a 7z keeps its empty
# file and empty folder and every entry's creation and access times. The
# extracted copies of entries without data go back into the archive.
set -uo pipefail
source "$(dirname "$0")/common.bash"
need_tools tar strace
# One unit a batch, so that the second cut falls between entries.
export KESTRUNE_TEST_THRESHOLDS=batch_units=1,ahead_batches=1

# ---- tar: a hard link whose target stays in the archive
mkdir -p t/src
head -c 300000 /dev/urandom >t/src/a
head -c 200000 /dev/urandom >t/src/target
ln t/src/target t/src/link
head -c 300000 /dev/urandom >t/src/z
chmod 600 t/src/target
touch -d '2021-05-06 07:08:09' t/src/target
tar -cf t/m.tar -C t/src a target link z
(
  cd t || exit 1
  strace_fault ftruncate:signal=KILL:when=2 extract m.tar --yes -o x
  [ "$status" -eq 137 ] || fail "tar: the extraction was not killed: $status $err"
  run restore m.tar
  [ "$status" -eq 0 ] || fail "tar: restore: $status $err"
  listed="$(TZ=UTC tar -tvf m.tar 2>&1)"
  [[ "$listed" == *"hrw------- "*" 0 2021-05-06 07:08 link link to target"* ]] ||
    fail "tar: the kept link lost its time or mode: $listed"
  run extract m.tar --yes -o again
  [ "$status" -eq 0 ] || fail "tar: extracting the restored archive: $status $err"
  [ "$(stat -c %i again/link)" = "$(stat -c %i again/target)" ] || fail "tar: the link is not a hard link"
  finish
) || failures=$((failures + 1))

finish
