#!/usr/bin/env bash
# The main window's pause and resume, in the real program: Extract, then
# Pause while the one batch is still being extracted (the run held at the
# first file's rename by strace until the pause is asked), says that nothing
# was committed, not that progress is saved, and leaves the archive whole;
# Resume extracts the files unzip gives. The sentence is told from the
# pixels by renders of both texts (ui-probe). Screenshots go to
# build/artefacts/gui_pause/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools strace zip unzip
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }

# One batch: two small files, decoded first (the run goes from the archive's
# end), then a large one.
mkdir -p src ref
head -c 3000000 /dev/urandom >src/big.bin && echo one >src/one.txt && echo two >src/two.txt
(cd src && zip -q -0 "$work/t.zip" big.bin one.txt two.txt) && unzip -q t.zip -d ref/t || fail "could not make the archive"
length="$(stat -c %s t.zip)"

# The sentences as the window draws them.
nothing="Nothing was committed before the pause, so resuming extracts this part again."
saved="Progress is saved. The extraction can be resumed now or later."
pausing="Pausing after the current batch…"
for text in nothing saved pausing; do
  QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 900x30 --png "$work/$text.png" --tree /dev/null \
    --properties "{\"width\": 900, \"status\": {\"state\": 5, \"message\": \"${!text}\"}}" 2>/dev/null ||
    fail "ui-probe could not render the $text sentence"
done

# sentence NAME TEXT...: the likeness of the run's last line (left of its buttons) to each text's render.
sentence() {
  local name="$1" text renders=()
  shift
  for text in "$@"; do renders+=("$work/$text.png"); done
  gui_likeness "$name" 10 500 660 $((gui_height - 10)) "${renders[@]}" | tr '\n' ' '
}
# shown LIKENESS: that of the text shown.
shown() { awk -v l="${1:-0}" 'BEGIN { exit !(l > 0.9) }'; }
# button_line NAME KIND: the bottom row's box of pixels of KIND, or "none".
button_line() { gui_bbox "$1" 660 $((gui_height - 80)) "$gui_width" "$gui_height" "$2"; }
# click_box "X0 Y0 X1 Y1": a click in the box's middle.
click_box() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$1"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
}

gui_start '{"appearance": "light"}' "$work/t.zip" || finish
wait_for 20 eval 'gui_shot page && [ "$(button_line page accent)" != none ]' || fail "no Extract button"
# The first file's rename waits until strace lets it go (a minute at most).
gui_trace -P two.txt.kestrune-part -e trace=renameat2 \
  -e inject=renameat2:delay_enter=60000000 ||
  fail "strace did not attach: $(cat "$work/strace.err")"
click_box "$(button_line page accent)"
wait_for 30 eval '[ -e t/two.txt.kestrune-part ] && [ ! -e t/two.txt ]' || fail "the run was not held: $(ls t 2>&1)"
gui_shot held
# Pause, the only button of the run; "Pausing after the current batch…" shows once it is asked.
click_box "$(button_line held ink)"
wait_for 20 eval 'gui_shot pausing && shown "$(sentence pausing pausing)"' ||
  fail "the pause was not asked"
kill "$tracer" && wait "$tracer"
wait_for 30 eval 'gui_shot paused && [ "$(button_line paused accent)" != none ]' || fail "not paused: $(tail -n 3 "$gui_err")"
read -r like_nothing like_saved <<<"$(sentence paused nothing saved)"
shown "$like_nothing" && ! shown "$like_saved" ||
  fail "the paused sentence is not \"$nothing\" (likeness $like_nothing; to \"$saved\" $like_saved)"
[ "$(stat -c %s t.zip 2>/dev/null)" = "$length" ] || fail "the archive was cut, yet nothing was committed"

# Resume, the highlighted button, extracts the whole archive.
click_box "$(button_line paused accent)"
wait_for 30 eval '[ ! -e t.zip ] && [ ! -e t.zip.kestrune ]' || fail "Resume did not finish: $(ls)"
diff -r ref/t t >/dev/null 2>&1 || fail "not extracted as unzip does: $(diff -r ref/t t 2>&1 | head -n 3)"
gui_shot resumed
gui_key ctrl+q
gui_end
[ "$gui_status" = 0 ] || fail "ended with $gui_status: $(cat "$gui_err")"
finish
