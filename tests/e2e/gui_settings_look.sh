#!/usr/bin/env bash
# The settings window through the whole window under its own X server, on
# each of its four tabs in light, dark and Arabic: the tab list's tint at the
# reading start, the current tab's wash, the page's background; the reset
# confirmation's scrim and button side; Escape closing the confirmation, then
# the window. The program cannot open the window yet (its controller
# comes later), so a test host opens it as the program will, from the same
# settings file. The screenshots are kept under build/artefacts/gui_settings_look/.
set -uo pipefail
gui_bin="${KESTRUNE_BUILD_DIR:?}/tests/settings-window-host"
gui_title="."
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/xwindow.bash"
[ -x "$gui_bin" ] || { fail "build the settings-window-host target"; finish; }

# near A B: two "r,g,b" within 2 of each other in every channel.
near() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, ","); split(b, y, ",");
    for (i = 1; i <= 3; ++i) if (x[i] - y[i] > 2 || y[i] - x[i] > 2) exit 1 }'
}

# look  settings  background  tab list tint  selected tab wash  the scrim over the page
while read -r look settings background tint selected scrim; do
  # The Extraction page first: a full page tells the first frame from an empty window.
  gui_start "$settings" --tab 1 || { gui_stop; continue; }
  # The tab list is 200 px at the reading start, the page area beside it.
  if [ "$look" = arabic ]; then list=$((gui_width - 100)); page=40; x=$((gui_width - 170)); else
    list=100; page=$((gui_width - 40)); x=170; fi
  for tab in 0 1 2 3; do
    name="$look-$tab"
    # A click on the tab (at 12 + 34 k: all four are shown), then the frame that shows it.
    y=$((12 + 34 * tab + 4))
    gui_click "$list" $((y + 12))
    for tries in $(seq 100); do
      gui_shot "$name"
      near "$(gui_pixel "$name" "$x" "$y")" "$selected" && break
      sleep 0.05
    done
    got="$(gui_pixel "$name" "$page" $((gui_height - 10)))"
    near "$got" "$background" || fail "$name: page background $got, not $background"
    got="$(gui_pixel "$name" "$list" $((gui_height - 10)))"
    near "$got" "$tint" || fail "$name: tab list tint $got, not $tint"
    got="$(gui_pixel "$name" "$x" "$y")"
    near "$got" "$selected" || fail "$name: selected tab $got, not $selected"
    # The next tab (the one above for the last) has no wash.
    other=$(( tab == 3 ? 2 : tab + 1 ))
    got="$(gui_pixel "$name" "$x" $((12 + 34 * other + 4)))"
    near "$got" "$tint" || fail "$name: tab $other washed ($got) while $tab is current"
  done
  # The reset confirmation from the keys (the Advanced page shows): Tab past
  # "Show in the file manager" to "Reset all settings…", Space. It dims the
  # whole window; its primary button, Reset, is the end of its row: right of
  # the middle, left of it in Arabic.
  gui_key Tab Tab space
  name="$look-reset"
  for tries in $(seq 100); do
    gui_shot "$name"
    near "$(gui_pixel "$name" "$page" $((gui_height - 10)))" "$scrim" && break
    sleep 0.05
  done
  got="$(gui_pixel "$name" "$page" $((gui_height - 10)))"
  near "$got" "$scrim" || fail "$name: scrim $got, not $scrim"
  read -r r0 _ r1 _ <<<"$(gui_bbox "$name" 0 0 "$gui_width" "$gui_height" accent)"
  middle=$((gui_width / 2))
  if [ "$look" = arabic ]; then
    [ "${r1:-999}" -lt "$middle" ] || fail "$name: Reset at ${r0:-?}..${r1:-?}, not left of $middle"
  else
    [ "${r0:-0}" -gt "$middle" ] || fail "$name: Reset at ${r0:-?}..${r1:-?}, not right of $middle"
  fi
  # Escape closes the confirmation only; the next one the window.
  gui_key Escape
  for tries in $(seq 100); do
    gui_shot "$name-closed"
    near "$(gui_pixel "$name-closed" "$page" $((gui_height - 10)))" "$background" && break
    sleep 0.05
  done
  kill -0 "$gui_pid" 2>/dev/null || fail "$look: Escape in the confirmation closed the window"
  got="$(gui_pixel "$name-closed" "$page" $((gui_height - 10)))"
  near "$got" "$background" || fail "$name: still dimmed ($got) after Escape"
  gui_key Escape
  gui_end
  [ "$gui_status" = 0 ] || fail "$look: Escape did not close the window (status $gui_status)"
done <<'CASES'
light  {"appearance":"light"}                    250,250,250 245,245,245 226,226,226 163,163,163
dark   {"appearance":"dark"}                     28,28,28    35,35,35    62,62,62    10,10,10
arabic {"appearance":"light","language":"ar"}    250,250,250 245,245,245 226,226,226 163,163,163
CASES

finish
