#!/usr/bin/env bash
# Cost: 50 seconds, roughly, on the slower of the release and checked builds.
# Ctrl+C during an in-place extraction: one press pauses after the batch with
# status 130 and a journal, and the same command then completes; two presses
# end the process at once, even while the run is held inside the kernel by a
# frozen file system, and the next run still completes. With several
# archives a press during the second prints the stop table.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
# A mount namespace of its own, for the file system the test freezes.
in_mount_namespace --or-here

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

# Starts an extraction in the background and presses Ctrl+C once the
# destination folder appears; sets status, out, err.
interrupt() {
  local dest="$1"
  shift
  "$bin" "$@" >"$work/out" 2>"$work/err" </dev/null &
  local pid=$!
  for _ in $(seq 1 2000); do
    [ -d "$dest" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}

# The first press's message, whether the batch in flight is kept or dropped.
first_press='^Pausing \(after the current batch\.\|now: the part being extracted is dropped\)'

# ---- one press
cp master.zip big.zip
interrupt big extract big.zip --yes
[ "$status" -eq 130 ] || fail "one press: status $status: $err"
[[ "$out" == *"Extraction paused. Run the same command to resume."* ]] || fail "one press: no paused line: $out"
grep -q "$first_press" <<<"$err" || fail "one press: no first-press message: $err"
[ -f big.zip.kestrune ] || fail "one press: no journal"
"$bin" extract big.zip --yes >"$work/out" 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 0 ] || fail "resume after one press: status $status: $(cat "$work/err")"
[ -z "$(diff -r src big 2>&1)" ] || fail "resume after one press: contents differ"
[ ! -e big.zip ] && [ ! -e big.zip.kestrune ] || fail "resume after one press: archive or journal left"
rm -rf big

# ---- one press at a chosen point, two batches of four files
if have_tools strace; then
  mkdir eight
  for k in 0 1 2 3 4 5 6 7; do head -c 65536 /dev/urandom >"eight/f$k.bin"; done
  (cd eight && zip -q0 ../eight.zip f0.bin f1.bin f2.bin f3.bin f4.bin f5.bin f6.bin f7.bin)
  length="$(stat -c %s eight.zip)"
  # The first rename into place: f7.bin of the first batch is written, the
  # rest of the batch mostly not yet. The flush of the first commit: all of
  # it is.
  for point in renameat2 syncfs; do
    rm -rf e e.zip*
    cp eight.zip e.zip
    KESTRUNE_TEST_THRESHOLDS="batch_units=4" ctrl_c_at "$point" "" extract e.zip --yes
    [ "$status" -eq 130 ] || fail "press at $point: status $status: $err"
    [[ "$out" == *"Extraction paused. Run the same command to resume."* ]] || fail "press at $point: $out"
    # Pressed in the first commit's flush, the batch is kept, as the press says.
    if [ "$point" = syncfs ]; then
      [[ "$err" == *"Pausing after the current batch."* ]] || fail "press at $point: the first-press message: $err"
    fi
    # The batch's files are decoded on several threads: one may rename its
    # file while the others finish theirs, so the batch can still be whole
    # when the stop is seen. Either way the pause says what it kept.
    if [ "$point" = renameat2 ] && [ "$(stat -c %s e.zip)" -eq "$length" ]; then
      [[ "$out" == *"Nothing was committed before the pause: the same command extracts this part again."* ]] ||
        fail "press at $point: the archive is whole, and the pause does not say nothing was committed: $out"
    else
      [[ "$out" != *"Nothing was committed"* ]] || fail "press at $point: $out"
      # The batch whose data was out is committed: the archive lost its four files.
      [ "$(stat -c %s e.zip)" -lt $((length - 4 * 65536)) ] || fail "press at $point: the batch was not kept"
      cmp -s e/f4.bin eight/f4.bin || fail "press at $point: f4.bin"
    fi
    run extract e.zip --yes
    [ "$status" -eq 0 ] || fail "resume after the press at $point: status $status: $err"
    [ -z "$(diff -r eight e 2>&1)" ] || fail "resume after the press at $point: contents differ"
  done
else
  echo "skipped: a press at a chosen point needs strace"
fi

