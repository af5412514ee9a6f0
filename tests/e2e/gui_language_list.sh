#!/usr/bin/env bash
# The settings window's language list as a person opens it with the mouse:
# the entry highlighted under the pointer is the current language, so Return
# keeps it, and in Arabic the entries read from the right. Light and dark
# Arabic, light English. Screenshots in build/artefacts/gui_language_list/.
set -uo pipefail
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/xwindow.bash"

# over_settings: the window checks go to the settings window (Ctrl+, in the main window).
over_settings() {
  local main="$gui_window" w tries
  gui_key ctrl+comma
  for tries in $(seq 100); do
    for w in $(xdotool search --onlyvisible --pid "$gui_pid" --name . 2>/dev/null); do
      [ "$w" != "$main" ] && gui_window="$w"
    done
    [ "$gui_window" != "$main" ] && break
    sleep 0.05
  done
  gui_size
  sleep 0.5
}

# look  language  the box's middle (x y)  the page's side of the window (x0 x1)
while read -r look language box_x box_y page_x0 page_x1; do
  name="$look-$language"
  gui_start "{\"appearance\": \"$look\", \"language\": \"$language\"}" || continue
  over_settings
  gui_click "$box_x" "$box_y"
  sleep 0.8
  gui_shot "$name-list"
  # The highlighted entry, the accent band across the list, near the pointer
  # (the switches further down are of the accent too).
  read -r x0 y0 x1 y1 <<<"$(gui_bbox "$name-list" "$page_x0" $((box_y - 60)) "$page_x1" $((box_y + 60)) accent)"
  if [ "$x0" = none ]; then
    fail "$name: the open list highlights nothing"
  else
    [ "$y0" -le "$box_y" ] && [ "$y1" -ge "$box_y" ] || fail "$name: the highlighted entry ($y0..$y1) is not under the pointer ($box_y)"
    # The entries below the highlighted one: their ink at the reading start.
    read -r i0 _ i1 _ <<<"$(gui_bbox "$name-list" $((x0 + 2)) $((y1 + 3)) $((x1 - 2)) $((y1 + 100)) ink)"
    middle=$(((x0 + x1) / 2))
    if [ "$language" = ar ]; then
      [ "${i0:-0}" != none ] && [ "$i0" -gt "$middle" ] || fail "$name: the list's entries start at x $i0..$i1, not right of $middle"
    else
      [ "${i0:-0}" != none ] && [ "$i1" -lt "$middle" ] || fail "$name: the list's entries lie at x $i0..$i1, not left of $middle"
    fi
  fi
  # Return takes the highlighted entry: the language stays.
  gui_key Return
  sleep 1
  gui_shot "$name-taken"
  grep -q "\"language\": \"$language\"" "$HOME/.config/kestrune/settings.json" ||
    fail "$name: Return in the list opened over the current language changed it: $(grep language "$HOME/.config/kestrune/settings.json")"
  gui_stop
done <<'CASES'
light ar 405 100 0 550
dark  ar 405 100 0 550
light en 355 100 200 760
CASES
finish
