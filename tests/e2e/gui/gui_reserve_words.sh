#!/usr/bin/env bash
# A disk short only of the reserve: a small ZIP whose need fits many times
# over, with a reserve of a petabyte kept free. The disk panel's red verdict
# keeps "Insufficient disk space. … more is required." and goes on to say
# that all of it is the reserve and where to lower it ("Reserved space"), in
# light English and dark Chinese: the red sentence runs on over more lines
# than the verdict alone. The pack view's verdict says the same for a pack
# that removes files, and lowering "Reserved space" to 0 in the settings
# window reaches it: the verdict turns to sufficient and "Pack and remove
# files…" can be pressed, without Back. Screenshots in
# build/artefacts/gui_reserve_words/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip
echo one >one.txt && zip -q "$work/small.zip" one.txt || fail "could not make the archive"

title_is() { [ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "$1" ]; }
# appearance  language  the disk column's left edge  the verdict's least height
while read -r appearance language column tall; do
  look="$appearance-$language"
  gui_start "{\"appearance\": \"$appearance\", \"language\": \"$language\", \"keep_free\": 1000000000000000}" "$work/small.zip" || continue
  wait_for 20 title_is "small.zip - Kestrune" || fail "$look: small.zip did not open"
  # The verdict's red lines in the disk column, once the plan is made: from
  # the first row with red down to a gap of 12 rows without (the rows under
  # it have red too: "Not enough", the bar).
  verdict() {
    gui_shot "$look" || return 1
    read -r y0 y1 <<<"$("$gui_python" - "$work/$look.rgb" "$gui_width" "$column" <<'PY'
import sys
data, width, x0 = open(sys.argv[1], "rb").read(), int(sys.argv[2]), int(sys.argv[3])
def red(y):
    for x in range(x0, x0 + 260):
        r, g, b = data[(y * width + x) * 3:(y * width + x) * 3 + 3]
        if r > 120 and r - b > 60 and r - g > 60:
            return True
    return False
lines = [y for y in range(130, 450) if red(y)]
if not lines:
    print("none none")
else:
    end = lines[0]
    for y in lines:
        if y - end > 12:
            break
        end = y
    print(lines[0], end)
PY
)"
    [ "${y0:-none}" != none ]
  }
  wait_for 20 verdict || fail "$look: no red verdict in the disk panel"
  # The verdict alone takes one or two lines of 15 px type in the 228 px column; with what the reserve is, three or more.
  [ "${y0:-none}" != none ] && [ $((y1 - y0)) -ge "$tall" ] ||
    fail "$look: the red verdict (y ${y0:-?}..${y1:-?}) does not go on to say that the shortfall is the reserve"
  gui_stop
done <<'CASES'
light en    720 70
dark  zh_CN 720 36
CASES

# The disk column's red (the verdict, "Not enough", the bar) in screenshot NAME.
column_red() { [ "$(gui_count "$1" 736 100 964 340 red)" -gt 0 ]; }
mkdir -p pk/sub && head -c 200000 /dev/urandom >pk/a.bin && echo b >pk/sub/b.txt
# appearance  language  the y of the settings' reserve field
while read -r appearance language field_y; do
  look="pack-$appearance-$language"
  # The sparse pack view passes for drawn once its "Save as" row shows.
  gui_launch "{\"appearance\": \"$appearance\", \"language\": \"$language\", \"keep_free\": 1000000000000000}" \
    --pack "$work/pk" || continue
  main="$gui_window"
  wait_for 20 eval 'gui_shot "$look-plan" && [ "$(gui_bbox "$look-plan" 0 100 700 150 ink)" != none ]' ||
    fail "$look: no pack view"
  # "Remove files from the folder as they are packed": the removal's plan, short of the reserve alone.
  gui_click 27 163
  wait_for 20 eval 'gui_shot "$look-short" && column_red "$look-short"' ||
    fail "$look: no red verdict for the removal under a petabyte's reserve"
  gui_key ctrl+comma
  # The main window matches too: wait for one that is not it.
  settings_shown() {
    gui_window="$(xdotool search --all --onlyvisible --pid "$gui_pid" --name . 2>/dev/null | grep -vx "$main" | head -n 1)"
    [ -n "$gui_window" ]
  }
  wait_for 30 settings_shown
  [ -n "$gui_window" ] || { fail "$look: no settings window"; gui_window="$main"; gui_stop; continue; }
  gui_size
  # Its Extraction page, then the reserve's field, emptied and 0 typed.
  wait_for 20 eval 'gui_shot "$look-settings" && [ "$(gui_bbox "$look-settings" 0 50 200 75 ink)" != none ]' ||
    fail "$look: the settings window shows no pages"
  gui_click 54 61
  wait_for 20 eval 'gui_shot "$look-extraction" && [ "$(gui_bbox "$look-extraction" 240 $((field_y - 6)) 310 $((field_y + 6)) ink)" != none ]' ||
    fail "$look: no reserve field on the Extraction page"
  gui_click 270 "$field_y"
  gui_key ctrl+a
  gui_type 0
  wait_for 20 grep -q '"keep_free": 0' "$HOME/.config/kestrune/settings.json" ||
    fail "$look: settings.json: $(grep keep_free "$HOME/.config/kestrune/settings.json")"
  gui_key Escape
  gui_window="$main"
  gui_size
  wait_for 20 eval 'gui_shot "$look-lowered" && ! column_red "$look-lowered"' ||
    fail "$look: the reserve lowered to 0 did not reach the pack view's verdict (see $gui_artefacts/$look-lowered.png)"
  gui_same "$look-short" "$look-lowered" 600 610 980 645 &&
    fail "$look: \"Pack and remove files…\" is drawn as before the reserve was lowered"
  gui_stop
done <<'CASES'
light en    249
dark  zh_CN 224
CASES
finish
