#!/usr/bin/env bash
# kestrune-gui with no arguments under xvfb-run: the main window is named
# "Kestrune", opens at 980 × 660 and shrinks to 640 × 440 at least; its
# start page is drawn (the screenshot is kept under the build folder and
# known pixels of it are read); Ctrl+Q closes it and the program ends with 0.
set -uo pipefail
source "$(dirname "$0")/common.bash"
need_tools xvfb-run xauth xwininfo xprop xdotool import python3
gui="${KESTRUNE_BUILD_DIR:?}/gui/kestrune-gui"
artefacts="$KESTRUNE_BUILD_DIR/artefacts/gui_main_window"
mkdir -p "$artefacts"
rm -f "$artefacts/start-page.png"
export HOME="$work/home" XDG_CONFIG_DIRS=/nonexistent XDG_RUNTIME_DIR="$work/runtime" QT_QUICK_BACKEND=software
unset XDG_CONFIG_HOME XDG_DATA_HOME QT_QPA_PLATFORM
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

# The inner script waits (by polling) for the window and for its first
# drawn start page, notes what X knows of it, takes the screenshot, then
# presses Ctrl+Q.
cat >"$work/inner.sh" <<'INNER'
"$gui" 2>"$work/gui.err" &
pid=$!
id=""
for _ in $(seq 600); do
  id="$(xdotool search --onlyvisible --name '^Kestrune$' 2>/dev/null | head -n 1)"
  [ -n "$id" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ -n "$id" ]; then
  xwininfo -id "$id" >"$work/xwininfo"
  xprop -id "$id" WM_NAME WM_NORMAL_HINTS >"$work/xprop"
  # Drawn once the middle of the window is no longer one flat colour.
  for _ in $(seq 200); do
    import -window "$id" -depth 8 "rgb:$work/shot.rgb" 2>/dev/null &&
      python3 "$work/drawn.py" "$work/shot.rgb" && break
    sleep 0.05
  done
  import -window "$id" "$artefacts/start-page.png"
  import -window "$id" -depth 8 "rgb:$work/shot.rgb"
  xdotool windowfocus --sync "$id" 2>/dev/null
  xdotool key ctrl+q
fi
for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill "$pid" 2>/dev/null
wait "$pid"
echo $? >"$work/status"
INNER
cat >"$work/drawn.py" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
w, h = 980, 660
if len(data) != w * h * 3:
    sys.exit(1)
middle = {data[(y * w + x) * 3:(y * w + x) * 3 + 3] for y in range(200, 460, 4) for x in range(300, 680, 4)}
sys.exit(0 if len(middle) > 4 else 1)
PY
gui="$gui" work="$work" artefacts="$artefacts" xvfb-run -a -f "$work/xauthority" -s "-screen 0 1280x1024x24" bash "$work/inner.sh" </dev/null

[ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "ended with $(cat "$work/status" 2>/dev/null): $(cat "$work/gui.err")"
grep -qxF 'WM_NAME(STRING) = "Kestrune"' "$work/xprop" 2>/dev/null ||
  grep -qxF 'WM_NAME(UTF8_STRING) = "Kestrune"' "$work/xprop" 2>/dev/null || fail "title: $(cat "$work/xprop" 2>/dev/null)"
grep -q 'program specified minimum size: 640 by 440' "$work/xprop" 2>/dev/null || fail "minimum: $(cat "$work/xprop" 2>/dev/null)"
grep -q '^  Width: 980$' "$work/xwininfo" 2>/dev/null && grep -q '^  Height: 660$' "$work/xwininfo" ||
  fail "size: $(cat "$work/xwininfo" 2>/dev/null)"
[ -s "$artefacts/start-page.png" ] || fail "no screenshot kept"

# Known pixels of the light start page: the window's background beside the
# drop frame, dark text in the block of the title and the sentence, the
# highlighted "Open archive…" in the button row, the menu's titles top left.
cat >"$work/pixels.py" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
w, h = 980, 660
assert len(data) == w * h * 3, len(data)
px = lambda x, y: tuple(data[(y * w + x) * 3:(y * w + x) * 3 + 3])
region = lambda x0, y0, x1, y1: [px(x, y) for y in range(y0, y1) for x in range(x0, x1)]
problems = []
if px(6, 330) != (250, 250, 250):
    problems.append(f"background {px(6, 330)}")
middle = region(240, 150, 740, 520)
if sum(1 for r, g, b in middle if max(r, g, b) < 110) < 300:
    problems.append("no dark text in the middle")
if not any(b > 150 and b - r > 60 for r, g, b in middle):
    problems.append("no highlighted button in the middle")
if sum(1 for r, g, b in region(0, 0, 120, 30) if max(r, g, b) < 110) < 20:
    problems.append("no menu titles")
print("; ".join(problems))
sys.exit(1 if problems else 0)
PY
[ -f "$work/shot.rgb" ] && python3 "$work/pixels.py" "$work/shot.rgb" >"$work/pixels" || fail "pixels: $(cat "$work/pixels" 2>/dev/null)"
finish
