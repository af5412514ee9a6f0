#!/usr/bin/env bash
# The settings window's language list as a person opens it with the mouse:
# the entry highlighted under the pointer is the current language, so Return
# keeps it, and in Arabic the entries read from the right. Light and dark
# Arabic, light English. The file-name encoding's list is the same box: on
# the archive page of a ZIP of Shift JIS names and on the failure notice of
# one with a name outside the folder, a click on the box then Return keeps
# Shift JIS. Screenshots in build/artefacts/gui_language_list/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"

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

# Two ZIPs of Shift JIS names without the UTF-8 flag: ASCII names of the
# same length are written, then their bytes replaced by the Shift JIS ones.
python3 - "$work" <<'PY'
import sys, zipfile
for archive, names in (("sjis.zip", ["日本語のファイル.txt", "写真/夏休み.jpg"]),
                       ("outside.zip", ["日本語のファイル.txt", "../外.txt"])):
    encoded = [n.encode("shift_jis") for n in names]
    holders = [bytes([65 + i]) * len(e) for i, e in enumerate(encoded)]
    path = f"{sys.argv[1]}/{archive}"
    with zipfile.ZipFile(path, "w") as z:
        for holder in holders:
            z.writestr(holder.decode(), b"x")
    data = open(path, "rb").read()
    for holder, name in zip(holders, encoded):
        data = data.replace(holder, name)
    open(path, "wb").write(data)
PY
# look  language  archive  the box's left and right edges, its middle's y
while read -r look language archive box_x0 box_x1 box_y; do
  box_x=$(((box_x0 + box_x1) / 2))
  name="$look-$language-${archive%.zip}"
  gui_start "{\"appearance\": \"$look\", \"language\": \"$language\"}" "$work/$archive" || continue
  # Inside the box's frame, which takes the focus ring: its text.
  if [ "$language" = ar ]; then box=($((box_x0 + 30)) $((box_y - 6)) $((box_x1 - 4)) $((box_y + 6)))
  else box=($((box_x0 + 4)) $((box_y - 6)) $((box_x1 - 30)) $((box_y + 6))); fi
  # The page is drawn once the box holds its text.
  wait_for 20 eval 'gui_shot "$name-before" && [ "$(gui_count "$name-before" "${box[@]}" ink)" -gt 100 ]' ||
    fail "$name: no encoding box at $box_x,$box_y"
  gui_click "$box_x" "$box_y"
  # Open, the list's highlighted entry is an accent band across the box.
  band=($((box_x - 110)) $((box_y - 12)) $((box_x + 110)) $((box_y + 12)))
  list_is() { gui_shot "$name-$1" && [ "$(gui_count "$name-$1" "${band[@]}" accent)" "$2" 2500 ]; }
  wait_for 10 list_is list -gt || fail "$name: the encoding list did not open"
  gui_key Return
  wait_for 10 list_is taken -le || fail "$name: Return did not close the encoding list"
  gui_same "$name-before" "$name-taken" "${box[@]}" ink ||
    fail "$name: Return in the list opened over Shift JIS changed the encoding (see $gui_artefacts/$name-taken.png)"
  gui_stop
done <<'CASES'
light en    sjis.zip    146 626 99
dark  ar    sjis.zip    364 848 99
light zh_CN outside.zip 360 599 359
dark  ar    outside.zip 360 597 359
CASES
finish
