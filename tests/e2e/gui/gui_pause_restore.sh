#!/usr/bin/env bash
# Restore after a pause, in the real program: Extract an archive with files
# in folders, Pause while the run is held in a write of its one batch
# (strace), so nothing is committed and the bar says "0 B of 3.0 MB", then
# "Restore archive" gives back the archive byte for byte and leaves nothing
# the run made: the destination folder it created goes with the folders it
# made inside, while a destination folder that was there before stays
# (empty, as it was). Reopened with its journal and restored from its page,
# the header no longer tells what was left. Screenshots go to
# build/artefacts/gui_pause_restore/.
# Cost: 40 seconds
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools strace zip

mkdir -p src
mkdir -p src/docs/notes
head -c 3000000 /dev/urandom >src/big.bin && echo one >src/docs/one.txt && echo two >src/docs/notes/two.txt
(cd src && zip -q -0 "$work/made.zip" big.bin docs/one.txt docs/notes/two.txt) || fail "could not make the archive"
sum="$(sha256sum <made.zip)"

probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }
QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 900x30 --png "$work/nothing.png" --tree /dev/null \
  --properties '{"width": 900, "status": {"state": 5, "message": "0 B of 3.0 MB"}}' 2>/dev/null ||
  fail "ui-probe could not render the amount"

# button_line NAME KIND: the bottom row's box of pixels of KIND, or "none".
button_line() { gui_bbox "$1" 660 $((gui_height - 80)) "$gui_width" "$gui_height" "$2"; }
click_box() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$1"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
}

# pause_held CASE: Extract, held in the large file's second write by strace (a
# minute at most), then Pause, the only button of the run; once paused, Resume
# is the highlighted one.
pause_held() {
  local case="$1"
  gui_trace -P "$work/t/big.bin.kestrune-part" -e trace=write \
    -e inject=write:delay_enter=60000000:when=2 ||
    fail "$case: strace did not attach: $(cat "$work/strace.err")"
  click_box "$(button_line "$case-page" accent)"
  wait_for 30 eval '[ -e t/big.bin.kestrune-part ] && [ -d t/docs/notes ]' || fail "$case: the run was not held: $(ls t 2>&1)"
  wait_for 10 eval 'gui_shot "$case-held" && [ "$(button_line "$case-held" ink)" != none ]' || fail "$case: no Pause button"
  click_box "$(button_line "$case-held" ink)"
  sleep 1
  kill "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
  wait_for 30 eval 'gui_shot "$case-paused" && [ "$(button_line "$case-paused" accent)" != none ]' ||
    fail "$case: not paused: $(tail -n 3 "$gui_err")"
}

# case: "made" when the run creates the folder t, "there" when t was there before.
for case in made there; do
  rm -rf t t.zip* && cp made.zip t.zip
  [ "$case" = there ] && mkdir t
  gui_start '{"appearance": "light"}' "$work/t.zip" || continue
  wait_for 20 eval 'gui_shot "$case-page" && [ "$(button_line "$case-page" accent)" != none ]' ||
    fail "$case: no Extract button"
  pause_held "$case"
  [ -e t.zip.kestrune ] || fail "$case: no journal after the pause: $(ls)"
  # Nothing kept: the bar says so, not the bytes written before the pause.
  gui_likeness "$case-paused" 10 558 660 580 "$work/nothing.png" >"$work/like"
  awk '{ exit !($1 > 0.9) }' "$work/like" || fail "$case: paused with nothing kept, the window does not show \"0 B of 3.0 MB\" (likeness $(cat "$work/like"))"
  # "Restore archive", the first of the three buttons at the reading edge.
  read -r x0 y0 _ y1 <<<"$(button_line "$case-paused" ink)"
  gui_click $((x0 + 40)) $(((y0 + y1) / 2))
  wait_for 30 eval '[ ! -e t.zip.kestrune ]' || fail "$case: Restore did not end: $(ls)"
  sleep 0.5
  gui_shot "$case-restored"
  [ "$(sha256sum <t.zip)" = "$sum" ] || fail "$case: the restored archive is not the one extracted"
  if [ "$case" = made ]; then
    [ ! -e t ] || fail "made: the folder the run made is left behind: $(ls -la t 2>&1 | tr '\n' ' ')"
  else
    [ -d t ] && [ -z "$(ls -A t)" ] || fail "there: the folder that was there is not as it was: $(ls -la t 2>&1 | tr '\n' ' ')"
  fi
  gui_key ctrl+q
  gui_end
  [ "$gui_status" = 0 ] || fail "$case: ended with $gui_status: $(cat "$gui_err")"
done
# An archive opened with its journal, header "3.0 MB in 3 entries remaining",
# then restored from its page: the header tells the whole archive again, not
# what was left (its summary line is shorter).
summary_width() {
  local x0 x1
  read -r x0 _ x1 _ <<<"$(gui_bbox "$1" 0 62 700 84 ink)"
  echo $((${x1:-0} - ${x0:-0}))
}
rm -rf t t.zip* && cp made.zip t.zip
if gui_start '{"appearance": "light"}' "$work/t.zip"; then
  wait_for 20 eval 'gui_shot reopen-page && [ "$(button_line reopen-page accent)" != none ]' || fail "reopen: no Extract button"
  pause_held reopen
  gui_key ctrl+q
  gui_end
