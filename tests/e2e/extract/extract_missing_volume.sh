#!/usr/bin/env bash
# A split 7z and a RAR volume set stopped during an extraction in place, then
# a later volume that still holds data the run needs deleted or cut short:
# every command that opens the stopped extraction names that volume (never
# the first as "shorter"), changes nothing, and the run completes once the
# volume is back.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace 7zz
export KESTRUNE_TEST_THRESHOLDS=batch_units=1,ahead_batches=1

mkdir orig
for i in 1 2 3 4 5 6; do head -c 200000 /dev/urandom >"orig/f$i"; done
(cd orig && 7zz a -bso0 -mx0 -v300k ../sets.7z .) || exit 1
have_tools rar && (cd orig && rar a -idq -m0 -v300k ../sets.rar .)
mkdir sets && mv sets.* sets/

# The state of the folder, the files extracted so far left out.
state() { find . -maxdepth 1 -type f ! -name out ! -name err -print0 | sort -z | xargs -0 sha256sum; }

# name|first volume|last volume|the volume taken away|what is done to it
cases=("7z|sets.7z.001|sets.7z.004|sets.7z.003|deleted" "7z|sets.7z.001|sets.7z.004|sets.7z.002|cut short")
[ -e sets/sets.part1.rar ] && cases+=("RAR|sets.part1.rar|sets.part4.rar|sets.part2.rar|deleted"
  "RAR|sets.part1.rar|sets.part4.rar|sets.part2.rar|cut short")
for c in "${cases[@]}"; do
  IFS='|' read -r name first last taken how <<<"$c"
  rm -rf run && mkdir run && cp sets/* run/ && cd run || exit 1
  # Stopped when the last volume, whose data is extracted first, is removed.
  strace_fault -P "$PWD/$last" "unlink,unlinkat:signal=KILL:when=1" extract "$first" --yes -o x
  [ "$status" -eq 137 ] && [ -e "$first.kestrune" ] && [ -e "$taken" ] || {
    fail "$name: the run did not stop with $taken in place ($status): $err"
    cd .. && continue
  }
  cp "$taken" ../kept
  if [ "$how" = deleted ]; then
    rm "$taken"
    line="error: $work/run/$taken is missing and still holds remaining archive data. Reconnect the drive or return the original volume to continue"
  else
    truncate -s -1000 "$taken"
    line="error: $work/run/$taken is shorter than Kestrune left it and will not be modified"
  fi
  before="$(state)"
  for cmd in check test list restore extract; do
    args=("$cmd" "$first")
    [ "$cmd" = extract ] && args+=(--yes -o x)
    run "${args[@]}"
    [ "$status" -eq 1 ] || fail "$name, $taken $how, $cmd: status $status: $err"
    [ "$(head -n1 <<<"$err")" = "$line" ] || fail "$name, $taken $how, $cmd: '$err'"
    [ "$before" = "$(state)" ] || fail "$name, $taken $how, $cmd: something changed"
  done
  mv ../kept "$taken"
  run extract "$first" --yes -o x
  [ "$status" -eq 0 ] || fail "$name, $taken back: status $status: $err"
  diff -r ../orig x >/dev/null || fail "$name, $taken back: the files differ"
  cd .. || exit 1
done

finish
