#!/usr/bin/env bash
# The settings window through the whole window under its own X server, on
# each of its four tabs in light, dark and Arabic: the tab list's tint at the
# reading start, the current tab's wash, the page's background; the reset
# confirmation's scrim and button side; Escape closing the confirmation, then
# the window. Those looks come from a test host that opens the window on a
# given tab from the same settings file; then the program's own settings
# window (Ctrl+, in the main window): after Arabic then Swedish the General
# page shows the stored choices, and the default folder's dialog opens over
# the settings window and chooses a folder without subfolders. The
# screenshots are kept under build/artefacts/gui_settings_look/.
set -uo pipefail
gui_bin="${KESTRUNE_BUILD_DIR:?}/tests/settings-window-host"
gui_title="."
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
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
    # The next tab (the one above for the last) has no wash.
    other=$(( tab == 3 ? 2 : tab + 1 ))
    read -r page_got list_got tab_got other_got <<<"$(gui_pixel "$name" "$page" $((gui_height - 10)) \
      "$list" $((gui_height - 10)) "$x" "$y" "$x" $((12 + 34 * other + 4)))"
    near "$page_got" "$background" || fail "$name: page background $page_got, not $background"
    near "$list_got" "$tint" || fail "$name: tab list tint $list_got, not $tint"
    near "$tab_got" "$selected" || fail "$name: selected tab $tab_got, not $selected"
    near "$other_got" "$tint" || fail "$name: tab $other washed ($other_got) while $tab is current"
  done
  # The reset confirmation from the keys (the Advanced page shows): Tab past
  # "Show in the file manager" to "Reset all settings…", Space. It dims the
  # whole window; its primary button, Reset, is the end of its row: right of
  # the middle, left of it in Arabic.
  gui_key Tab Tab space
  name="$look-reset"
  for tries in $(seq 100); do
    gui_shot "$name"
    got="$(gui_pixel "$name" "$page" $((gui_height - 10)))"
    near "$got" "$scrim" && break
    sleep 0.05
  done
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
    got="$(gui_pixel "$name-closed" "$page" $((gui_height - 10)))"
    near "$got" "$background" && break
    sleep 0.05
  done
  kill -0 "$gui_pid" 2>/dev/null || fail "$look: Escape in the confirmation closed the window"
  near "$got" "$background" || fail "$name: still dimmed ($got) after Escape"
  gui_key Escape
  gui_end
  [ "$gui_status" = 0 ] || fail "$look: Escape did not close the window (status $gui_status)"
done <<'CASES'
light  {"appearance":"light"}                    250,250,250 245,245,245 226,226,226 163,163,163
dark   {"appearance":"dark"}                     28,28,28    35,35,35    62,62,62    10,10,10
arabic {"appearance":"light","language":"ar"}    250,250,250 245,245,245 226,226,226 163,163,163
CASES

# The settings window of the program itself (Ctrl+, in the main window).
gui_bin="$KESTRUNE_BUILD_DIR/gui/kestrune-gui"
gui_title='^Kestrune'
# over_settings: the window checks go to the settings window, the main one kept in $main_window.
over_settings() {
  main_window="$gui_window"
  gui_key ctrl+comma
  local w tries
  for tries in $(seq 100); do
    for w in $(xdotool search --onlyvisible --pid "$gui_pid" --name . 2>/dev/null); do
      [ "$w" != "$main_window" ] && gui_window="$w"
    done
    [ "$gui_window" != "$main_window" ] && break
    sleep 0.05
  done
  gui_size
  sleep 0.5
}
# stored KEY VALUE: waits (five seconds at most) for settings.json to hold it.
stored() {
  local tries
  for tries in $(seq 100); do
    grep -q "\"$1\": \"$2\"" "$HOME/.config/kestrune/settings.json" && return 0
    sleep 0.05
  done
  fail "settings.json: no $1 $2: $(cat "$HOME/.config/kestrune/settings.json")"
  return 1
}
settings='{"appearance": "light", "after_extracting": "open_folder", "language": "en"}'
# The folder dialog starts where the program runs: a folder without subfolders.
mkdir -p "$work/leaf" && cd "$work/leaf" || finish
if gui_start "$settings"; then
  over_settings
  # The language list, Arabic (its third row), then from the mirrored box Swedish (the seventh);
  # the list opens with the current entry over the box, rows of 26 px.
  gui_click 355 100 && sleep 0.5 && gui_click 355 125
  stored language ar
  gui_click 405 100 && sleep 0.5 && gui_click 405 204
  stored language sv
  xdotool mousemove --window "$gui_window" --sync 700 560
  sleep 0.5
  gui_shot switched
  # "Always in a folder" on the Extraction page, with no folder yet: the
  # folder dialog, over the settings window and not in the main window.
  gui_click 100 61 && sleep 0.5
  settings_window="$gui_window" gui_window="$main_window"
  gui_shot main-before
  gui_window="$settings_window"
  gui_click 355 354 && sleep 0.5 && gui_click 355 380
  # Its Open and Cancel buttons at the dialog's foot.
  for tries in $(seq 100); do
    gui_shot folder-dialog
    [ "$(gui_count folder-dialog 500 458 680 482 ink)" -gt 100 ] && break
    sleep 0.05
  done
  [ "$(gui_count folder-dialog 500 458 680 482 ink)" -gt 100 ] || fail "no folder dialog over the settings window"
  gui_window="$main_window"
  gui_shot main-after
  cmp -s "$work/main-before.rgb" "$work/main-after.rgb" || fail "the settings window's folder dialog opened in the main window"
  # Open chooses the folder shown, which has no subfolder to pick.
  gui_window="$settings_window"
  gui_click 540 470
  stored destination folder && stored destination_folder "$work/leaf"
  gui_stop
fi
cd "$work" || finish
# The same stored values in a window opened afresh: the General page shows the same choices.
if gui_start '{"appearance": "light", "after_extracting": "open_folder", "language": "sv"}'; then
  over_settings
  xdotool mousemove --window "$gui_window" --sync 700 560
  sleep 0.5
  gui_shot fresh
  # Below the language's box (focused in the other): Appearance, After extracting and its note.
  gui_same switched fresh 220 130 740 290 || fail "after Arabic then Swedish the General page shows other choices than the stored ones"
  gui_stop
fi

finish
