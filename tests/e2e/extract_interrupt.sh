#!/usr/bin/env bash
# Ctrl+C during an in-place extraction: one press pauses after the batch with
# status 130 and a journal, and the same command then completes; two presses
# end the process at once, and the next run still completes. With several
# archives a press during the second prints the stop table.
set -uo pipefail
bin="${KESTRUNE_BUILD_DIR:?}/kestrune"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export NO_COLOR=1 KESTRUNE_NO_SUPPORT=1 XDG_STATE_HOME="$work/state"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Many stored files, so the run has many batches and takes a moment.
python3 - <<'PY'
import os
os.makedirs("src", exist_ok=True)
for i in range(4000):
    with open(f"src/f{i:05d}.bin", "wb") as f:
        f.write(os.urandom(32768))
PY
(cd src && zip -q0r ../master.zip .)
mkdir small && echo small >small/s.txt && (cd small && zip -qr ../small.zip .)

# Starts an extraction in the background and presses Ctrl+C `presses` times
# once the destination folder appears; sets status, out, err.
interrupt() {
  local presses="$1" dest="$2"
  shift 2
  "$bin" "$@" >"$work/out" 2>"$work/err" </dev/null &
  local pid=$!
  for _ in $(seq 1 2000); do
    [ -d "$dest" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  kill -INT "$pid" 2>/dev/null
  if [ "$presses" -eq 2 ]; then
    # Two signals sent at once may arrive as one: press again once the
    # first press has been answered.
    for _ in $(seq 1 2000); do
      grep -q "Pausing after the current batch" "$work/err" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.001
    done
    kill -INT "$pid" 2>/dev/null
  fi
  wait "$pid"
  status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}

# ---- one press
cp master.zip big.zip
interrupt 1 big extract big.zip --yes
[ "$status" -eq 130 ] || fail "one press: status $status: $err"
[[ "$out" == *"Extraction paused. Run the same command to resume."* ]] || fail "one press: no paused line: $out"
[[ "$err" == *"Pausing after the current batch."* ]] || fail "one press: no first-press message: $err"
[ -f big.zip.kestrune ] || fail "one press: no journal"
"$bin" extract big.zip --yes >"$work/out" 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 0 ] || fail "resume after one press: status $status: $(cat "$work/err")"
[ -z "$(diff -r src big 2>&1)" ] || fail "resume after one press: contents differ"
[ ! -e big.zip ] && [ ! -e big.zip.kestrune ] || fail "resume after one press: archive or journal left"
rm -rf big

# ---- two presses
# The second press must land before the batch under way is committed; on a
# loaded machine it may come too late, which shows as the run's own pause, so
# that case starts over from a fresh copy a few times.
for attempt in 1 2 3 4 5; do
  rm -rf big big.zip.kestrune
  cp master.zip big.zip
  interrupt 2 big extract big.zip --yes
  [ "$status" -eq 130 ] && [[ "$out" == *"Extraction paused."* ]] || break
  echo "two presses: attempt $attempt came after the pause; again"
done
[ "$status" -eq 130 ] || fail "two presses: status $status: $err"
[[ "$out" != *"Extraction paused."* ]] || fail "two presses: the run went on to its pause"
"$bin" extract big.zip --yes >"$work/out" 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 0 ] || fail "resume after two presses: status $status: $(cat "$work/err")"
[ -z "$(diff -r src big 2>&1)" ] || fail "resume after two presses: contents differ"
rm -rf big

# ---- several archives: a press during the second of three
cp master.zip big.zip
cp small.zip first.zip
cp small.zip third.zip
interrupt 1 big extract first.zip big.zip third.zip --yes
[ "$status" -eq 130 ] || fail "several: status $status: $err"
[[ "$out" == *"Stopped at archive 2 of 3."* ]] || fail "several: no stop headline: $out"
[[ "$out" == *"  first.zip  (extracted)"* ]] || fail "several: first row: $out"
[[ "$out" == *"  big.zip  (paused, progress saved)"* ]] || fail "several: second row: $out"
[[ "$out" == *"  third.zip  (not started)"* ]] || fail "several: third row: $out"
[[ "$out" == *"To continue, run extract again with the archives that are not extracted."* ]] || fail "several: advice"
[[ "$out" != *"Extraction paused."* ]] || fail "several: the one-archive paused line was printed"
[ -f third.zip ] && [ ! -e third ] || fail "several: the third archive was touched"
"$bin" extract big.zip third.zip --yes >/dev/null 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 0 ] || fail "several, continued: status $status: $(cat "$work/err")"
[ -z "$(diff -r src big 2>&1)" ] || fail "several, continued: contents differ"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