# ---- two presses, the second while the run is held in the kernel
# The archive is on a file system that is frozen once the run has started:
# every thread that writes then waits inside the kernel, where no signal
# handler of its own can run, as in a long flush. The second press must end
# the process all the same, before the run gets to its own pause.
frozen="$work/frozen"
mkdir "$frozen"
if have_tools fsfreeze mkfs.ext4 && truncate -s 400M "$work/frozen.img" &&
  mkfs.ext4 -q -F "$work/frozen.img" >/dev/null 2>&1 && mount -o loop "$work/frozen.img" "$frozen" 2>/dev/null; then
  at_exit 'fsfreeze -u "$frozen" 2>/dev/null; umount "$frozen" 2>/dev/null'
  cp master.zip "$frozen/big.zip"
  "$bin" extract "$frozen/big.zip" --yes --keep-free 0 >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  # Each wait ends as soon as its condition holds; the bound only ends a
  # wait that would never end.
  alive() { kill -0 "$pid" 2>/dev/null; }
  for _ in $(seq 1 4000); do { [ -d "$frozen/big" ] || ! alive; } && break; sleep 0.005; done
  fsfreeze -f "$frozen"
  main_state() { local a b state rest; read -r a b state rest <"/proc/$pid/stat" 2>/dev/null && echo "$state"; }
  for _ in $(seq 1 4000); do { [ "$(main_state)" = D ] || ! alive; } && break; sleep 0.005; done
  [ "$(main_state)" = D ] || echo "note: the run's main thread did not wait inside the kernel"
  kill -INT "$pid" 2>/dev/null
  for _ in $(seq 1 4000); do { grep -q "$first_press" "$work/err" || ! alive; } && break; sleep 0.005; done
  grep -q "$first_press" "$work/err" || fail "two presses: the first press was not answered while the run was held"
  kill -INT "$pid" 2>/dev/null
  # Ending: the process is gone or its main thread has exited, or the
  # threads still in the kernel have SIGKILL pending and die as they come out.
  ending() {
    local pending
    ! alive || [ "$(main_state)" = Z ] && return 0
    pending="$(awk '/^SigPnd:/ {print $2}' "/proc/$pid/status" 2>/dev/null)"
    [ -z "$pending" ] || (((0x$pending & 0x100) != 0))
  }
  for _ in $(seq 1 4000); do ending && break; sleep 0.005; done
  ending || fail "two presses: the second press did not end the process while the run was held"
  fsfreeze -u "$frozen"
  wait "$pid"
  status=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
  [ "$status" -eq 130 ] || fail "two presses: status $status: $err"
  [[ "$out" != *"Extraction paused."* ]] || fail "two presses: the run went on to its pause"
  "$bin" extract "$frozen/big.zip" --yes --keep-free 0 >"$work/out" 2>"$work/err" </dev/null
  status=$?
  [ "$status" -eq 0 ] || fail "resume after two presses: status $status: $(cat "$work/err")"
  [ -z "$(diff -r src "$frozen/big" 2>&1)" ] || fail "resume after two presses: contents differ"
  umount "$frozen"
else
  echo "skipped: two presses need a loop-mounted ext4 to freeze"
fi

# ---- several archives: a press during the second of three
cp master.zip big.zip
cp small.zip first.zip
cp small.zip third.zip
interrupt big extract first.zip big.zip third.zip --yes
[ "$status" -eq 130 ] || fail "several: status $status: $err"
[[ "$out" == *"Stopped at archive 2 of 3."* ]] || fail "several: no stop headline: $out"
[[ "$out" == *"  first.zip  (extracted)"* ]] || fail "several: first row: $out"
# The press comes as the first batch of big.zip decodes: "progress saved"
# only when that batch was committed after all.
if [[ "$out" == *"  big.zip  (paused, progress saved)"* ]]; then
  [ "$(stat -c %s big.zip)" -lt "$(stat -c %s master.zip)" ] || fail "several: progress saved over nothing saved"
else
  [[ "$out" == *"  big.zip  (paused)"* ]] || fail "several: second row: $out"
fi
[[ "$out" == *"  third.zip  (not started)"* ]] || fail "several: third row: $out"
[[ "$out" == *"To continue, run extract again with the archives that are not extracted."* ]] || fail "several: advice"
[[ "$out" != *"Extraction paused."* ]] || fail "several: the one-archive paused line was printed"
[ -f third.zip ] && [ ! -e third ] || fail "several: the third archive was touched"
"$bin" extract big.zip third.zip --yes >/dev/null 2>"$work/err" </dev/null
status=$?
[ "$status" -eq 0 ] || fail "several, continued: status $status: $(cat "$work/err")"
[ -z "$(diff -r src big 2>&1)" ] || fail "several, continued: contents differ"

finish
