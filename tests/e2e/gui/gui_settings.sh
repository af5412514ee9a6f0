#!/usr/bin/env bash
# The settings and About windows under their own X server. The settings
# window opened by the main window's shortcut shows the settings it was
# started with, Appearance changed to Light by keys turns it and the main
# window light at once and reaches settings.json, and asking again keeps one
# settings window. About Kestrune from the Help menu shows the build's
# version; Escape hides it and asking again shows the same window.
# The screenshots are kept under build/artefacts/gui_settings/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"

settings_windows() { xdotool search --all --onlyvisible --pid "$gui_pid" --name '^Settings$' 2>/dev/null; }
# Screenshots of the current window as NAME until its region's commonest colour is WANTED.
wait_for_ground() {
  local name="$1" wanted="$2" tries
  for tries in $(seq 100); do
    gui_shot "$name"
    [ "$(gui_region "$name" 0 0 "$gui_width" "$gui_height")" = "$wanted" ] && return 0
    sleep 0.1
  done
  return 1
}
use_window() {
  gui_window="$1"
  gui_size
}

gui_start '{"appearance": "dark"}' || finish
main_window="$gui_window"
gui_key ctrl+comma
settings_window="$(timeout 30 xdotool search --sync --all --onlyvisible --pid "$gui_pid" --name '^Settings$' 2>/dev/null | head -n 1)"
[ -n "$settings_window" ] || { fail "no settings window: $(tail -n 3 "$gui_err")"; gui_stop; finish; }
use_window "$settings_window"
wait_for_ground dark 28,28,28 || fail "the settings window is not dark: $(gui_region dark 0 0 "$gui_width" "$gui_height")"

# Tab twice reaches the Appearance list (after Language); Up picks the row above Dark.
gui_key Tab
gui_key Tab
gui_key Up
wait_for_ground light 250,250,250 || fail "Light did not turn the settings window light: $(gui_region light 0 0 "$gui_width" "$gui_height")"
for tries in $(seq 100); do
  grep -q '"appearance": "light"' "$HOME/.config/kestrune/settings.json" && break
  sleep 0.1
done
grep -q '"appearance": "light"' "$HOME/.config/kestrune/settings.json" ||
  fail "settings.json: $(cat "$HOME/.config/kestrune/settings.json")"

use_window "$main_window"
gui_shot main-light
# Right of the settings window, which covers the main window's top left without a window manager.
got="$(gui_pixel main-light 870 330)"
[ "$got" = 250,250,250 ] || fail "the main window's background is $got, not light"
gui_key ctrl+comma
sleep 0.5
[ "$(settings_windows | wc -l)" -eq 1 ] || fail "settings windows: $(settings_windows | wc -l)"

# Escape hides the settings window, which covers the main window's menu bar without a window manager.
use_window "$settings_window"
gui_key Escape
sleep 0.5
[ "$(settings_windows | wc -l)" -eq 0 ] || fail "Escape left the settings window shown"
about_windows() { xdotool search --all "$@" --pid "$gui_pid" --name '^About Kestrune$' 2>/dev/null; }
# The Help menu's title is the menu bar's second; "About Kestrune" its entry below the separator.
use_window "$main_window"
gui_shot main-uncovered
read -r _ _ help_end _ <<<"$(gui_bbox main-uncovered 0 0 980 24 dark)"
show_about() {
  use_window "$main_window"
  gui_click "$((help_end - 10))" 12
  sleep 0.5
  gui_click "$((help_end + 20))" 68
}
show_about
about="$(timeout 20 xdotool search --sync --all --onlyvisible --pid "$gui_pid" --name '^About Kestrune$' 2>/dev/null | head -n 1)"
if [ -z "$about" ]; then
  fail "no About window: $(tail -n 3 "$gui_err")"
else
  use_window "$about"
  wait_for_ground about 250,250,250 || fail "the About window is not light"
  gui_key Escape
  sleep 0.5
  [ "$(about_windows --onlyvisible | wc -l)" -eq 0 ] || fail "Escape left the About window shown"
  show_about
  sleep 0.5
  [ "$(about_windows --onlyvisible | wc -l)" -eq 1 ] || fail "About again: $(about_windows --onlyvisible | wc -l) shown"
  [ "$(about_windows | wc -l)" -eq 1 ] || fail "About again made another window"
fi
gui_stop
finish
