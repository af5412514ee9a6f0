#!/usr/bin/env bash
# The main window's bar, in the real program, when the disk fills while a
# batch is half written: the first file's working file takes its first
# megabyte, then every later write to it fails with ENOSPC (strace), so the
# batch is dropped and done again one file at a time, the other five files
# are committed, the first fails again and the job waits for space. The bar
# and its "X of Y" then stand between the five files committed and the
# total, short of the whole, not past it (the bytes of the dropped batch
# are taken back before they are written again). The disk had room all along,
# so the waiting sentence names no amount to free: the engine did not know one.
# Light and dark; screenshots in build/artefacts/gui_progress_redo/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools strace zip
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }
export KESTRUNE_WAIT_POLL_MS=100

mkdir -p src
for i in 1 2 3 4 5 6; do head -c 4000000 /dev/urandom >"src/f$i.bin"; done
(cd src && zip -q -0 "$work/made.zip" f1.bin f2.bin f3.bin f4.bin f5.bin f6.bin) || fail "could not make the archive"

# button_line NAME KIND: the bottom row's box of pixels of KIND, or "none".
button_line() { gui_bbox "$1" 660 $((gui_height - 80)) "$gui_width" "$gui_height" "$2"; }
click_box() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$1"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
}

# The amounts that may be shown, as the window draws them, up to twice the
# total: the one the line is most like must not be past the total.
amounts=()
for tenths in $(seq 200 480); do
  amount="$((tenths / 10)).$((tenths % 10)) MB"
  QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 900x30 --png "$work/$amount.png" --tree /dev/null \
    --properties "{\"width\": 900, \"status\": {\"state\": 5, \"message\": \"$amount of 24.0 MB\"}}" 2>/dev/null ||
    fail "ui-probe could not render '$amount of 24.0 MB'"
  amounts+=("$work/$amount.png")
done

waiting="Waiting for free space: free up space on the disk to continue. Progress is saved."
QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 900x30 --png "$work/waiting.png" --tree /dev/null \
  --properties "{\"width\": 900, \"status\": {\"state\": 9, \"message\": \"$waiting\"}}" 2>/dev/null ||
  fail "ui-probe could not render the waiting sentence"

for appearance in light dark; do
  rm -rf t t.zip* && cp made.zip t.zip
  gui_start "{\"appearance\": \"$appearance\", \"keep_free\": 0}" "$work/t.zip" || continue
  wait_for 20 eval 'gui_shot "page-$appearance" && [ "$(button_line "page-$appearance" accent)" != none ]' ||
    fail "$appearance: no Extract button"
  gui_trace -P "$work/t/f1.bin.kestrune-part" -e trace=write \
    -e inject=write:error=ENOSPC:when=2+ ||
    fail "strace did not attach: $(cat "$work/strace.err")"
  click_box "$(button_line "page-$appearance" accent)"
  # Five files committed, the archive cut down to the first, and the job waiting.
  wait_for 60 eval '[ -e t/f2.bin ] && [ "$(stat -c %s t.zip)" -lt 4100000 ] && sleep 0.5 &&
    gui_shot "waiting-$appearance" && [ "$(gui_bbox "waiting-$appearance" 20 545 960 555 accent)" != none ]' ||
    fail "$appearance: the run did not come to wait for space: $(ls t 2>&1 | tr '\n' ' ')"
  kill "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
  # The bar's track runs from x 20 to 960: at least the five sixths committed
  # (to x 803), short of the whole by a part of the file left.
  read -r x0 _ x1 _ <<<"$(gui_bbox "waiting-$appearance" 20 545 960 555 accent)"
  [ -n "$x1" ] && [ "$x1" -ge 795 ] && [ "$x1" -le 935 ] ||
    fail "$appearance: the bar runs from x ${x0:-?} to ${x1:-?} with one file of six left (795 to 935 expected)"
  # "X of 24.0 MB": X from the five files committed (20.0 MB) to the whole.
  read -r likeness index <<<"$(gui_likeness "waiting-$appearance" 10 558 500 580 "${amounts[@]}" |
    awk '$1 > m { m = $1; i = NR } END { print m, i }')"
  shown="$(basename "${amounts[$((${index:-1} - 1))]}" .png)"
  awk -v l="${likeness:-0}" 'BEGIN { exit !(l > 0.9) }' && [ "${index:-999}" -le 41 ] ||
    fail "$appearance: the amount shown is not between 20.0 MB and 24.0 MB of 24.0 MB (most like $shown, $likeness)"
  likeness="$(gui_likeness "waiting-$appearance" 10 600 860 630 "$work/waiting.png")"
  awk -v l="${likeness:-0}" 'BEGIN { exit !(l > 0.9) }' ||
    fail "$appearance: the waiting line is not \"$waiting\" (likeness ${likeness:-none}): no amount is known to free"
  gui_key ctrl+q
  gui_stop
done
finish
