#!/usr/bin/env bash
# The window frame's close (its close button, Alt+F4) while a run extracts,
# in the main window and in a task window: the window stays and says
# "Pausing after the current batch…", as Quit and Cancel do, and the program
# ends by itself once the run has paused, the archive whole beside its
# journal. The run is held at a file's rename by strace until the close was
# asked. A window manager (openbox) frames the windows, as on a desktop.
# A window that stopped drawing after the close shows it only some of the
# times, so each window is closed a few times over, and the sentence must be
# drawn within seconds of each close.
# Screenshots in build/artefacts/gui_close_run/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools strace zip openbox xprop
gui_display
openbox >"$work/openbox.log" 2>&1 &
at_exit "kill_own $!"
wait_for 10 eval 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || fail "openbox did not start: $(cat "$work/openbox.log")"
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }

mkdir -p src
head -c 3000000 /dev/urandom >src/big.bin && echo one >src/one.txt && echo two >src/two.txt
(cd src && zip -q -0 "$work/t.zip" big.bin one.txt two.txt) || fail "could not make the archive"
cp t.zip t.orig
pausing="Pausing after the current batch…"
QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 900x30 --png "$work/pausing.png" --tree /dev/null \
  --properties "{\"width\": 900, \"status\": {\"state\": 4, \"message\": \"$pausing\"}}" 2>/dev/null ||
  fail "ui-probe could not render the sentence"

# The program under strace from its start: its renames of two.txt's part wait
# until the tracer goes (a minute at most). It stops itself, the tracer
# attaches, and it goes on into kestrune-gui with the same process id.
cat >"$work/held-gui" <<EOF
#!/usr/bin/env bash
me=\$\$
(
  while [ "\$(awk '/^State:/ { print \$2 }' /proc/\$me/status 2>/dev/null)" != T ]; do sleep 0.01; done
  strace -f -qq -p "\$me" -o /dev/null -P two.txt.kestrune-part -e trace=renameat2 \\
    -e inject=renameat2:delay_enter=60000000 2>>"$work/strace.err" &
  echo \$! >"$work/tracer"
  while ! grep -q 'TracerPid:.[1-9]' /proc/\$me/status 2>/dev/null; do sleep 0.01; done
  kill -CONT "\$me"
) &
kill -STOP \$\$
exec "$gui_bin" "\$@"
EOF
chmod +x "$work/held-gui"
gui_bin="$work/held-gui"

button_line() { gui_bbox "$1" 660 $((gui_height - 80)) "$gui_width" "$gui_height" "$2"; }
click_box() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$1"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
}
said() { awk -v l="$(gui_likeness "$1" $2 "$work/pausing.png")" 'BEGIN { exit !(l > 0.9) }'; }

# window  arguments        where the run's sentence is (x0 y0 x1 y1 of the shot)   times
while read -r window arguments region times; do
  for ((round = 1; round <= times; round++)); do
    rm -rf t t.zip.kestrune* "$work/tracer" && cp t.orig t.zip
    given=()
    [ "$arguments" = - ] || given=("$arguments")
    gui_start '{"appearance": "light"}' "${given[@]}" "$work/t.zip" || continue
    if [ "$window" = main ]; then
      wait_for 20 eval 'gui_shot page && [ "$(button_line page accent)" != none ]' || fail "main: no Extract button"
      click_box "$(button_line page accent)"
    fi
    wait_for 30 eval '[ -e t/two.txt.kestrune-part ] && [ ! -e t/two.txt ]' || fail "$window: the run was not held: $(ls t 2>&1)"
    gui_shot "$window-held"
    # Alt+F4, which the window manager turns into the close request.
    gui_key alt+F4
    wait_for 4 eval 'gui_shot "$window-closing" && said "$window-closing" "${region//,/ }"' ||
      fail "$window (close $round): the frame's close did not say \"$pausing\" within 4 seconds"
    kill -0 "$gui_pid" 2>/dev/null || fail "$window: the frame's close ended the program during the run"
    kill "$(cat "$work/tracer")"
    gui_end
    [ "$gui_status" = 0 ] || fail "$window: ended with $gui_status: $(tail -n 3 "$gui_err")"
    cmp -s t.zip t.orig && [ -e t.zip.kestrune ] || fail "$window: not paused with the archive whole: $(ls)"
  done
done <<'CASES'
main -                 10,500,660,650    2
task --extract-here    10,138,470,200    6
CASES
finish