fi
if gui_start '{"appearance": "light"}' "$work/t.zip"; then
  wait_for 20 eval 'gui_shot reopened && [ "$(button_line reopened accent)" != none ]' || fail "reopened: no Resume button"
  whole=$(summary_width reopened)
  # "Restore archive" stands before the highlighted Resume.
  read -r x0 y0 _ y1 <<<"$(button_line reopened accent)"
  gui_click $((${x0:-0} - 60)) $(((${y0:-0} + ${y1:-0}) / 2))
  wait_for 30 eval '[ ! -e t.zip.kestrune ]' || fail "reopened: Restore did not end: $(ls)"
  wait_for 10 eval 'gui_shot reopened-restored && [ "$(summary_width reopened-restored)" -lt $((whole - 40)) ]' ||
    fail "after the restore the header still tells what was left (width $(summary_width reopened-restored), was $whole)"
  [ "$(sha256sum <t.zip)" = "$sum" ] || fail "reopened: the restored archive is not the one extracted"
  gui_key ctrl+q
  gui_end
fi

# Paused with files kept (twenty files, two a batch, each cut slowed), then
# restored on the same page ("page") or after reopening ("reopened"): the
# restored archive holds only what was left, and its result stands under
# that archive's header and list, the ones Back then shows, not the
# extraction's. The first in light, the second in dark.
mkdir -p many
for i in $(seq -w 1 20); do head -c 500000 /dev/urandom >"many/f$i.bin"; done
(cd many && zip -q -0 "$work/many.zip" ./*.bin) || fail "could not make the archive of twenty files"
header() { echo 0 62 700 84; }
rows() { echo 30 134 710 440; }
for case in page reopened; do
  rm -rf t t.zip* && cp many.zip t.zip
  look=light && [ "$case" = reopened ] && look=dark
  KESTRUNE_TEST_THRESHOLDS=batch_units=2 gui_start "{\"appearance\": \"$look\"}" "$work/t.zip" || continue
  wait_for 20 eval 'gui_shot "$case-many" && [ "$(button_line "$case-many" accent)" != none ]' || fail "$case: no Extract button"
  gui_trace -e trace=ftruncate -e inject=ftruncate:delay_exit=1000000 || fail "$case: strace did not attach"
  click_box "$(button_line "$case-many" accent)"
  # The running page, not the archive page still drawn as the run starts:
  # its Pause is the one button, none highlighted.
  wait_for 60 eval '[ "$(find t -name "*.bin" 2>/dev/null | wc -l)" -ge 4 ] && gui_shot "$case-running" &&
    [ "$(button_line "$case-running" accent)" = none ] && [ "$(button_line "$case-running" ink)" != none ]' ||
    fail "$case: the run did not get going"
  click_box "$(button_line "$case-running" ink)"
  wait_for 60 eval 'gui_shot "$case-stopped" && [ "$(button_line "$case-stopped" accent)" != none ]' ||
    fail "$case: not paused: $(tail -n 3 "$gui_err")"
  kill "$tracer" && wait "$tracer"
  kept="$(find t -name '*.bin' | wc -l)"
  [ "$kept" -ge 2 ] && [ "$kept" -lt 20 ] || fail "$case: paused with $kept of 20 files kept"
  if [ "$case" = reopened ]; then
    gui_key ctrl+q
    gui_end
    KESTRUNE_TEST_THRESHOLDS=batch_units=2 gui_start "{\"appearance\": \"$look\"}" "$work/t.zip" || continue
    wait_for 20 eval 'gui_shot "$case-stopped" && [ "$(button_line "$case-stopped" accent)" != none ]' ||
      fail "$case: no Resume button"
    read -r x0 y0 _ y1 <<<"$(button_line "$case-stopped" accent)"
    gui_click $((${x0:-0} - 60)) $(((${y0:-0} + ${y1:-0}) / 2))
  else
    read -r x0 y0 _ y1 <<<"$(button_line "$case-stopped" ink)"
    gui_click $((x0 + 40)) $(((y0 + y1) / 2))
  fi
  wait_for 30 eval '[ ! -e t.zip.kestrune ]' || fail "$case: Restore did not end: $(ls)"
  # A pause between a batch's journal and its cut leaves the archive whole:
  # restore then only discards the progress, and the archive is as it came.
  [ "$(unzip -Z1 t.zip | wc -l)" = $((20 - kept)) ] || cmp -s t.zip many.zip ||
    fail "$case: the restored archive does not hold the $((20 - kept)) files left"
  # The header tells the restored archive once it is read again.
  wait_for 20 eval 'gui_shot "$case-restored" && ! gui_same "$case-stopped" "$case-restored" $(header) ink' ||
    fail "$case: after the restore the header is the one of the extraction"
  # Back, the last button of the result's row.
  read -r _ y0 x1 y1 <<<"$(button_line "$case-restored" ink)"
  gui_click $((${x1:-0} - 30)) $(((${y0:-0} + ${y1:-0}) / 2))
  wait_for 20 eval 'gui_shot "$case-back" && [ "$(button_line "$case-back" accent)" != none ]' || fail "$case: Back showed no page"
  gui_same "$case-restored" "$case-back" $(header) ink ||
    fail "$case: the header after the restore is not the one Back shows ($kept files were extracted)"
  gui_same "$case-restored" "$case-back" $(rows) ink ||
    fail "$case: the list after the restore is not the one Back shows ($kept files were extracted)"
  gui_key ctrl+q
  gui_end
  [ "$gui_status" = 0 ] || fail "$case: ended with $gui_status: $(cat "$gui_err")"
done
finish
