#!/usr/bin/env bash
# restore with each of its flushes failing in turn (EIO, injected by strace):
# before the journal goes, the restore fails with status 1 and running it
# again completes it; from the journal's removal on the archive is restored,
# so a failed flush of its folder is a warning after a success, and no
# progress file is left beside the restored archive.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip unzip
export KESTRUNE_TEST_THRESHOLDS=batch_units=1,ahead_batches=1

mkdir src
for i in 1 2 3 4; do head -c 100000 /dev/urandom >"src/f$i"; done
zip -qr m.zip src
mkdir orig && mv src orig/
# Stopped at its second cut: one entry extracted, the others in the archive.
strace_fault ftruncate:signal=KILL:when=2 extract m.zip --yes -o x
[ -e m.zip.kestrune ] || { fail "the extraction did not stop with a journal"; finish; }
tar -cf stopped.tar m.zip* x state

fresh() { rm -rf m.zip* x state && tar -xf stopped.tar; }
left() { ls m.zip.kestrune* 2>/dev/null; }

restored="Archive restored. m.zip is a standard zip archive again and contains the 3 entries not yet extracted."
strace_count fsync,fdatasync restore m.zip
[ "$status" -eq 0 ] || fail "restore: status $status: $err"
flushes="$calls"
warned=0
for n in $(seq 1 "$flushes"); do
  fresh
  strace_fault "fsync,fdatasync:error=EIO:when=$n" restore m.zip
  err="$(grep -v '^strace: ' "$work/err")"
  case "$status" in
    0)
      [ "$(head -n1 <<<"$out")" = "$restored" ] || fail "flush $n: '$out'"
      [ -z "$(left)" ] || fail "flush $n: a success left $(left)"
      if [ -n "$err" ]; then
        [ "$(head -n1 <<<"$err")" = "warning: the archive is restored, but syncing directory $work: Input/output error. Should the computer stop before the disk has written the folder, $work/m.zip.kestrune may come back: delete it then" ] ||
          fail "flush $n: '$err'"
        warned=1
      fi
      ;;
    1)
      [[ "$err" == *"Input/output error"* ]] || fail "flush $n: $err"
      [ -e m.zip.kestrune ] || fail "flush $n: a failure without the journal: $(left)"
      run restore m.zip
      [ "$status" -eq 0 ] && [ -z "$(left)" ] || fail "flush $n: restore again: status $status: $err $(left)"
      ;;
    *) fail "flush $n: status $status: $err" ;;
  esac
  unzip -tq m.zip >/dev/null || fail "flush $n: the restored archive does not test"
  run extract m.zip --yes -o x
  diff -r orig x >/dev/null || fail "flush $n: the files differ after extracting the restored archive"
done
[ "$warned" -eq 1 ] || fail "no failed flush of the $flushes came after the journal's removal"

finish
