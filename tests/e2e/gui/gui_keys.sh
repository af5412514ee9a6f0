#!/usr/bin/env bash
# The keys do what the mouse does: Escape closes a task window whose test
# has ended, Return presses the button Tab gave the focus to (Close) and,
# with none focused, the window's default button (Close there; "Open
# archive…" on the start page, Pack in a folder's pack view), the
# focus shows on the button Tab reaches, and the archive page's rows are a
# stop of the Tab cycle (from the filter, Tab, Down and Space mark a row;
# Home, End, Page Up and Page Down move the current row). Screenshots in build/artefacts/gui_keys/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip unzip

mkdir -p src
echo one >src/one.txt && echo two >src/two.txt
(cd src && zip -q "$work/pair.zip" one.txt two.txt) || fail "could not make the archive"

title_is() { [ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "$1" ]; }
gui_title='.'
# keys that end the window once its test passed
while IFS='|' read -r name keys; do
  gui_start '{"close_when_done": false, "appearance": "light"}' --test "$work/pair.zip" || continue
  wait_for 30 title_is "Test complete - pair.zip" || fail "$name: the test did not end: $(xdotool getwindowname "$gui_window")"
  gui_shot "ended-$name"
  # shellcheck disable=SC2086  # the keys are words
  gui_key $keys
  gui_end
  [ "$gui_status" = 0 ] || fail "$name: '$keys' did not close the ended test's window (status $gui_status)"
done <<'CASES'
escape|Escape
tab-return|Tab Return
return|Return
CASES

gui_title='^Kestrune'
# The focus shows: the first Tab lands on "Open archive…", the highlighted
# button, which then wears a ring of accent it did not have (a highlighted
# button once looked focused whether it was or not); Return presses it.
while read -r appearance language; do
  look="$appearance-$language"
  gui_start "{\"appearance\": \"$appearance\", \"language\": \"$language\"}" || continue
  gui_shot "start-$look"
  gui_key Tab
  wait_for 10 eval 'gui_shot "tab-$look" && ! cmp -s "$work/start-$look.rgb" "$work/tab-$look.rgb"' ||
    fail "$look: Tab changed nothing on screen"
  before="$(gui_count "start-$look" 300 350 680 420 accent)"
  after="$(gui_count "tab-$look" 300 350 680 420 accent)"
  [ "$after" -gt $((before + 40)) ] || fail "$look: no ring of focus on the button Tab reached ($before, then $after accent pixels)"
  # Return presses it, as Space does: the file dialog lists the folder.
  if [ "$look" = light-en ]; then
    gui_key Return
    wait_for 10 eval 'gui_shot dialog && [ "$(gui_count dialog 240 230 700 256 ink)" -gt 20 ]' ||
      fail "Return on the focused 'Open archive…' opened no dialog"
  fi
  gui_stop
done <<'CASES'
light en
dark  ar
light zh_CN
CASES

# Return with no button focused presses the default button: on the start
# page "Open archive…" (its file dialog lists the folder), in a folder's
# pack view Pack (the ZIP written).
if gui_start '{"appearance": "light"}'; then
  gui_key Return
  wait_for 10 eval 'gui_shot start-return && [ "$(gui_count start-return 240 230 700 256 ink)" -gt 20 ]' ||
    fail "Return on the start page opened no file dialog"
  gui_stop
fi
mkdir -p d/sub && head -c 300000 /dev/urandom >d/a.bin && echo b >d/sub/b.txt
gui_title='^d - Kestrune$'
if gui_start '{"appearance": "light", "keep_free": 0}' "$work/d/"; then
  gui_shot pack-view
  # Pack is enabled once the plan is known.
  wait_for 20 eval 'gui_key Return; sleep 0.5; unzip -tq d.zip >/dev/null 2>&1' || fail "Return in the pack view did not pack"
  [ "$(unzip -Z1 d.zip 2>/dev/null | grep -v '/$' | sort)" = $'a.bin\nsub/b.txt' ] || fail "d.zip holds: $(unzip -Z1 d.zip 2>&1)"
  gui_shot packed
  gui_key ctrl+q
  gui_end
fi
gui_title='^Kestrune'

if gui_start '{"appearance": "light"}' "$work/pair.zip"; then
  wait_for 20 title_is "pair.zip - Kestrune" || fail "pair.zip did not open"
  # The filter field, then Tab to the rows: Down and Space mark the second.
  gui_click 330 112
  gui_key Tab Down space
  # "1 item selected. …" at the bottom's reading edge.
  wait_for 10 eval 'gui_shot marked && [ "$(gui_count marked 0 610 500 645 dark)" -gt 20 ]' ||
    fail "Tab from the filter did not reach the rows"
  gui_key ctrl+q
  gui_end
fi

# Home, End, Page Up and Page Down move the current row, whose mark (the
# focus bar at the row's leading edge) is told from its colour in column 5:
# End and Page Down bring it to the list's last shown row, Home and Page Up
# back to the first.
mkdir -p many
for i in $(seq -w 1 60); do echo "$i" >"many/f$i.txt"; done
(cd many && zip -q "$work/many.zip" ./*.txt) || fail "could not make the archive of 60 files"
if gui_start '{"appearance": "light"}' "$work/many.zip"; then
  wait_for 20 title_is "many.zip - Kestrune" || fail "many.zip did not open"
  gui_click 330 112
  gui_key Tab
  wait_for 10 eval 'gui_shot rows-first && [ -n "$(gui_rows rows-first 5 "$(gui_pixel rows-first 5 146)")" ]' || true
  mark="$(gui_pixel rows-first 5 146)"
  mark_at() { gui_rows "$1" 5 "$mark" | awk '{ print $1 }'; }
  first="$(mark_at rows-first)"
  [ -n "$first" ] && [ "$mark" != "$(gui_pixel rows-first 5 300)" ] || fail "no mark on the first row: $mark"
  while read -r keys where; do
    # shellcheck disable=SC2086  # the keys are words
    gui_key $keys
    name="rows-$(tr ' ' - <<<"$keys")"
    if [ "$where" = first ]; then
      wait_for 10 eval 'gui_shot "$name" && [ "$(mark_at "$name")" = "$first" ]' ||
        fail "$keys: the mark is at y ${at:-none}, not on the first row (y $first)"
    else
      wait_for 10 eval 'gui_shot "$name" && at="$(mark_at "$name")" && [ "${at:-0}" -gt $((first + 200)) ]' ||
        fail "$keys: the mark is at y $(mark_at "$name"), not near the list's bottom"
    fi
  done <<'CASES'
End last
Home first
Next last
Prior first
CASES
  gui_key ctrl+q
  gui_end
fi
finish
