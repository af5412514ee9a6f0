#!/usr/bin/env bash
# Cost: 15 seconds, roughly, on the slower of the release and checked builds.
# A pause of a pack that removes files, in the real program, on a disk roomy
# enough for the whole folder to be one batch. While the batch is written
# (strace holds its second write) a line under the figures says what a pause
# costs now; after the pause a line says what was kept and dropped. While the
# batch's files are removed (strace holds the second removal) the bar is not
# full; a pause asked then waits for the removal, and the pack ends complete
# with a line saying the pause came after it. Screenshots go to
# build/artefacts/gui_pack_pause/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace
source "$(dirname "$0")/../xwindow.bash"
cd "$work" || exit 1
export XDG_STATE_HOME="$work/state"

mkdir d
for i in 1 2 3; do head -c 1000000 /dev/urandom >"d/f$i.bin"; done

# start_pack_and_remove SUFFIX: once the view shows its removal box, the
# pack with removal asked for and confirmed.
start_pack_and_remove() {
  local suffix="$1"
  wait_for 30 eval 'gui_shot "view$suffix" && [ "$(gui_bbox "view$suffix" 40 150 700 175 ink)" != none ]' ||
    fail "the pack view was not shown"
  gui_pack_and_remove "$suffix" d || fail "the removal box was not ticked, or no confirmation was asked"
}

# button_line NAME: the bottom row's box of ink, or "none".
button_line() { gui_bbox "$1" 300 $((gui_height - 50)) "$gui_width" "$gui_height" ink; }
# ink_under NAME Y0 Y1: the left column's ink between those rows, or "none".
ink_under() { gui_bbox "$1" 0 "$2" 710 "$3" ink; }

gui_title='^d - Kestrune$'
gui_launch '{"appearance": "light", "keep_free": 0, "language": "zh_CN"}' "$work/d/" || finish
# The batch held at its third write, two pieces of it written.
gui_trace -P "$work/d.zip.kestrune-packing" -e trace=write,pwrite64 -e inject=write,pwrite64:delay_enter=60000000:when=3 ||
  fail "strace did not attach: $(cat "$work/strace.err")"
start_pack_and_remove ""
# Held, part of the bar filled; under the figures, what a pause costs now.
wait_for 30 eval 'gui_shot writing && [ "$(gui_pixel writing 22 173)" != "$(gui_pixel writing 690 173)" ] && [ "$(ink_under writing 200 265)" != none ]' ||
  fail "nothing says what a pause costs while the batch is written"
# Pause, the only button of the run, at the row's end.
gui_click 919 627
wait_for 10 eval 'gui_shot pausing && [ "$(gui_pixel pausing 919 627)" != "$(gui_pixel writing 919 627)" ]' || fail "no pause asked"
kill "$tracer" && wait "$tracer"
# Paused (Back, "Put the files back" and "Continue packing" in the row, in
# Chinese from x 704); the sentence and under it what the pause kept and dropped.
wait_for 30 eval 'gui_shot paused && read -r x0 _ <<<"$(button_line paused)" && [ "${x0:-999}" -lt 760 ]' ||
  fail "not paused: $(tail -n 3 "$gui_err")"
read -r _ _ _ sentence_end <<<"$(ink_under paused 200 235)"
[ "$(ink_under paused $((sentence_end + 8)) 300)" != none ] || fail "nothing says what the pause kept and dropped"
[ -e d/f1.bin ] && [ -e d/f3.bin ] || fail "the pause in the only batch removed files: $(ls d 2>&1)"
# "Put the files back", the middle one.
gui_click 832 627
wait_for 30 eval '[ ! -e d.zip.kestrune-pack ] && [ ! -e d.zip.kestrune-packing ]' || fail "not put back"
gui_key ctrl+q
gui_end

gui_launch '{"appearance": "dark", "keep_free": 0}' "$work/d/" || finish
# The batch's second removal held: the first file is gone.
gui_trace -e trace=unlinkat -e inject=unlinkat:delay_enter=60000000:when=2 ||
  fail "strace did not attach: $(cat "$work/strace.err")"
start_pack_and_remove "-again"
wait_for 30 eval '[ ! -e d/f1.bin ]' || fail "no file removed"
# Once the figures tell the removal, the bar is not full: its right end is not the fill of its left.
gui_render_text "$work/removing-1-of-3.png" 680 30 "Removing the packed files from the folder: 1 of 3"
wait_for 30 eval 'gui_shot removing && awk -v l="$(gui_likeness removing 18 180 700 200 "$work/removing-1-of-3.png")" "BEGIN { exit !(l > 0.9) }"' ||
  fail "the figures do not tell the removal: $(gui_likeness removing 18 180 700 200 "$work/removing-1-of-3.png")"
[ "$(gui_pixel removing 690 171)" != "$(gui_pixel removing 22 171)" ] || fail "the bar stands full while the files are removed"
gui_click 919 627
wait_for 10 eval 'gui_shot removing-pausing && [ "$(gui_pixel removing-pausing 919 627)" != "$(gui_pixel removing 919 627)" ]' ||
  fail "no pause asked"
kill "$tracer" && wait "$tracer"
# Complete (Back alone in the row), and under its sentence that the pause came after the removal.
wait_for 30 eval '[ -e d.zip ] && gui_shot removed && read -r x0 _ <<<"$(button_line removed)" && [ "${x0:-0}" -gt 860 ]' ||
  fail "the pack did not end complete: $(tail -n 3 "$gui_err")"
read -r _ _ _ sentence_end <<<"$(ink_under removed 160 185)"
[ "$(ink_under removed $((sentence_end + 8)) 260)" != none ] || fail "a pause asked during the removal is ignored without a word"
[ ! -e d ] || fail "the folder was not emptied: $(ls d 2>&1)"
gui_key ctrl+q
gui_end
[ "$gui_status" = 0 ] || fail "ended with $gui_status: $(cat "$gui_err")"
finish
