#!/usr/bin/env bash
# The start of the main window removes the preview folders an earlier run
# left in the temporary folder once they are a day old and nobody holds their
# lock; a younger one and one whose lock is held stay.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools flock

export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
# name  age
while read -r name age; do
  mkdir -p "$TMPDIR/$name/out"
  echo x >"$TMPDIR/$name/out/notes.txt"
  : >"$TMPDIR/$name/.in-use"
  touch -d "$age" "$TMPDIR/$name"
done <<'CASES'
kestrune-preview-old001 25-hours-ago
kestrune-preview-new001 23-hours-ago
kestrune-preview-held01 25-hours-ago
CASES
# Another instance's lock, held by this script for the whole run.
exec 9<"$TMPDIR/kestrune-preview-held01/.in-use"
flock -x 9 || fail "could not lock the held folder"
touch -d 25-hours-ago "$TMPDIR/kestrune-preview-held01"

gui_start '{}' || finish
for tries in $(seq 200); do
  [ -e "$TMPDIR/kestrune-preview-old001" ] || break
  sleep 0.05
done
[ ! -e "$TMPDIR/kestrune-preview-old001" ] || fail "the day-old preview folder stayed"
[ -e "$TMPDIR/kestrune-preview-new001/out/notes.txt" ] || fail "the younger preview folder went"
[ -e "$TMPDIR/kestrune-preview-held01/out/notes.txt" ] || fail "the preview folder whose lock is held went"
gui_stop
finish
