#!/usr/bin/env bash
# Files dropped on the start page through a real XDND source, as a file
# manager drops them: a local file is accepted before the drop (the source
# only then sends it), reaches the program's drop callback once with its
# absolute path, and the drop ends as accepted; what the window cannot open
# (no local file, a file from the program's own drag-out folder) is declined
# with the accept bit clear, so no drop is sent. The accepted file opens;
# a drag held over its page shows the drop look, and its drop opens another.
# Every drop is answered as a copy, also one whose source proposes a move (a
# file manager that honours the move would delete the user's file), and
# while a run waits at the replace prompt a drop is declined and opens nothing.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3 zip
source "$(dirname "$0")/../xwindow.bash"
need_python Xlib python3-xlib

(cd "$work" && echo a >a.txt && zip -q a.zip a.txt && zip -q b.zip a.txt && rm a.txt)
gui_start '{}' || finish
# drop_answer WHAT [--move] URI: the drop's answer as the source sees it is WHAT
# (accepted: taken as a copy; declined: no drop sent).
declined_answer=$'asked text/uri-list\nstatus declined\nleft'
drop_answer() {
  local answer="$1" want
  shift
  case "$answer" in
    accepted) want=$'asked text/uri-list\nstatus accepted copy\nfinished accepted copy' ;;
    declined) want="$declined_answer" ;;
  esac
  # Qt may read the list more than once while the pointer moves. The window
  # declines drops while the archive an earlier drop opened is still being
  # read: a drop to be accepted waits for it to be done with that.
  dropped() {
    gui_drop 490 330 "$@" >"$work/drop" 2>&1
    got="$(awk '!seen[$0]++' "$work/drop")"
    [ "$answer" = declined ] || [ "$got" != "$declined_answer" ]
  }
  wait_for 20 dropped "$@"
  [ "$got" = "$want" ] || fail "$*: $(cat "$work/drop")"
}
# what the source sees  the drag
while read -r answer drag; do
  drop_answer "$answer" $drag
done <<CASES
accepted file://$work/a.zip
declined https://example.com/b.zip
declined file:///tmp/kestrune-drag-1/c.zip
accepted --move file://$work/a.zip
CASES
gui_shot after-drops
# The accepted drop opened its archive: the window is named after it.
for tries in $(seq 100); do
  title="$(xdotool getwindowname "$gui_window" 2>/dev/null)"
  [ "$title" = "a.zip - Kestrune" ] && break
  sleep 0.05
done
[ "$title" = "a.zip - Kestrune" ] || fail "after the drops the title is '$title': $(cat "$gui_err")"
# A drag held over the open archive's page shows the start page's drop look
# over it, an accent edge 12 px in from the window's sides, gone before and
# after; the drop opens its archive in a.zip's place.
wait_for 20 eval 'gui_shot archive-page && [ "$(gui_bbox archive-page 0 40 300 100 dark)" != none ]'
[ "$(gui_count archive-page 10 200 16 400 accent)" = 0 ] || fail "the archive page has the drop look before a drag"
if gui_hold --move 490 330 "file://$work/b.zip"; then
  wait_for 20 eval 'gui_shot mid-drag && [ "$(gui_count mid-drag 10 200 16 400 accent)" -ge 200 ]' ||
    fail "no drop look over the archive page while a drag is held over it: $(gui_count mid-drag 10 200 16 400 accent) accent pixels at its edge"
  gui_release >"$work/drop"
  got="$(awk '!seen[$0]++' "$work/drop")"
  [ "$got" = $'asked text/uri-list\nstatus accepted copy\nheld\nfinished accepted copy' ] || fail "the held drag: $got"
else
  fail "the held drag got no answer: $(cat "$work/hold.out")"
fi
wait_for 20 eval '[ "$(xdotool getwindowname "$gui_window")" = "b.zip - Kestrune" ]' ||
  fail "the drop on a.zip's page did not open b.zip: $(xdotool getwindowname "$gui_window")"
wait_for 20 eval 'gui_shot after-drag && [ "$(gui_count after-drag 10 200 16 400 accent)" = 0 ]' ||
  fail "the drop look stays after the drop"
[ -f "$work/a.zip" ] && [ -f "$work/b.zip" ] || fail "a dropped archive is gone"
gui_stop

# While Extract waits at the replace prompt (a.txt is in the way) nothing
# opens: a drag is declined, and a drag held over the page before the prompt
# came is declined at its drop; the window stays on a.zip and its prompt.
mkdir -p a && echo "old a" >a/a.txt
gui_start '{"keep_archive": true}' "$work/a.zip" || finish
wait_for 20 eval 'gui_shot page && [ "$(gui_bbox page 600 560 980 660 accent)" != none ]' || fail "no Extract on a.zip's page"
if gui_hold 490 330 "file://$work/b.zip"; then
  read -r x0 y0 x1 y1 <<<"$(gui_bbox page 600 560 980 660 accent)"
  gui_click $(((${x0:-0} + ${x1:-0}) / 2)) $(((${y0:-0} + ${y1:-0}) / 2))
  # The prompt dims the page behind it.
  wait_for 20 eval 'gui_shot replace-prompt && [ "$(gui_pixel replace-prompt 4 40)" != 250,250,250 ]' ||
    fail "no replace prompt: $(tail -n 3 "$gui_err")"
  gui_release >"$work/drop"
  got="$(awk '!seen[$0]++' "$work/drop")"
  [ "$got" = $'asked text/uri-list\nstatus accepted copy\nheld\nfinished declined' ] ||
    fail "a drag held over the page, dropped at the replace prompt: $got"
else
  fail "the held drag got no answer: $(cat "$work/hold.out")"
fi
for proposed in "" --move; do
  drop_answer declined $proposed "file://$work/b.zip"
done
gui_shot after-prompt-drops
[ "$(xdotool getwindowname "$gui_window")" = "a.zip - Kestrune" ] ||
  fail "a drop at the replace prompt opened: $(xdotool getwindowname "$gui_window")"
[ "$(cat a/a.txt)" = "old a" ] || fail "the file in the way changed before an answer"
gui_stop
finish
