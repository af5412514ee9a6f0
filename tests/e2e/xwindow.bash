# Whole-window checks of kestrune-gui, sourced after common.bash: each
# script gets its own X server, starts the program with a settings file and
# arguments, waits for its window by title, clicks and types, takes
# screenshots (kept in build/artefacts/<script>/) and reads their pixels,
# drops files through XDND, and stops the process it started.
#
#   gui_display                      starts the X server (once per script)
#   gui_start SETTINGS [ARGS...]     settings.json's text, then kestrune-gui's arguments;
#                                    returns once the window is drawn (gui_pid, gui_window);
#                                    a script may set gui_bin to another program and
#                                    gui_title to the pattern of its window's title
#   gui_launch SETTINGS [ARGS...]    the same, returning once the window is mapped: for a
#                                    window too sparse to pass for drawn, whose script
#                                    waits for what it needs to see
#   gui_size                         reads the window's size again into gui_width and gui_height
#   gui_shot NAME                    screenshot: artefacts/NAME.png, pixels read from it below
#   gui_pixel NAME X Y [X Y...]      "r,g,b" of each pixel of that screenshot, on one line
#   gui_rows NAME X R,G,B            the y of each pixel of that colour in column X, on one line
#   gui_region NAME X0 Y0 X1 Y1      "r,g,b" of the region's commonest colour
#   gui_ink NAME X0 Y0 X1 Y1         "r,g,b" of the next commonest: a text's colour over its ground
#   gui_bbox NAME X0 Y0 X1 Y1 KIND   "x0 y0 x1 y1" of its pixels of KIND (ink, drawn, dark, white, light, accent) or "none"
#   gui_count NAME X0 Y0 X1 Y1 KIND  how many of its pixels are of KIND
#   gui_buttons NAME [WIDTH HEIGHT]  "x0,y0,x1,y1,label_width,in|out" of each push button in its
#                                    lower two thirds, light or dark, one a line, line by line from the
#                                    left (a picture of another size: its size)
#   gui_same NAME NAME X0 Y0 X1 Y1 [ink]  true when the two screenshots have the same pixels there
#                                    (with ink: the same text or lines, whatever the ground under them)
#   gui_likeness NAME X0 Y0 X1 Y1 PNG...  per render (ui-probe's PNG) how alike its ink and the
#                                    region's last line of ink are, 0 to 1: which text is shown
#   gui_likeness_last NAME X0 Y0 X1 Y1 PNG...  the same against each render's last line: a
#                                    wrapped text rendered as wide as the window lays it out
#   gui_likeness_lines NAME X0 Y0 X1 Y1 PNG...  each render's whole ink against the region's last
#                                    lines, as many as the render has: every line of a wrapped text
#   gui_render_text PNG W H TEXT [QML...]  TEXT rendered black on white, W wide, for gui_likeness
#   gui_button_labelled NAME PNG     "x0 y0 x1 y1" of the push button (gui_buttons) whose label is
#                                    likest the text PNG renders (gui_render_text), more than half
#                                    alike; "none" when no label is
#   gui_unframed NAME X0 Y0 X1 Y1    true when the region (a row's height and more) shows a text
#                                    as a label: on the ground just above it, no field's fill or
#                                    frame in its top and bottom five rows, the text 4.5:1 or more
#                                    against that ground; else false, saying why
#   gui_click X Y / gui_key KEYS / gui_type TEXT   pointer and keyboard, in window coordinates
#   gui_open_first NAME              Ctrl+O, then the file dialog's first row and Open (the main
#                                    window at 980 x 660); false when the dialog listed nothing
#   gui_pack_and_remove SUFFIX NAME  in a pack view at 980 x 660 with its removal box as the first
#                                    line under "Save as": the box ticked (its red warning shown),
#                                    "Pack and remove files…", and the folder's NAME typed to go ahead;
#                                    screenshots ticked/confirm + SUFFIX; false when one did not show
#   gui_contrast NAME X Y X0 Y0 X1 Y1  the highest WCAG contrast ratio of the region's pixels against
#                                    pixel (X, Y): an edge or a tick against its ground, 1 to 21
#   gui_drop [--move] X Y URI...     an XDND drag and drop onto the window (xwindow.py drop's lines);
#                                    --move proposes a move, as a file manager's drag that deletes
#                                    its files after a move
#   gui_hold [--move] X Y URI...     the same drag, held over the point once the window answered;
#                                    gui_release then drops it (xwindow.py drop's lines)
#   gui_close                        the window frame's close request
#   gui_end                          waits (ten seconds at most) for the program to end by itself
#   gui_stop                         ends the program if it still runs; its status in gui_status
# The program's standard output and error are in $gui_out and $gui_err.

