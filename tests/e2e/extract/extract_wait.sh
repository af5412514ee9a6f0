#!/usr/bin/env bash
# --wait-for-space on a small tmpfs: a resumed extraction whose plan no
# longer fits waits, says so once, and resumes when space is freed; it gives
# up at its limit, and Ctrl+C ends the wait with status 130. Without the
# option the run ends with status 3.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
in_mount_namespace
mkdir "$work/mnt"
mount -t tmpfs -o size=48m tmpfs "$work/mnt" || skip "tmpfs cannot be mounted"
cd "$work/mnt" || exit 1
export KESTRUNE_WAIT_POLL_MS=100

python3 - <<'PY'
import os
os.makedirs("src", exist_ok=True)
for i in range(3000):
    with open(f"src/f{i:05d}.bin", "wb") as f:
        f.write(os.urandom(3000))
PY
(cd src && zip -q0r "$work/master.zip" .)
mv src "$work/src"

# A paused extraction: Ctrl+C once the destination appears.
paused_run() {
  rm -rf big big.zip* && cp "$work/master.zip" big.zip
  "$bin" extract big.zip --yes --keep-free 0 >/dev/null 2>&1 </dev/null &
  local pid=$!
  for _ in $(seq 1 2000); do
    [ -d big ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.002
  done
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
  [ -f big.zip.kestrune ]
}

# Leaves about 16 KB free.
fill() {
  local free
  free=$(($(stat -f -c '%a*%S' . )))
  fallocate -l $((free - 16384)) filler
}

# ---- waits, then resumes once space is freed
if paused_run; then
  fill
  : >"$work/err"
  # Space is freed once the run says it waits; the bound only ends a wait that
  # would never end.
  (for _ in $(seq 1 3000); do grep -q "Waiting for" "$work/err" && break; sleep 0.01; done; rm -f filler) &
  "$bin" extract big.zip --yes --keep-free 0 --wait-for-space=10m >"$work/out" 2>"$work/err" </dev/null
  status=$?
  wait
  [ "$status" -eq 0 ] || fail "wait then resume: status $status: $(cat "$work/err")"
  [ "$(grep -c '^Waiting for .* more free space on the destination (Ctrl+C to stop; the run can be resumed). Giving up in 10 min.$' "$work/err")" -eq 1 ] ||
    fail "wait then resume: waiting line: $(cat "$work/err")"
  grep -qx "Enough space is free again. Resuming." "$work/out" || fail "wait then resume: no resuming line"
  [ -z "$(diff -r "$work/src" big 2>&1)" ] || fail "wait then resume: contents differ"
else
  fail "could not pause the first run"
fi

# ---- gives up at the limit, and without the option ends with 3
if paused_run; then
  fill
  "$bin" extract big.zip --yes --keep-free 0 --wait-for-space=1 >"$work/out" 2>"$work/err" </dev/null
  status=$?
  [ "$status" -eq 3 ] || fail "give up: status $status: $(cat "$work/err")"
  # What the line says follows what the paused run committed: a commit or a
  # restart point in its journal, or neither.
  if python3 - big.zip.kestrune <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
sys.exit(0 if j.get("done") or j.get("resume") or j["committed_len"] < sum(p[1] for p in j["parts"]) else 1)
PY
  then
    gave_up="Gave up waiting for space. Progress is saved. Run the same command to resume."
  else
    gave_up="Gave up waiting for space. Nothing was committed before it, so the archive is as it was: the same command starts again."
  fi
  grep -qx "$gave_up" "$work/err" || fail "give up: no give-up line: $(cat "$work/err")"
  grep -q "Giving up in 1 s.$" "$work/err" || fail "give up: limit text"
  "$bin" extract big.zip --yes --keep-free 0 >"$work/out" 2>"$work/err" </dev/null
  status=$?
  [ "$status" -eq 3 ] || fail "no wait: status $status"
  grep -q "Waiting for" "$work/err" && fail "no wait: waited"

  # ---- Ctrl+C while waiting
  "$bin" extract big.zip --yes --keep-free 0 --wait-for-space >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  for _ in $(seq 1 1000); do
    grep -q "Waiting for" "$work/err" && break
    sleep 0.01
  done
  kill -INT "$pid"
  wait "$pid"
  status=$?
  [ "$status" -eq 130 ] || fail "Ctrl+C while waiting: status $status"
  grep -qx "Extraction paused. Run the same command to resume." "$work/out" || fail "Ctrl+C while waiting: no paused line"
  grep -q "Giving up in 60 min.$" "$work/err" || fail "Ctrl+C while waiting: default limit text"
  rm -f filler
  "$bin" extract big.zip --yes --keep-free 0 >/dev/null 2>"$work/err" </dev/null || fail "final resume: $(cat "$work/err")"
  [ -z "$(diff -r "$work/src" big 2>&1)" ] || fail "final resume: contents differ"
else
  fail "could not pause the second run"
fi

finish
