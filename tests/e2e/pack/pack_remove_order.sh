#!/usr/bin/env bash
# pack --remove-sources never removes a file before the archive and the
# journal that names it are flushed, in a fresh run and in a resume. The run
# is killed at the journal's flush just after a batch's records were written
# (so the records may never reach the disk), then run again under strace: in
# every run, each removal from the folder comes after a flush of the partial
# archive and a flush of the journal made since the last batch's removals.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace unzip sha256sum
private_disk 16m
export KESTRUNE_TEST_THRESHOLDS="batch_units=2"

cd disk || exit 1
disk="$work/disk"
journal="$disk/d.zip.kestrune-pack"
partial="$disk/d.zip.kestrune-packing"
cmd=(pack --remove-sources --store --keep-free 0 --yes d -o d.zip)
make_folder() {
  rm -rf d d.zip* back
  mkdir d
  for i in 1 2 3 4 5 6; do head -c 20000 /dev/urandom >"d/f$i"; done
  before="$(tree_manifest d)"
}

# The order of flushes and removals in a trace of strace -y: a removal in
# the folder is an error unless the partial archive and the journal (the
# file itself, or its replacement followed by a flush of its folder) were
# flushed since the last flush of the folder's removals.
check_order() {
  awk -v d="<$disk/d>" -v disk="<$disk>" -v partial="<$partial>" -v journal="<$journal>" \
    -v tmp="<$journal.tmp>" -v what="$1" '
    / (fsync|fdatasync)\(/ {
      if (index($0, partial)) a = 1
      if (index($0, journal)) j = 1
      if (index($0, tmp)) t = 1
      if (t && index($0, disk ")")) j = 1
    }
    / syncfs\(/ { a = 0; j = 0; t = 0 }
    / unlinkat\(/ && index($0, d) && !(a && j) {
      print what ": a file was removed before the " (a ? "journal" : "archive") " was flushed: " $0; bad = 1; exit
    }
    END { exit bad }' "$work/trace" || fail "$1: the order of flushes and removals"
}
traced() { run_cmd strace -f -qq -y -o "$work/trace" -e trace=fsync,fdatasync,syncfs,unlinkat "$bin" "${cmd[@]}"; }
completes() {
  [ "$status" -eq 0 ] || fail "$1: status $status: $err"
  [ ! -e d ] && [ "$(ls -A)" = d.zip ] || fail "$1: left $(ls -A)"
  mkdir back && unzip -q d.zip -d back || fail "$1: unzip fails"
  [ "$before" = "$(tree_manifest back)" ] || fail "$1: the archive does not hold what the folder held"
}

# A fresh run, whole.
make_folder
traced
check_order "fresh run"
completes "fresh run"

# Killed at the journal's flush after the first and the second batch's
# records were written, then resumed.
for n in 1 2; do
  make_folder
  strace_fault -P "$journal" "fsync,fdatasync:signal=KILL:when=$n" "${cmd[@]}"
  [ "$status" -eq 137 ] || fail "kill $n: status $status: $err"
  [ -e "$journal" ] || fail "kill $n: no journal"
  traced
  check_order "resume after kill $n"
  completes "resume after kill $n"
done
finish
