#!/usr/bin/env bash
# A read of the archive that fails with EIO while its index is read (each
# read in turn, a ZIP, a split ZIP, a 7z, a RAR and a tar.gz alike) is a
# failure of the system, never damage: status 1 with the system's error, and
# a split ZIP names the part it was reading.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace python3 zip 7zz
cd "$work" || exit 1
export XDG_STATE_HOME="$work/state"

mkdir src
python3 - <<'PY'
import random
r = random.Random(2)
for i in range(5):
    open("src/f%d.bin" % i, "wb").write(r.randbytes(40000))
PY
mkdir zip split 7z rar tgz
(cd src && zip -q -r ../zip/a.zip . && zip -q -s 64k -r ../split/a.zip . && 7zz a -bd -bso0 ../7z/a.7z . && tar -czf ../tgz/a.tar.gz .)
have_rar=0
if have_tools rar; then
  (cd src && rar a -idq ../rar/a.rar .) && have_rar=1
fi

# archive  the file whose reads fail  the calls that fail (a RAR's own reader
# reads its index with pread64; what UnRAR reads itself is not ours to see)
cases=("zip/a.zip zip/a.zip pread64,read" "split/a.zip split/a.zip pread64,read" "7z/a.7z 7z/a.7z pread64,read"
  "tgz/a.tar.gz tgz/a.tar.gz pread64,read")
[ "$have_rar" -eq 1 ] && cases+=("rar/a.rar rar/a.rar pread64")
for c in "${cases[@]}"; do
  read -r archive part calls <<<"$c"
  faults=0
  for call in ${calls//,/ }; do
    for n in $(seq 1 12); do
      strace_fault -o "$work/trace" -P "$work/$part" "$call:error=EIO:when=$n" list "$archive"
      grep -q "(INJECTED)" "$work/trace" || break
      [ "$status" -eq 0 ] && continue # a read the reader does again
      faults=$((faults + 1))
      [ "$status" -eq 1 ] || fail "$archive, $call $n: status $status: $err"
      [[ "$err" == *"Input/output error"* ]] || fail "$archive, $call $n: no system error: $err"
      [[ "$err" != *damaged* ]] || fail "$archive, $call $n: taken for damage: $err"
      if [ "$archive" = split/a.zip ]; then
        [[ "$err" == *"$work/$part"* ]] || fail "$archive, $call $n: the part is not named: $err"
      fi
    done
  done
  [ "$faults" -ge 1 ] || fail "$archive: no failed read stopped the listing"
done

finish
