#!/usr/bin/env bash
# Where the settings window and the About window open, under a window
# manager (openbox) as on a desktop: over the main window, centred on it,
# wherever the main window was moved, and again after the main window moved
# while they were hidden. Screenshots in build/artefacts/gui_window_place/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools openbox xprop
gui_display
openbox >"$work/openbox.log" 2>&1 &
at_exit "kill_own $!"
wait_for 10 eval 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || fail "openbox did not start: $(cat "$work/openbox.log")"

# centre WINDOW: "x y" of the window's middle on the screen.
centre() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$((X + WIDTH / 2)) $((Y + HEIGHT / 2))"
}
# other_window: the program's shown window that is not the main one.
other_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$gui_pid" --name . 2>/dev/null); do
    [ "$w" != "$main" ] && echo "$w" && return 0
  done
  return 1
}
# shot_of WINDOW NAME: a screenshot of another window than the main one, at its own size.
shot_of() {
  local gui_window="$1" gui_width gui_height
  read -r gui_width gui_height < <(xwininfo -id "$1" | awk '/^  Width:/ { w = $2 } /^  Height:/ { h = $2 } END { print w, h }')
  gui_shot "$2"
  # The whole screen too, to see the two windows together.
  timeout 20 import -window root "$gui_artefacts/screen-$2.png" 2>/dev/null
}
# over_main NAME WINDOW: WINDOW's middle within 40 px of the main window's.
over_main() {
  local mx my wx wy
  read -r mx my <<<"$(centre "$main")"
  read -r wx wy <<<"$(centre "$2")"
  [ $((wx - mx)) -le 40 ] && [ $((mx - wx)) -le 40 ] && [ $((wy - my)) -le 40 ] && [ $((my - wy)) -le 40 ] ||
    fail "$1 opened centred at $wx,$wy, away from the main window's middle $mx,$my"
}

gui_start '{"appearance": "light"}' || finish
main="$gui_window"
for place in "260 300" "40 60"; do
  read -r x y <<<"$place"
  xdotool windowmove --sync "$main" "$x" "$y"
  sleep 0.3
  # The settings window (Ctrl+,), closed with Escape.
  gui_key ctrl+comma
  if wait_for 10 eval 'settings=$(other_window)'; then
    sleep 0.5
    shot_of "$settings" "settings-$x-$y"
    over_main "the settings window (main window at $x,$y)" "$settings"
    gui_window="$settings" gui_key Escape
    wait_for 10 eval '! other_window >/dev/null' || fail "Escape left the settings window open"
  else
    fail "Ctrl+, opened no settings window"
  fi
  # Help ▸ About Kestrune.
  gui_window="$main"
  gui_click 51 12
  sleep 0.5
  gui_click 85 69
  if wait_for 10 eval 'about=$(other_window)'; then
    sleep 0.5
    shot_of "$about" "about-$x-$y"
    over_main "the About window (main window at $x,$y)" "$about"
    gui_window="$about" gui_key Escape
    wait_for 10 eval '! other_window >/dev/null' || fail "Escape left the About window open"
  else
    fail "Help ▸ About Kestrune opened no window"
  fi
  gui_window="$main"
done
gui_shot main
gui_key ctrl+q
gui_end
finish
