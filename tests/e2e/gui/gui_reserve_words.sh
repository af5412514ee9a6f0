#!/usr/bin/env bash
# A disk short only of the reserve: a small ZIP whose need fits many times
# over, with a reserve of a petabyte kept free. The disk panel's red verdict
# keeps "Insufficient disk space. … more is required." and goes on to say
# that all of it is the reserve and where to lower it ("Reserved space"), in
# light English and dark Chinese: the red sentence runs on over more lines
# than the verdict alone. Screenshots in build/artefacts/gui_reserve_words/.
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
finish
