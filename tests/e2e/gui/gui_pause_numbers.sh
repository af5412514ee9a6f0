#!/usr/bin/env bash
# The numbers a pause leaves in the main window, in the real program: a ZIP
# of twenty files extracted in place two files a batch, each cut slowed by
# strace so that later batches are decoded ahead of their commits, paused
# mid-run. The window then shows the bytes of the files kept ("X of Y") and
# the archive's length as stat gives it ("Archive remaining: …"), not what
# was written ahead and dropped; Resume then extracts the rest as unzip does.
# The lines are told from the pixels by renders (ui-probe). Screenshots go
# to build/artefacts/gui_pause_numbers/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools strace zip unzip
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }
export KESTRUNE_TEST_THRESHOLDS=batch_units=2

mkdir -p src ref
for i in $(seq -w 1 20); do head -c 2000000 /dev/urandom >"src/f$i.bin"; done
(cd src && zip -q -0 "$work/t.zip" ./*.bin) && unzip -q t.zip -d ref/t || fail "could not make the archive"

# button_line NAME KIND: the bottom row's box of pixels of KIND, or "none".
button_line() { gui_bbox "$1" 660 $((gui_height - 80)) "$gui_width" "$gui_height" "$2"; }
click_box() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$1"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
}
# megabytes N: N bytes as the window writes them from 1 MB up, "12.3 MB".
megabytes() { awk -v n="$1" 'BEGIN { printf "%.1f MB", n / 1000000 }'; }
# line NAME TEXT Y0 Y1: the likeness of the line of ink between Y0 and Y1 to a render of TEXT.
line() {
  QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 900x30 --png "$work/line.png" --tree /dev/null \
    --properties "{\"width\": 900, \"status\": {\"state\": 5, \"message\": \"$2\"}}" 2>/dev/null ||
    fail "ui-probe could not render '$2'"
  gui_likeness "$1" 10 "$3" 660 "$4" "$work/line.png"
}
like() { awk -v l="${1:-0}" 'BEGIN { exit !(l > 0.9) }'; }

gui_start '{"appearance": "light"}' "$work/t.zip" || finish
wait_for 20 eval 'gui_shot page && [ "$(button_line page accent)" != none ]' || fail "no Extract button"
# Every cut of the archive takes 0.3 s: the batches after it are decoded meanwhile.
gui_trace -e trace=ftruncate -e inject=ftruncate:delay_exit=300000 ||
  fail "strace did not attach: $(cat "$work/strace.err")"
click_box "$(button_line page accent)"
wait_for 60 eval '[ "$(stat -c %s t.zip)" -lt 30000000 ]' || fail "the run did not get going: $(ls t 2>&1 | wc -l) files"
gui_shot running
click_box "$(button_line running ink)"
wait_for 60 eval 'gui_shot paused && [ "$(button_line paused accent)" != none ]' || fail "not paused: $(tail -n 3 "$gui_err")"
kill "$tracer" && wait "$tracer"
[ -e t.zip.kestrune ] || fail "no journal after the pause"
kept="$(find t -name '*.bin' | wc -l)"
length="$(stat -c %s t.zip)"
done_text="$(megabytes $((kept * 2000000))) of 40.0 MB"
left_text="Archive remaining: $(megabytes "$length")"
like "$(line paused "$done_text" 558 580)" || fail "paused with $kept files kept, the window does not show \"$done_text\""
like "$(line paused "$left_text" 580 602)" || fail "paused with the archive $length bytes long, the window does not show \"$left_text\""

# Resume, the highlighted button, extracts the rest.
click_box "$(button_line paused accent)"
wait_for 60 eval '[ ! -e t.zip ] && [ ! -e t.zip.kestrune ]' || fail "Resume did not finish: $(ls)"
diff -r ref/t t >/dev/null 2>&1 || fail "not extracted as unzip does: $(diff -r ref/t t 2>&1 | head -n 3)"
gui_shot resumed
gui_key ctrl+q
gui_end
[ "$gui_status" = 0 ] || fail "ended with $gui_status: $(cat "$gui_err")"
finish
