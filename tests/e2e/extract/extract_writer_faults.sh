#!/usr/bin/env bash
# Cost: 15 seconds, roughly, on the slower of the release and checked builds.
# A tar.gz extracted in place on the stream road with --writers 4 and 8 and
# the thresholds lowered, so that the large files go to writer threads and a
# restart point comes every 64 KiB: a write that fails (strace, EIO or
# ENOSPC; the N-th write of each thread, and of each writer thread on the
# working files of the large files), and a failed hole punch or cut of the
# archive (fallocate, ftruncate). No run waits for ever for a writer that
# ended on a failure with a flush request queued to it: each ends in time
# with status 1 and the failure's own text (for ENOSPC the full-disk stop,
# which waits under --wait-for-space until its limit), its progress saved or
# the archive as it was, and the same command then completes the tree. The
# cases run several at once, as the fault shows only when the decoder is
# ahead of its writer.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace python3 tar gzip timeout

export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536
# The full-disk wait reads the free space every 100 ms, not every 5 s.
export KESTRUNE_WAIT_POLL_MS=100

mkdir src
python3 - src <<'PY'
import os, random, sys
r = random.Random(80)
os.chdir(sys.argv[1])
for i in range(6):
    open("f%d.bin" % i, "wb").write(r.randbytes(90000 + 17000 * i))
os.makedirs("sub/deep")
for i in range(5):
    open("sub/t%d.txt" % i, "w").write("".join("line %d of t%d\n" % (k, i) for k in range(2000)))
open("sub/deep/e.bin", "wb").write(r.randbytes(300000))
os.makedirs("d2")
open("d2/small.txt", "w").write("small\n")
open("d2/empty", "w").close()
os.symlink("../f0.bin", "d2/lnk")
PY
(cd src && tar -cf - . | gzip -9 >../t.tar.gz) || fail "tar could not make the archive"
expected="$(tree_manifest src links)"
large=(f0.bin f1.bin f2.bin f3.bin f4.bin f5.bin sub/deep/e.bin)

