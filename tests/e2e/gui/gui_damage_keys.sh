#!/usr/bin/env bash
# Cost: 40 seconds, roughly, on the slower of the release and checked builds.
# Return never removes data at a damaged-entry stop. dmg.zip holds three
# stored 200 KB entries, one byte of the second flipped. In the task window
# of "Extract here" (default settings) two Returns at "Extraction failed"
# close the window (Return presses Close) and leave the archive and no
# .damaged file; the continue button opens its confirmation by a click, where
# Return presses nothing and Escape is its Cancel (the window stays); Return
# on the focused "Remove their data and continue" does nothing and Space
# presses it. In the main window, Return on the focused "Continue past
# damaged entries" and on the focused "Remove their data and continue" does
# nothing and Escape cancels the confirmation. Neither of them wears the
# focus's accent frame while the keys are elsewhere (the style draws a
# highlighted button so): each is framed as the stop's Retry or the
# confirmation's Cancel. What is shown is told from the buttons' frames (the
# stop has four, the confirmation two), each button by its label (a render of
# its text), and the focus by its accent ring. Screenshots in
# build/artefacts/gui_damage_keys/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"

make_damaged() {
  python3 - "$1" <<'PY' || exit 1
import os, sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    for i in (1, 2, 3):
        z.writestr("d%d.bin" % i, os.urandom(200 * 1024))
data = bytearray(open(path, "rb").read())
at = data.find(b"d2.bin") + len("d2.bin") + 100 * 1024
data[at] ^= 0xFF
open(path, "wb").write(data)
PY
}
mkdir -p task main
make_damaged task/dmg.zip
cp task/dmg.zip main/dmg.zip

title_is() { [ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "$1" ]; }
count_buttons() { gui_buttons "$1" | wc -l; }
# shown NAME N: the picture NAME, taken now, has N buttons.
shown() { gui_shot "$1" && [ "$(count_buttons "$1")" = "$2" ]; }
lower_accent() { gui_count "$1" 0 $((gui_height * 2 / 3)) "$gui_width" "$gui_height" accent; }
lower_accent_box() { gui_bbox "$1" 0 $((gui_height * 2 / 3)) "$gui_width" "$gui_height" accent; }
# The labels as the window draws them, to tell its buttons apart.
while IFS='|' read -r key label; do
  gui_render_text "$work/$key.png" 320 30 "$label"
done <<'LABELS'
continue|Continue past damaged entries
remove|Remove their data and continue
close|Close
retry|Retry
cancel|Cancel
LABELS
# button NAME KEY: "x0 y0 x1 y1" of the button labelled KEY's text in the picture NAME, or "none".
button() { gui_button_labelled "$1" "$work/$2.png"; }
# edge NAME X0 Y0 X1 Y1: the pixels across the left edge of the button framed
# there, halfway down: the page, where a focus ring goes, and the frame (which
# the pointer over the button leaves as it is).
edge() {
  local y=$((($3 + $5) / 2))
  gui_pixel "$1" $(($2 - 4)) $y $(($2 - 3)) $y $(($2 - 2)) $y $(($2 - 1)) $y "$2" $y
}
# unfocused NAME KEY REFERENCE: the button labelled KEY, which has not the
# focus, looks as the one labelled REFERENCE, which has neither the focus nor
# a highlight: no accent frame or ring says that the keys go to it.
unfocused() {
  local box ref
  box="$(button "$1" "$2")" ref="$(button "$1" "$3")"
  if [ "$box" = none ] || [ "$ref" = none ]; then
    fail "$1: the buttons '$2' and '$3' are not both framed as plain buttons: $(gui_buttons "$1")"
    return 1
  fi
  [ "$(edge "$1" $box)" = "$(edge "$1" $ref)" ] ||
    fail "$1: '$2' wears a focus look while the keys go elsewhere: its edge $(edge "$1" $box), a plain button's $(edge "$1" $ref)"
}
# click_middle X0 Y0 X1 Y1: a click in the box's middle.
click_middle() { gui_click $((($1 + $3) / 2)) $((($2 + $4) / 2)); }
# tab_to_ring NAME X0 Y0 X1 Y1: Tab until the button framed there wears the
# focus ring: an accent ring all of it within a few pixels outside that frame
# (a ring on another button spreads the accent away from it); false after eight Tabs.
tab_to_ring() {
  local name="$1" step before="$1-base" f0 f1 f2 f3
  shift
  gui_shot "$name-base" || return 1
  for step in 1 2 3 4 5 6 7 8; do
    gui_key Tab
    wait_for 10 eval 'gui_shot "$name-$step" && ! cmp -s "$work/$before.rgb" "$work/$name-$step.rgb"' || return 1
    read -r f0 f1 f2 f3 <<<"$(lower_accent_box "$name-$step")"
    [ "$(lower_accent "$name-$step")" -gt 40 ] && [ "$f0" != none ] &&
      [ "$f0" -le "$1" ] && [ "$f1" -le "$2" ] && [ "$f2" -ge "$3" ] && [ "$f3" -ge "$4" ] &&
      [ $(($1 - f0)) -le 6 ] && [ $(($2 - f1)) -le 6 ] && [ $((f2 - $3)) -le 6 ] && [ $((f3 - $4)) -le 6 ] && return 0
    before="$name-$step"
  done
  return 1
}
no_damaged() { [ -z "$(find "$1" -name '*.damaged')" ]; }

