#!/usr/bin/env bash
# pack --remove-sources stopped mid-run. Ctrl+C after a batch is committed:
# status 130, the journal stays, and the files gone from the folder are
# exactly those the journal records; the same command completes. A kill at
# the archive's flush, at the journal's rename and at the first removal:
# the same command completes and the archive holds what the folder held.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace unzip sha256sum python3
private_disk 64m
export KESTRUNE_TEST_THRESHOLDS="batch_units=4"

cd disk || exit 1
make_folder() {
  rm -rf d d.zip* back
  mkdir -p d/sub
  for i in $(seq 1 12); do head -c 300000 /dev/urandom >"d/f$i"; done
  for i in $(seq 1 6); do head -c 100000 /dev/urandom >"d/sub/g$i"; done
  ln -s f1 d/sub/link
  before="$(tree_manifest d links)"
}
# The paths of a manifest's files and links.
paths() { sed -E 's/^[0-9a-f]{64}  //; s/ -> .*//; s|^\./||' | sort; }
cmd=(pack --remove-sources --store --keep-free 0 --yes d -o d.zip)
journal="$work/disk/d.zip.kestrune-pack"
partial="$work/disk/d.zip.kestrune-packing"
# The names the journal records as packed: the header's entries and the
# commit records framed after it.
committed() {
  python3 - "$journal" <<'PY'
import json, struct, sys
data = open(sys.argv[1], "rb").read()
line, _, rest = data.partition(b"\n")
names = [e["name"] for e in json.loads(line)["entries"]]
at = 0
while len(rest) - at >= 8:
    n, _crc = struct.unpack_from("<II", rest, at)
    record = json.loads(rest[at + 8:at + 8 + n])
    if "commit" in record:
        names.append(record["commit"]["entry"]["name"])
    at += 8 + n
print("\n".join(sorted(names)))
PY
}
# The files gone from the folder: after a stop exactly those the journal
# records; after a kill some of them at most (a kill between a commit and
# its removals leaves committed files in the folder).
gone() { comm -23 <(echo "$before" | paths) <(tree_manifest d links | paths); }
check_split() {
  [ -n "$(gone)" ] || fail "$1: nothing was removed"
  [ "$(gone)" = "$(committed)" ] || fail "$1: removed '$(gone)', the journal records '$(committed)'"
}
check_subset() {
  [ -z "$(comm -23 <(gone) <(committed))" ] || fail "$1: removed '$(gone)', the journal records '$(committed)'"
}
completes() {
  run "${cmd[@]}"
  [ "$status" -eq 0 ] || fail "$1: the run again: status $status: $err"
  [ ! -e d ] && [ "$(ls -A)" = d.zip ] || fail "$1: left $(ls -A)"
  unzip -tq d.zip >/dev/null || fail "$1: unzip -t fails"
  mkdir back && unzip -q d.zip -d back || fail "$1: unzip fails"
  [ "$before" = "$(tree_manifest back links)" ] || fail "$1: the archive does not hold what the folder held"
}

# Ctrl+C: the run is held (SIGSTOP) as it opens the journal for the second
# batch's commit, or as it flushes the first batch's bytes to disk, gets its
# Ctrl+C, and goes on: what was packed and flushed stays packed.
ctrl_c_held() {
  local what="$1" on="$2" calls="$3" n="$4"
  make_folder
  : >"$work/trace"
  strace -f -qq -o "$work/trace" -P "$on" -e trace="$calls" -e inject="$calls:signal=STOP:when=$n" \
    bash -c 'exec "$@" >"$0/out" 2>"$0/err" </dev/null' "$work" "$bin" "${cmd[@]}" &
  tracer=$!
  # Each wait ends as soon as its condition holds; the bound only ends a wait
  # that would never end.
  held() { grep -q -- "--- stopped by SIGSTOP ---" "$work/trace" 2>/dev/null; }
  alive() { kill -0 "$tracer" 2>/dev/null; }
  for _ in $(seq 1 4000); do { held || ! alive; } && break; sleep 0.005; done
  held || fail "$what: the run was not held"
  pid="$(grep -m1 -o '^[0-9]*' "$work/trace")"
  kill -INT "$pid"
  # A SIGCONT that reaches the run before strace has seen it stop is lost:
  # sent again until the Ctrl+C handler has spoken.
  for _ in $(seq 1 4000); do { grep -q Stopping "$work/err" || ! alive; } && break; kill -CONT "$pid"; sleep 0.005; done
  wait "$tracer"
  status=$?
  err="$(cat "$work/err")"
  [ "$status" -eq 130 ] || fail "$what: status $status: $err"
  [[ "$err" == *"Pack paused. Run the same command to go on." ]] || fail "$what: '$err'"
  [ -e "$journal" ] || fail "$what: no journal"
  check_split "$what"
  completes "$what"
}
ctrl_c_held "ctrl+c at the second commit" "$journal" open,openat 2
ctrl_c_held "ctrl+c at the first flush" "$partial" fsync,fdatasync 1

# Kills at the three steps a removal rests on.
kill_at() {
  local what="$1"
  shift
  make_folder
  strace_fault "$@" "${cmd[@]}"
  [ "$status" -eq 137 ] || fail "$what: status $status: $err"
  [ -e "$journal" ] && check_subset "$what"
  completes "$what"
}
kill_at "archive flush" -P "$partial" fsync,fdatasync:signal=KILL:when=2
kill_at "first journal rename" -P "$journal.tmp" rename,renameat,renameat2:signal=KILL:when=1
kill_at "last journal rename" -P "$journal.tmp" rename,renameat,renameat2:signal=KILL:when=2
kill_at "first removal" unlinkat:signal=KILL:when=1
finish