# one_case ID CALL ERRNO N WRITERS [FILE...]: in c/ID, the archive extracted
# with CALL's N-th call of each thread failing with ERRNO (with FILEs, only
# the writes to their working files count: a writer's), then, if it failed,
# the same command again. Writes what went wrong to c/ID/verdict, and what
# the fault hit (none, main or writer) to c/ID/hit.
one_case() {
  local id="$1" call="$2" errno="$3" n="$4" writers="$5"
  shift 5
  local d="$work/c/$id" aim=() more=() f status again=0 verdict="" hit=none e1
  mkdir -p "$d/state" && cp t.tar.gz "$d/"
  cd "$d" || return
  for f in "$@"; do aim+=(-P "$d/out/$f.kestrune-part"); done
  # A writer's full disk waits for space, briefly.
  [ "$errno" = ENOSPC ] && [ $# -gt 0 ] && more=(--wait-for-space=1)
  local cmd=("$bin" extract t.tar.gz -o out -y --keep-free 0 --writers "$writers")
  # Only the traced calls stop the run (seccomp), so that strace slows its
  # writers more than its decoder.
  XDG_STATE_HOME="$d/state" timeout -k 5 60 strace --seccomp-bpf -f -qq -o trace "${aim[@]}" -e trace="$call" \
    -e inject="$call:error=$errno:when=$n" "${cmd[@]}" "${more[@]}" >out1 2>err1 </dev/null
  status=$?
  if grep -q "(INJECTED)" trace; then
    # The first write traced without FILEs is the main thread's first line.
    hit=main
    [ "$call" = write ] && { [ $# -gt 0 ] ||
      [ "$(grep -m1 "(INJECTED)" trace | cut -d' ' -f1)" != "$(head -1 trace | cut -d' ' -f1)" ]; } && hit=writer
  fi
  echo "$hit" >hit
  e1="$(cat err1)"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    verdict+="the run did not end (status $status): $e1; "
  elif [ "$status" -eq 0 ]; then
    # A failed punch the run takes for no support, or a fault it made no way.
    [ "$(tree_manifest out links)" = "$expected" ] && [ ! -e t.tar.gz ] || verdict+="status 0, the tree differs; "
  elif [ "$status" -ne 1 ]; then
    verdict+="status $status: $e1; "
  elif [ "$hit" = none ]; then
    verdict+="failed with no fault injected: $e1; "
  else
    if [ "$errno" = EIO ]; then
      [[ "$e1" == *"Input/output error"* ]] || verdict+="EIO not told: $e1; "
    else
      [[ "$e1" == *"No space left on device"* ]] || verdict+="ENOSPC not told: $e1; "
      if [ $# -gt 0 ]; then
        [[ "$e1" == *"could not be written because the disk filled up"* ]] &&
          [[ "$e1" == *"Waiting for more free space"* ]] && [[ "$e1" == *"Gave up waiting for space."* ]] ||
          verdict+="not the full-disk stop and its wait: $e1; "
      fi
    fi
    if [[ "$e1" == *"Nothing was committed before"* ]]; then
      cmp -s "$work/t.tar.gz" t.tar.gz || verdict+="nothing committed, but the archive changed: $e1; "
    elif [[ "$e1" == *"Progress is saved"* ]]; then
      [ -f t.tar.gz.kestrune ] || verdict+="no journal beside the archive: $e1; "
    else
      verdict+="says nothing of the progress: $e1; "
    fi
    XDG_STATE_HOME="$d/state" timeout -k 5 60 "${cmd[@]}" >out2 2>err2 </dev/null
    again=$?
    [ "$again" -eq 0 ] && [ "$(tree_manifest out links)" = "$expected" ] &&
      [ -z "$(find . -maxdepth 1 -name 't.tar.gz*')" ] ||
      verdict+="the same command again: status $again, left $(find . -maxdepth 1 -name 't.tar.gz*'): $(cat err2); "
  fi
  echo "$verdict" >verdict
}

cases=()
for writers in 4 8; do
  for errno in EIO ENOSPC; do
    # The N-th write of each thread, as the fault was found; the N-th write
    # of each writer thread on the large files; the N-th write of the one
    # file that spans several restart points, where a flush request is most
    # often queued behind the failing write.
    # A sanitizer's runtime probes memory with writes of its own to a pipe
    # and stops the program when one fails, so under a checked build the
    # writes are aimed at the run's files only.
    [ -n "${KESTRUNE_SANITIZED:-}" ] ||
      for n in 12 19 20 21 28; do cases+=("write-$errno-$n-$writers write $errno $n $writers"); done
    for n in 1 12 20; do cases+=("files-$errno-$n-$writers write $errno $n $writers ${large[*]}"); done
    for n in 2 6; do cases+=("e.bin-$errno-$n-$writers write $errno $n $writers sub/deep/e.bin"); done
    # The first and a late hole punch in the archive; its one cut.
    for n in 2 16; do cases+=("fallocate-$errno-$n-$writers fallocate $errno $n $writers"); done
    cases+=("ftruncate-$errno-1-$writers ftruncate $errno 1 $writers")
  done
done
for c in "${cases[@]}"; do
  # shellcheck disable=SC2086  # the case's words
  (one_case $c) &
  while [ "$(jobs -rp | wc -l)" -ge 8 ]; do wait -n; done
done
wait

writer_hits=0
for c in "${cases[@]}"; do
  id="${c%% *}"
  v="$(cat "c/$id/verdict" 2>/dev/null)" || v="no verdict"
  [ -z "$v" ] || fail "$id: $v"
  [ "$(cat "c/$id/hit" 2>/dev/null)" = writer ] && writer_hits=$((writer_hits + 1))
  # These writes are made in every run.
  case "$id" in
    files-*-1-* | e.bin-*) [ "$(cat "c/$id/hit" 2>/dev/null)" = writer ] || fail "$id: no writer's write failed" ;;
  esac
done
echo "writer threads faulted in $writer_hits runs"

finish
