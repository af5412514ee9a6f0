#!/usr/bin/env bash
# kestrune-gui with no arguments: the main window is named "Kestrune", opens
# at 980 × 660 and shrinks to 640 × 440 at least; its start page is drawn
# (the screenshot is kept under the build folder and known pixels of it are
# read); Ctrl+Q closes it and the program ends with 0.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools xprop python3
source "$(dirname "$0")/../xwindow.bash"

gui_start '{}' || finish
xprop -id "$gui_window" WM_NAME WM_NORMAL_HINTS >"$work/xprop"
gui_shot start-page
gui_key ctrl+q
gui_end
[ "$gui_status" = 0 ] || fail "ended with $gui_status: $(cat "$gui_err")"
grep -qxF 'WM_NAME(STRING) = "Kestrune"' "$work/xprop" ||
  grep -qxF 'WM_NAME(UTF8_STRING) = "Kestrune"' "$work/xprop" || fail "title: $(cat "$work/xprop")"
grep -q 'program specified minimum size: 640 by 440' "$work/xprop" || fail "minimum: $(cat "$work/xprop")"
[ "$gui_width $gui_height" = "980 660" ] || fail "size: $gui_width × $gui_height"

# Known pixels of the light start page: the window's background beside the
# drop frame, dark text in the block of the title and the sentence, the
# highlighted "Open archive…" in the button row, the menu's titles top left.
[ "$(gui_pixel start-page 6 330)" = 250,250,250 ] || fail "background $(gui_pixel start-page 6 330)"
[ "$(gui_count start-page 240 150 740 520 dark)" -ge 300 ] || fail "no dark text in the middle"
[ "$(gui_count start-page 240 150 740 520 accent)" -ge 1 ] || fail "no highlighted button in the middle"
[ "$(gui_count start-page 0 0 120 30 dark)" -ge 20 ] || fail "no menu titles"
finish
