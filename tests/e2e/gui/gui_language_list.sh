#!/usr/bin/env bash
# The settings window's language list as a person opens it with the mouse:
# the entry highlighted under the pointer is the current language, so Return
# keeps it, and in Arabic the entries read from the right. Light and dark
# Arabic, light English. The file-name encoding's list is the same box: on
# the archive page of a ZIP of Shift JIS names and on the failure notice of
# one with a name outside the folder, a click on the box then Return keeps
# Shift JIS. With the current entry low in the list and the box near the
# window's top, the list cannot open with that entry over the box and
# another comes under the pointer: on a ZIP of CP866 names, CP866 picked with
# the mouse, then a click on the box and Return keep the names Cyrillic.
# Screenshots in build/artefacts/gui_language_list/.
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

# A ZIP of two CP866 names without the UTF-8 flag, which opens as CP437.
python3 - "$work/cp866.zip" <<'PY'
import sys, zipfile
encoded = [n.encode("cp866") for n in ("документ.txt", "привет.txt")]
holders = [bytes([65 + i]) * len(e) for i, e in enumerate(encoded)]
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for holder in holders:
        z.writestr(holder.decode(), b"x")
data = open(sys.argv[1], "rb").read()
for holder, name in zip(holders, encoded):
    data = data.replace(holder, name)
open(sys.argv[1], "wb").write(data)
PY
# look  language  the box's left and right edges, its middle's y  the names' x range
while read -r look language box_x0 box_x1 box_y names_x0 names_x1; do
  box_x=$(((box_x0 + box_x1) / 2))
  name="$look-$language-cp866"
  gui_start "{\"appearance\": \"$look\", \"language\": \"$language\"}" "$work/cp866.zip" || continue
  # The names, and the second row's alone, away from the current row's band.
  names=("$names_x0" 167 "$names_x1" 215)
  second=("$names_x0" 193 "$names_x1" 215)
  if [ "$language" = ar ]; then box=($((box_x0 + 30)) $((box_y - 6)) $((box_x1 - 4)) $((box_y + 6)))
  else box=($((box_x0 + 4)) $((box_y - 6)) $((box_x1 - 30)) $((box_y + 6))); fi
  wait_for 20 eval 'gui_shot "$name-before" && [ "$(gui_count "$name-before" "${names[@]}" ink)" -gt 100 ]' ||
    fail "$name: no names on the page"
  # Opened over CP437, the first entry, CP866 is the sixth row under the pointer.
  band=($((box_x - 110)) $((box_y - 12)) $((box_x + 110)) $((box_y + 12)))
  list_is() { gui_shot "$name-$1" && [ "$(gui_count "$name-$1" "${band[@]}" accent)" "$2" 2500 ]; }
  gui_click "$box_x" "$box_y"
  wait_for 10 list_is list -gt || fail "$name: the encoding list did not open"
  gui_click "$box_x" $((box_y + 5 * 26))
  wait_for 10 eval 'gui_shot "$name-picked" && ! gui_same "$name-before" "$name-picked" "${second[@]}" ink' ||
    fail "$name: picking CP866 did not change the names"
  # The list opened again: CP866 cannot come over the box, so the list moves
  # down inside the window, with another entry under the pointer.
  gui_click "$box_x" "$box_y"
  list=($((box_x - 110)) 27 $((box_x + 110)) 320)
  wait_for 10 eval 'gui_shot "$name-again" && [ "$(gui_count "$name-again" "${list[@]}" accent)" -gt 2500 ]' ||
    fail "$name: the encoding list did not open again"
  gui_key Return
  wait_for 10 eval 'gui_shot "$name-taken" && gui_same "$name-picked" "$name-taken" "${box[@]}" ink' ||
    fail "$name: Return in the list opened over CP866 changed the encoding (see $gui_artefacts/$name-taken.png)"
  gui_same "$name-picked" "$name-taken" "${names[@]}" ||
    fail "$name: Return in the list opened over CP866 changed the names (see $gui_artefacts/$name-taken.png)"
  # Once the pointer moves, hover highlights the entry under it; Escape keeps the choice.
  gui_click "$box_x" "$box_y"
  wait_for 10 eval 'gui_shot "$name-reopened" && [ "$(gui_count "$name-reopened" "${list[@]}" accent)" -gt 2500 ]' ||
    fail "$name: the encoding list did not open a third time"
  xdotool mousemove --window "$gui_window" --sync "$box_x" $((box_y + 30))
  hovered() {
    gui_shot "$name-hovered"
    read -r _ y0 _ y1 <<<"$(gui_bbox "$name-hovered" "${list[@]}" accent)"
    [ "${y0:-none}" != none ] && [ "$y0" -le $((box_y + 30)) ] && [ "$y1" -ge $((box_y + 30)) ]
  }
  wait_for 10 hovered || fail "$name: the entry under the moved pointer is not highlighted"
  gui_key Escape
  wait_for 10 eval 'gui_shot "$name-kept" && gui_same "$name-picked" "$name-kept" "${names[@]}"' ||
    fail "$name: Escape in the list changed the names"
  gui_stop
done <<'CASES'
light en 146 626 99 60 200
dark  ar 364 848 99 780 918
CASES
finish
