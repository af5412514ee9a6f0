#!/usr/bin/env bash
# restore after an extraction in place killed at its second cut keeps what
# the original headers held of the entries left: a tar's hard link to a file
# not yet extracted keeps its own time (also one before 1970 or far ahead)
# and mode, and a 7z keeps its empty
# file and empty folder and every entry's creation and access times. The
# extracted copies of entries without data go back into the archive.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools tar strace
# One unit a batch, so that the second cut falls between entries.
export KESTRUNE_TEST_THRESHOLDS=batch_units=1,ahead_batches=1

# ---- tar: a hard link whose target stays in the archive, with a time that
# octal digits hold, one before 1970 and one past what eleven digits hold
# (GNU tar writes those two in base 256)
for when in '2021-05-06 07:08:09' '1960-05-06 07:08:09' '2300-01-02 03:04:05'; do
  rm -rf t && mkdir -p t/src
  head -c 300000 /dev/urandom >t/src/a
  head -c 200000 /dev/urandom >t/src/target
  ln t/src/target t/src/link
  head -c 300000 /dev/urandom >t/src/z
  chmod 600 t/src/target
  touch -d "$when UTC" t/src/target
  tar --format=gnu -cf t/m.tar -C t/src a target link z
  (
    cd t || exit 1
    strace_fault ftruncate:signal=KILL:when=2 extract m.tar --yes --keep-free 64MB -o x
    [ "$status" -eq 137 ] || fail "tar $when: the extraction was not killed: $status $err"
    run restore m.tar
    [ "$status" -eq 0 ] || fail "tar $when: restore: $status $err"
    listed="$(TZ=UTC tar -tvf m.tar 2>&1)"
    [[ "$listed" == *"hrw------- "*" 0 ${when%:*} link link to target"* ]] ||
      fail "tar $when: the kept link lost its time or mode: $listed"
    run extract m.tar --yes --keep-free 64MB -o again
    [ "$status" -eq 0 ] || fail "tar $when: extracting the restored archive: $status $err"
    [ "$(stat -c %i again/link)" = "$(stat -c %i again/target)" ] || fail "tar $when: the link is not a hard link"
    [ "$failures" -eq 0 ]
  ) || failures=$((failures + 1))
done

# ---- 7z: an empty file and an empty folder, and creation and access times
if have_tools 7zz; then
  mkdir -p z/src/emptydir z/src/sub
  for i in 1 2 3 4; do head -c 50000 /dev/urandom >"z/src/f$i"; done
  head -c 3000 /dev/urandom >z/src/sub/g
  : >z/src/empty
  touch -d '2020-01-02 03:04:05' z/src/empty z/src/emptydir z/src/f1
  (cd z/src && 7zz a -ms=off -mtc=on -mta=on ../m.7z . >/dev/null)
  (
    cd z || exit 1
    times() { 7zz l -slt "$1" | awk '/^Path = /{p=substr($0,8)} /^(Modified|Created|Accessed|Attributes) = /{print p ": " $0}'; }
    times m.7z >before
    strace_fault ftruncate:signal=KILL:when=2 extract m.7z --yes -o x
    [ "$status" -eq 137 ] || fail "7z: the extraction was not killed: $status $err"
    [ -e x/empty ] && [ -d x/emptydir ] || fail "7z: the entries without data were not extracted first"
    run restore m.7z
    [ "$status" -eq 0 ] || fail "7z: restore: $status $err"
    7zz t m.7z >tested 2>&1 || fail "7z: 7zz t: $(tail -3 tested)"
    (cd x && find . ! -type d | sed 's|^\./||') >extracted
    # Every entry whose file the tree does not hold, with the times it had.
    awk -F': ' 'NR == FNR { x[$0] = 1; next } $1 != "m.7z" && !($1 in x)' extracted before >want
    times m.7z | grep -v '^m.7z: ' >got
    diff want got >/dev/null || fail "7z: the restored archive lists otherwise: $(diff want got)"
    grep -q '^empty: Created = ' got && grep -q '^emptydir: Accessed = ' got ||
      fail "7z: the empty file or folder is missing: $(cat got)"
    [ ! -e x/empty ] && [ ! -e x/emptydir ] || fail "7z: the copies of the entries without data stayed"
    run extract m.7z --yes -o x
    [ "$status" -eq 0 ] || fail "7z: extracting the restored archive: $status $err"
    diff -r src x >/dev/null || fail "7z: the tree differs after extracting the restored archive"
    [ "$(stat -c %Y x/empty) $(stat -c %Y x/emptydir)" = "$(stat -c %Y src/empty) $(stat -c %Y src/emptydir)" ] ||
      fail "7z: the empty file or folder lost its time"
    [ "$failures" -eq 0 ]
  ) || failures=$((failures + 1))
fi

finish
