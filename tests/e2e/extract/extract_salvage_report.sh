#!/usr/bin/env bash
# `kestrune extract --salvage` of a ZIP cut inside its index, after the
# record of its first entry: the files whose records are cut off (a symbolic
# link, a 0755 and a 0444 file) are named with what could not be restored,
# on standard error and in the report, and the status is 6; the entry whose
# record was read gets its mode. The run killed at each of its writes, then
# run again, leaves one report under the report's name, whole, and no
# working file of it; so does the report of --skip-damaged, killed at each
# write from its creation on.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip python3

mkdir src
echo target >src/t.txt
chmod 600 src/t.txt
ln -s t.txt src/link
printf '#!/bin/sh\necho run\n' >src/run.sh
chmod 755 src/run.sh
echo read only >src/ro.txt
chmod 444 src/ro.txt
(cd src && zip -qy ../whole.zip t.txt link run.sh ro.txt) || fail "zip"
python3 - <<'PY' || exit 1
import struct
d = open("whole.zip", "rb").read()
start = d.index(b"PK\x01\x02")
first = 46 + sum(struct.unpack_from("<HHH", d, start + 28))
open("cut.zip", "wb").write(d[:start + first + 10])
PY
before="$(sha256sum <cut.zip)"

heading="3 files were salvaged without their record in the index (central directory), which the archive's end cuts off:"
why="its permissions are not applied, and were it a symbolic link it is a file that holds its target"

run extract cut.zip --salvage -o salvaged
[ "$status" -eq 6 ] || fail "status $status: $err"
[[ "$(head -1 <<<"$out")" == "Salvaged 4 files ("*" B) and 0 folders into $work/salvaged." ]] || fail "first line: $out"
[ "$(head -1 <<<"$err")" = "$heading" ] || fail "standard error: $err"
for entry in link run.sh ro.txt; do
  grep -qx "  $entry (at byte [0-9]*): $why" <<<"$err" || fail "$entry not on standard error: $err"
  grep -qx "$entry (at byte [0-9]*): $why" salvaged/kestrune-damaged-entries.txt || fail "$entry not in the report"
done
grep -q "t.txt" <<<"$err" && fail "t.txt, whose record was read, is listed: $err"
[ "$(stat -c %a salvaged/t.txt)" = 600 ] || fail "t.txt has mode $(stat -c %a salvaged/t.txt)"
[ "$(cat salvaged/link)" = t.txt ] || fail "link does not hold its target"
[ "$(sha256sum <cut.zip)" = "$before" ] || fail "the archive changed"
[ "$(ls -d cut*)" = cut.zip ] || fail "beside the archive: $(ls -d cut*)"
reference="$(cat salvaged/kestrune-damaged-entries.txt)"

# A second run finds the files there and leaves the report as it is.
first="$(stat -c %i salvaged/kestrune-damaged-entries.txt)"
run extract cut.zip --salvage -o salvaged
[ "$status" -eq 6 ] || fail "second run: status $status: $err"
[ "$(stat -c %i salvaged/kestrune-damaged-entries.txt)" = "$first" ] || fail "second run: the report was written again"

# ---- killed at each write, then the same command again
reports_left() {
  local what="$1" left
  left="$(cd killed && find . -maxdepth 1 -name 'kestrune-damaged-entries*' | sort)"
  [ "$left" = ./kestrune-damaged-entries.txt ] || fail "$what: reports: $left"
  [ "$(head -1 killed/kestrune-damaged-entries.txt)" = "Entries of cut.zip that Kestrune could not salvage (--salvage)." ] ||
    fail "$what: the report: $(cat killed/kestrune-damaged-entries.txt)"
  [ "$(tail -c 1 killed/kestrune-damaged-entries.txt | od -An -c | tr -d ' ')" = '\n' ] || fail "$what: the report is cut"
  # Unless the kill left an entry's part file, which the second run names, the report is the one a whole run writes.
  if ! grep -q "a part file left by an interrupted salvage" killed/kestrune-damaged-entries.txt; then
    [ "$(cat killed/kestrune-damaged-entries.txt)" = "$reference" ] || fail "$what: the report differs"
  fi
}
if have_tools strace; then
  killed=0
  for n in $(seq 1 60); do
    rm -rf killed
    strace_fault "write:signal=KILL:when=$n" extract cut.zip --salvage -o killed
    [ "$status" -eq 137 ] || break
    killed=$((killed + 1))
    run extract cut.zip --salvage -o killed
    [ "$status" -eq 6 ] || fail "write $n: the second run: status $status: $err"
    reports_left "write $n"
  done
  [ "$status" -eq 6 ] || fail "past the last kill point: status $status: $err"
  [ "$killed" -ge 5 ] || fail "only $killed kill points"
  [ "$(sha256sum <cut.zip)" = "$before" ] || fail "the killed runs changed the archive"
fi

# ---- the report of --skip-damaged, killed at each write from the one before
# the report's first on (a ZIP of one damaged entry), then the same command
# again: one report under the report's name, whole, and no working file.
damaged_zip damaged.zip || exit 1
skipped=(extract d.zip -y --skip-damaged -o dout)
if have_tools strace; then
  rm -rf dout && cp damaged.zip d.zip
  strace_count write,openat,open "${skipped[@]}"
  [ "$status" -eq 6 ] || fail "skip-damaged: status $status: $err"
  whole="$(cat dout/kestrune-damaged-entries.txt)"
  [[ "$(head -1 <<<"$whole")" == "Entries of d.zip that Kestrune did not extract whole (--skip-damaged)." ]] ||
    fail "skip-damaged: the report: $whole"
  # The writes before the report is created.
  before="$(awk '/kestrune-damaged-entries/ { print n + 0; exit } /(^|[[:space:]])write\(/ { n++ }' "$work/trace")"
  last="$(grep -cE '(^|[[:space:]])write\(' "$work/trace")"
  [ -n "$before" ] || fail "skip-damaged: no report in the trace"
  killed=0
  for n in $(seq "$before" "$last"); do
    [ "$n" -gt 0 ] || continue
    rm -rf dout && cp damaged.zip d.zip
    strace_fault "write:signal=KILL:when=$n" "${skipped[@]}"
    [ "$status" -eq 137 ] || continue
    killed=$((killed + 1))
    # A kill after the last removal (as the summary is printed) leaves nothing to run again.
    if [ -e d.zip ] || [ -e d.zip.kestrune ]; then
      run "${skipped[@]}"
      [ "$status" -eq 6 ] || fail "write $n: the second run: status $status: $err"
    fi
    left="$(cd dout && find . -maxdepth 1 -name 'kestrune-damaged-entries*' | sort)"
    [ "$left" = ./kestrune-damaged-entries.txt ] || fail "write $n: reports: $left"
    [ "$(cat dout/kestrune-damaged-entries.txt)" = "$whole" ] || fail "write $n: the report differs"
  done
  [ "$killed" -ge 2 ] || fail "skip-damaged: only $killed kill points"
fi

finish
