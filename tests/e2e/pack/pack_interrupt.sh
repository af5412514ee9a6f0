#!/usr/bin/env bash
# Ctrl+C during pack --keep-source: the working file is removed, the status
# is 130 and the archive's name stays free. The archive's disk is frozen
# before the run starts, so the press lands while the run waits in the
# kernel to create its working file, and the stop is seen once it thaws.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
[ "$(id -u)" -eq 0 ] || skip "needs root to mount and freeze a file system"
in_mount_namespace
need_tools fsfreeze mkfs.ext4
mkdir src frozen
seq 1 100000 >src/numbers
truncate -s 64M frozen.img && mkfs.ext4 -q -F frozen.img >/dev/null 2>&1 &&
  mount -o loop frozen.img frozen 2>/dev/null || skip "no loop-mounted ext4 here"
at_exit 'fsfreeze -u "$work/frozen" 2>/dev/null; umount "$work/frozen" 2>/dev/null'
fsfreeze -f frozen

"$bin" pack --keep-source src -o frozen/src.zip >"$work/out" 2>"$work/err" </dev/null &
pid=$!
alive() { kill -0 "$pid" 2>/dev/null; }
# Waiting for the frozen disk to take a write: only the creation of the
# working file does, after the Ctrl+C handler is in place.
held() {
  [ "$(cat "/proc/$pid/wchan" 2>/dev/null)" = percpu_rwsem_wait ] || grep -q mnt_want_write "/proc/$pid/stack" 2>/dev/null
}
# Each wait ends as soon as its condition holds; the bound only ends a wait
# that would never end.
for _ in $(seq 1 4000); do { held || ! alive; } && break; sleep 0.005; done
held || fail "the run did not wait on the frozen disk"
kill -INT "$pid"
for _ in $(seq 1 4000); do { grep -q "Stopping." "$work/err" || ! alive; } && break; sleep 0.005; done
fsfreeze -u frozen
wait "$pid"
status=$?
err="$(cat "$work/err")"
[ "$status" -eq 130 ] || fail "status $status: $err"
[ "$err" = "
Stopping. The partial archive is removed; the folder is unchanged.
Stopped. The partial archive was removed and the folder is unchanged." ] || fail "messages: '$err'"
[ -z "$(ls -A frozen | grep -v lost+found)" ] || fail "left $(ls -A frozen)"
finish