need_tools Xvfb xdotool xwininfo import
# A script may start another program (a test host) and wait for another title.
gui_bin="${gui_bin:-${KESTRUNE_BUILD_DIR:?}/gui/kestrune-gui}"
gui_title="${gui_title:-^Kestrune}"
gui_artefacts="$KESTRUNE_BUILD_DIR/artefacts/$(basename "$0" .sh)"
gui_tool="$(dirname "${BASH_SOURCE[0]}")/xwindow.py"
# The Debian modules (python3-xlib, python3-dbus) belong to the system's python.
gui_python=/usr/bin/python3
[ -x "$gui_python" ] || gui_python=python3
# need_python MODULE PACKAGE...: the system python's modules, as need_tools does for tools.
need_python() {
  local module="$1"
  shift
  "$gui_python" -c "import $module" 2>/dev/null && return 0
  local why="python3's $module is missing: install the Debian packages $* (scripts/setup does)"
  [ -n "${CI:-}" ] && { fail "$why"; finish; }
  echo "skipped: $why"
  exit 77
}
mkdir -p "$gui_artefacts"
rm -f "$gui_artefacts"/*.png
gui_out="$work/gui.out"
gui_err="$work/gui.err"
gui_pid=""
gui_window=""
gui_closed=""
# The main window's title begins with the product's name; a task window's is its run's.
gui_title='^Kestrune'
gui_status=""

# No session bus: no desktop portal answers unless a script starts its own.
export HOME="$work/home" XDG_CONFIG_DIRS=/nonexistent XDG_RUNTIME_DIR="$work/runtime" QT_QUICK_BACKEND=software \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
unset XDG_CONFIG_HOME XDG_DATA_HOME QT_QPA_PLATFORM WAYLAND_DISPLAY
mkdir -p "$HOME/.config/kestrune" && mkdir -p -m 700 "$XDG_RUNTIME_DIR"

gui_display() {
  [ -n "${gui_xvfb_pid:-}" ] && return 0
  # The server picks a free display and writes its number once it takes clients.
  mkfifo "$work/display.fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display.fifo" >"$work/xvfb.log" 2>&1 &
  gui_xvfb_pid=$!
  at_exit "kill_own $gui_xvfb_pid; wait $gui_xvfb_pid 2>/dev/null"
  local number=""
  read -r -t 30 number <"$work/display.fifo"
  if [ -z "$number" ]; then
    fail "no X server: $(cat "$work/xvfb.log")"
    finish
  fi
  export DISPLAY=":$number"
}

gui_launch() {
  gui_display
  printf '%s\n' "$1" >"$HOME/.config/kestrune/settings.json"
  shift
  "$gui_bin" "$@" >"$gui_out" 2>"$gui_err" </dev/null &
  gui_pid=$!
  gui_status=""
  at_exit "kill_own $gui_pid"
  # The window of this process by title; --sync waits for it to be mapped.
  gui_window="$(timeout 30 xdotool search --sync --onlyvisible --pid "$gui_pid" --name "$gui_title" 2>/dev/null | head -n 1)"
  if [ -z "$gui_window" ]; then
    fail "no window: $(cat "$gui_err")"
    return 1
  fi
  gui_size
}

gui_start() {
  gui_launch "$@" || return 1
  # Mapped comes before drawn: wait for the first frame, whose middle is
  # no longer one flat colour (every other pixel: a coarser look missed the
  # thin ink of a sparse dialog).
  local tries
  for tries in $(seq 200); do
    # A task window's height follows its text, which may come after it was mapped.
    gui_size
    timeout 10 import -window "$gui_window" -depth 8 "rgb:$work/probe.rgb" 2>/dev/null &&
      [ "$("$gui_python" - "$work/probe.rgb" "$gui_width" "$gui_height" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
w, h = int(sys.argv[2]), int(sys.argv[3])
seen = {data[(y * w + x) * 3:(y * w + x) * 3 + 3] for y in range(h // 4, 3 * h // 4, 2) for x in range(w // 4, 3 * w // 4, 2)} if len(data) == w * h * 3 else set()
print(len(seen) > 4)
PY
)" = True ] && return 0
    sleep 0.05
  done
  # What it showed instead is kept, to tell a blank window from a flat page.
  [ -s "$work/probe.rgb" ] && "$gui_python" "$gui_tool" png "$work/probe.rgb" "$gui_width" "$gui_height" "$gui_artefacts/never-drawn.png"
  fail "the window '$(xdotool getwindowname "$gui_window" 2>/dev/null)' was never drawn (its last picture: $gui_artefacts/never-drawn.png)"
  return 1
}

# The picture goes through one dump: the kept PNG and the pixels read are the same frame.
# The window's size as it is now, in gui_width and gui_height.
gui_size() {
  read -r gui_width gui_height < <(xwininfo -id "$gui_window" | awk '/^  Width:/ { w = $2 } /^  Height:/ { h = $2 } END { print w, h }')
}
# The picture is read at the size the window has as it is taken: one that
# grew or shrank since the last look (a task window's height follows its
# text) is taken again at its new size.
gui_shot() {
  local tries
  for tries in 1 2 3 4 5; do
    gui_size
    # A window whose program died leaves import waiting for ever.
    timeout 20 import -window "$gui_window" -depth 8 "rgb:$work/$1.rgb" || { fail "screenshot $1 (the program: $(tail -n 3 "$gui_err"))"; return 1; }
    [ "$(stat -c %s "$work/$1.rgb")" = $((gui_width * gui_height * 3)) ] && break
  done
  "$gui_python" "$gui_tool" png "$work/$1.rgb" "$gui_width" "$gui_height" "$gui_artefacts/$1.png"
}
gui_pixel() {
  local name="$1"
  shift
  "$gui_python" "$gui_tool" pixel "$work/$name.rgb" "$gui_width" "$@"
}
gui_rows() { "$gui_python" "$gui_tool" rows "$work/$1.rgb" "$gui_width" "$2" "$3"; }
gui_region() { "$gui_python" "$gui_tool" region "$work/$1.rgb" "$gui_width" "$2" "$3" "$4" "$5"; }
gui_ink() { "$gui_python" "$gui_tool" ink "$work/$1.rgb" "$gui_width" "$2" "$3" "$4" "$5"; }
gui_count() { "$gui_python" "$gui_tool" count "$work/$1.rgb" "$gui_width" "$2" "$3" "$4" "$5" "$6"; }
gui_bbox() { "$gui_python" "$gui_tool" bbox "$work/$1.rgb" "$gui_width" "$2" "$3" "$4" "$5" "$6"; }
gui_contrast() { "$gui_python" "$gui_tool" contrast "$work/$1.rgb" "$gui_width" "${@:2}"; }
gui_buttons() { "$gui_python" "$gui_tool" buttons "$work/$1.rgb" "${2:-$gui_width}" "${3:-$gui_height}"; }
gui_same() { "$gui_python" "$gui_tool" same "$work/$1.rgb" "$work/$2.rgb" "$gui_width" "${@:3}"; }
# gui_render_text PNG WIDTH HEIGHT TEXT [QML...]: TEXT as a Text of the given
# width draws it in black on white (ui-probe), the QML added to the Text (a
# font, a wrap), for gui_likeness to compare with a window's line.
gui_render_text() {
  local png="$1" width="$2" height="$3" text="$4"
  shift 4
  cat >"$work/render-text.qml" <<QML
import QtQuick
Rectangle {
    width: $width; height: $height; color: "white"
    Text { y: 6; width: $width; color: "black"; text: "$text"; $* }
}
QML
  QT_QPA_PLATFORM=offscreen "$KESTRUNE_BUILD_DIR/tests/ui-probe" --file "$work/render-text.qml" --size "${width}x$height" \
    --png "$png" --tree /dev/null 2>/dev/null || fail "ui-probe could not render '$text'"
}
gui_likeness_of() {
  local command="$1" name="$2"
  shift 2
  "$gui_python" "$gui_tool" "$command" "$work/$name.rgb" "$gui_width" "$@"
}
gui_likeness() { gui_likeness_of likeness "$@"; }
gui_likeness_last() { gui_likeness_of likeness-last "$@"; }
gui_likeness_lines() { gui_likeness_of likeness-lines "$@"; }
gui_button_labelled() {
  local name="$1" png="$2" x0 y0 x1 y1 like best=0.5 found=none
  while IFS=, read -r x0 y0 x1 y1 _; do
    # Inside the frame and its inner line: the label is the only ink there.
    like="$(gui_likeness_of likeness-label "$name" $((x0 + 3)) $((y0 + 3)) $((x1 - 2)) $((y1 - 2)) "$png")"
    awk -v l="$like" -v b="$best" 'BEGIN { exit !(l > b) }' && best="$like" found="$x0 $y0 $x1 $y1"
  done < <(gui_buttons "$name")
  echo "$found"
}
gui_unframed() {
  local name="$1" x0="$2" y0="$3" x1="$4" y1="$5" ground inside edges contrast
  ground="$(gui_region "$name" "$x0" $((y0 - 6)) "$x1" $((y0 - 2)))" inside="$(gui_region "$name" "$x0" "$y0" "$x1" "$y1")"
  [ "$inside" = "$ground" ] || { echo "the ground under the text is $inside, not the page's $ground"; return 1; }
  edges=$(($(gui_count "$name" "$x0" "$y0" "$x1" $((y0 + 5)) drawn) + $(gui_count "$name" "$x0" $((y1 - 5)) "$x1" "$y1" drawn)))
  [ "$edges" = 0 ] || { echo "$edges pixels of a frame above and below the text"; return 1; }
  contrast="$(gui_contrast "$name" "$x0" $((y0 - 4)) "$x0" "$y0" "$x1" "$y1")"
  awk -v c="$contrast" 'BEGIN { exit !(c >= 4.5) }' || { echo "the text stands at $contrast:1 against the page"; return 1; }
}

gui_click() {
  local X Y SCREEN WINDOW WIDTH HEIGHT at
  # --sync waits for the pointer to move, which it never does when it is
  # already there (15 s lost each time).
  eval "$(xdotool getmouselocation --shell)"
  at="$X,$Y"
  eval "$(xdotool getwindowgeometry --shell "$gui_window")"
  if [ "$at" = "$((X + $1)),$((Y + $2))" ]; then
    xdotool click 1
  else
    xdotool mousemove --window "$gui_window" --sync "$1" "$2" click 1
  fi
}
gui_key() {
  xdotool windowfocus --sync "$gui_window" 2>/dev/null
  xdotool key --clearmodifiers "$@"
}
gui_type() {
  xdotool windowfocus --sync "$gui_window" 2>/dev/null
  xdotool type --delay 20 "$1"
}
gui_open_first() {
  local name="$1"
  gui_key ctrl+o
  wait_for 10 eval 'gui_shot "$name" && [ "$(gui_count "$name" 240 230 700 256 ink)" -gt 20 ]' || return 1
  gui_click 400 243
  gui_click 636 507
}
gui_pack_and_remove() {
  local suffix="$1"
  gui_click 27 163
  wait_for 10 eval 'gui_shot "ticked$suffix" && [ "$(gui_bbox "ticked$suffix" 40 175 700 215 red)" != none ]' ||
    return 1
  gui_click 883 627
  wait_for 10 eval 'gui_shot "confirm$suffix" && [ "$(gui_pixel "confirm$suffix" 4 40)" != 250,250,250 ]' || return 1
  sleep 0.5
  gui_type "$2"
  gui_key Return
}
gui_drop() {
  local move=()
  [ "$1" = --move ] && move=(--move) && shift
  "$gui_python" "$gui_tool" drop "${move[@]}" "$gui_window" "$@"
}
gui_hold() {
  local move=()
  [ "$1" = --move ] && move=(--move) && shift
  rm -f "$work/hold.fifo" && mkfifo "$work/hold.fifo"
  "$gui_python" "$gui_tool" hold "${move[@]}" "$gui_window" "$@" <"$work/hold.fifo" >"$work/hold.out" 2>&1 &
  gui_holder=$!
  at_exit "kill_own $gui_holder"
  exec {gui_hold_fd}>"$work/hold.fifo"
  wait_for 10 grep -q '^held' "$work/hold.out"
}
gui_release() {
  echo >&"$gui_hold_fd"
  exec {gui_hold_fd}>&-
  wait "$gui_holder"
  cat "$work/hold.out"
}

gui_close() {
  gui_closed=1
  "$gui_python" "$gui_tool" close "$gui_window"
}

gui_end() {
  local tries
  # Thirty seconds: a sanitized build on a loaded machine can take ten to end.
  for tries in $(seq 600); do
    kill -0 "$gui_pid" 2>/dev/null || break
    # On a machine loaded far past its cores, Qt's X connection was seen to
    # hold a close request unhandled until the next one came (the program
    # idle meanwhile); a person clicks again, and so does this.
    [ -n "$gui_closed" ] && [ $((tries % 40)) = 0 ] && "$gui_python" "$gui_tool" close "$gui_window" 2>/dev/null
    sleep 0.05
  done
  gui_closed=""
  gui_stop
}

# gui_trace STRACE_ARGS...: attaches strace to the window's program with
# these arguments (what it traces and injects; its messages go to
# $work/strace.err) and waits until every thread is traced; sets tracer.
# False when it did not attach.
gui_trace() {
  strace -f -qq -p "$gui_pid" -o /dev/null "$@" 2>"$work/strace.err" &
  tracer=$!
  at_exit "kill_own $tracer"
  wait_for 10 eval '[ "$(grep -c TracerPid:.[1-9] /proc/$gui_pid/task/*/status 2>/dev/null | grep -c :0)" = 0 ]'
}

gui_stop() {
  [ -n "$gui_pid" ] || return 0
  kill_own "$gui_pid"
  wait "$gui_pid"
  gui_status=$?
  gui_pid=""
}
# wait_for SECONDS COMMAND...: until COMMAND succeeds. SECONDS is about
# what it may take on a quiet machine; the bound only ends a wait that would
# never end, so it is never below two minutes: on a machine loaded far past
# its cores a window was seen to take ten times as long, and each look takes
# seconds there.
wait_for() {
  local deadline=$((SECONDS + ($1 > 120 ? $1 : 120)))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}