# --- The task window: two Returns close it and keep the archive.
gui_title='.'
# (Dark: the stop is told by its title and its Close, which Return presses.)
if gui_start '{"appearance": "dark"}' --extract-here "$work/task/dmg.zip"; then
  wait_for 60 eval 'title_is "Extraction failed - dmg.zip" && gui_shot task-stop && [ "$(button task-stop close)" != none ]' ||
    fail "the task window shows no damaged-entry stop: $(xdotool getwindowname "$gui_window")"
  unfocused task-stop continue retry
  gui_key Return
  gui_key Return
  gui_end
  [ "$gui_status" = 0 ] || fail "Return at the stop did not close the task window (status $gui_status)"
  [ -f task/dmg.zip ] || fail "two Returns at the stop removed the archive"
  no_damaged task || fail "two Returns at the stop removed damaged data: $(find task -name '*.damaged')"
  [ -f task/dmg.zip.kestrune ] || fail "no journal beside the archive after the stop"
fi

# --- The task window again (it resumes from the journal): the confirmation by a click.
if gui_start '{"appearance": "light"}' --extract-here "$work/task/dmg.zip"; then
  wait_for 60 eval 'title_is "Extraction failed - dmg.zip" && shown task-again 4' ||
    fail "the resumed task window shows no stop: $(gui_buttons task-again)"
  unfocused task-again continue retry
  go_on="$(button task-again continue)"
  if [ "$go_on" = none ]; then
    fail "the task window's stop has no \"Continue past damaged entries\": $(gui_buttons task-again)"
  else
    click_middle $go_on
    wait_for 10 shown task-confirm 2 || fail "the continue button opened no confirmation: $(gui_buttons task-confirm)"
    unfocused task-confirm remove cancel
    # Return, then Escape: Escape's Cancel seen means Return was handled before it.
    gui_key Return Escape
    wait_for 10 shown task-cancelled 4 || fail "Escape did not cancel the confirmation: $(gui_buttons task-cancelled)"
    unfocused task-cancelled continue retry
    kill -0 "$gui_pid" 2>/dev/null || fail "Escape in the confirmation closed the task window"
    title_is "Extraction failed - dmg.zip" || fail "Return in the confirmation went on: $(xdotool getwindowname "$gui_window")"
    no_damaged task || fail "Return in the confirmation removed damaged data"
    # The confirmation again, its "Remove their data and continue" focused: Return does nothing, Space presses it.
    click_middle $go_on
    wait_for 10 shown task-confirm2 2 || fail "the continue button opened no confirmation again"
    remove="$(button task-confirm2 remove)"
    if [ "$remove" != none ] && tab_to_ring task-focus $remove; then
      gui_key Return Escape
      wait_for 10 shown task-return-focused 4 || fail "Return on the focused removal pressed it: $(gui_buttons task-return-focused)"
      no_damaged task || fail "Return on the focused removal removed damaged data"
      click_middle $go_on
      wait_for 10 shown task-confirm3 2 && tab_to_ring task-focus2 $remove || fail "no focus on the removal a second time"
      gui_key space
      wait_for 60 eval '[ -n "$(find task -name "d2.bin.damaged")" ]' || fail "Space on the focused removal did not press it"
    else
      fail "Tab never reached \"Remove their data and continue\""
    fi
  fi
  gui_stop
fi

# --- The main window: the same rule for the focused buttons, Escape as Cancel.
gui_title='^Kestrune|dmg.zip'
if gui_start '{"appearance": "light"}' "$work/main/dmg.zip"; then
  wait_for 20 eval 'title_is "dmg.zip - Kestrune" && gui_shot page && [ "$(gui_bbox page 0 $((gui_height - 60)) "$gui_width" "$gui_height" accent)" != none ]' ||
    fail "the main window did not open dmg.zip"
  read -r x0 y0 x1 y1 <<<"$(gui_bbox page 0 $((gui_height - 60)) "$gui_width" "$gui_height" accent)"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
  wait_for 60 shown main-stop 4 || fail "the main window shows no damaged-entry stop: $(gui_buttons main-stop)"
  unfocused main-stop continue retry
  go_on="$(button main-stop continue)"
  if [ "$go_on" != none ] && tab_to_ring main-focus $go_on; then
    # Return, then Tab: the ring moved along the four buttons of the stop, no confirmation.
    gui_shot main-focused
    gui_key Return Tab
    wait_for 10 eval 'gui_shot main-after-return && ! cmp -s "$work/main-focused.rgb" "$work/main-after-return.rgb"' || true
    unfocused main-after-return continue retry
    [ "$(count_buttons main-after-return)" = 4 ] ||
      fail "Return on the focused \"Continue past damaged entries\" pressed it: $(gui_buttons main-after-return)"
    gui_key shift+Tab space
    wait_for 10 shown main-confirm 2 || fail "Space on the focused continue button opened no confirmation"
    remove="$(button main-confirm remove)"
    if [ "$remove" != none ] && tab_to_ring main-focus2 $remove; then
      gui_key Return Escape
      wait_for 10 shown main-cancelled 4 || fail "Return on the focused removal, then Escape: $(gui_buttons main-cancelled)"
    else
      fail "Tab never reached the main window's \"Remove their data and continue\""
    fi
  else
    fail "Tab never reached the main window's \"Continue past damaged entries\""
  fi
  [ -f main/dmg.zip ] || fail "the main window's Returns removed the archive"
  no_damaged main || fail "the main window's Returns removed damaged data: $(find main -name '*.damaged')"
  gui_key ctrl+q
  gui_end
fi
finish
