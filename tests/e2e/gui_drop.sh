#!/usr/bin/env bash
# Files dropped on the start page through a real XDND source, as a file
# manager drops them: a local file is accepted before the drop (the source
# only then sends it), reaches the program's drop callback once with its
# absolute path, and the drop ends as accepted; what the window cannot open
# (no local file, a file from the program's own drag-out folder) is declined
# with the accept bit clear, so no drop is sent. The accepted file opens.
set -uo pipefail
source "$(dirname "$0")/common.bash"
need_tools python3 zip
source "$(dirname "$0")/xwindow.bash"
need_python Xlib python3-xlib

(cd "$work" && echo a >a.txt && zip -q a.zip a.txt && rm a.txt)
gui_start '{}' || finish
# uri  what the source sees
while read -r uri answer; do
  gui_drop 490 330 "$uri" >"$work/drop" 2>&1
  case "$answer" in
    accepted) want=$'asked text/uri-list\nstatus accepted\nfinished accepted' ;;
    declined) want=$'asked text/uri-list\nstatus declined\nleft' ;;
  esac
  # Qt may read the list more than once while the pointer moves.
  got="$(awk '!seen[$0]++' "$work/drop")"
  [ "$got" = "$want" ] || fail "$uri: $(cat "$work/drop")"
done <<CASES
file://$work/a.zip accepted
https://example.com/b.zip declined
file:///tmp/kestrune-drag-1/c.zip declined
CASES
gui_shot after-drops
# The accepted drop opened its archive: the window is named after it.
for tries in $(seq 100); do
  title="$(xdotool getwindowname "$gui_window" 2>/dev/null)"
  [ "$title" = "a.zip - Kestrune" ] && break
  sleep 0.05
done
[ "$title" = "a.zip - Kestrune" ] || fail "after the drops the title is '$title': $(cat "$gui_err")"
gui_stop
finish
