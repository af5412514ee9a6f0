#!/usr/bin/env bash
# Pack and put back, in the real program: a folder on a disk too small to
# hold it twice, "Remove files from the folder as they are packed" ticked,
# Pack and remove (its name typed to go ahead), then Pause while its second
# batch is being packed (strace holds the run as the batch is written until
# the pause is asked); the first batches' files are gone from the folder,
# and "Put the files back" brings every file back as it was, the archive
# and its journal gone. Screenshots go to build/artefacts/gui_put_back/.
set -uo pipefail
source "$(dirname "$0")/common.bash"
need_tools strace sha256sum
private_disk 8m
source "$(dirname "$0")/xwindow.bash"
cd "$work/disk" || exit 1
export XDG_STATE_HOME="$work/disk/state"

# Six incompressible files of 1 MB where 2 MB are free: three batches of two.
mkdir d
for i in 1 2 3 4 5 6; do head -c 1000000 /dev/urandom >"d/f$i.bin"; done
before="$(tree_manifest "$work/disk/d")"
# button_line NAME: the bottom row's box of ink, or "none".
button_line() { gui_bbox "$1" 300 $((gui_height - 50)) "$gui_width" "$gui_height" ink; }

gui_title='^d - Kestrune$'
gui_start '{"appearance": "light", "keep_free": 0}' "$work/disk/d/" || finish
gui_shot view
# The removal box, the first line under "Save as"; ticked, it warns in red
# that the archive becomes the only copy.
gui_click 27 163
wait_for 10 eval 'gui_shot ticked && [ "$(gui_bbox ticked 40 175 700 215 red)" != none ]' || fail "the removal box was not ticked"
# The second batch, written, waits at the archive's truncation to its end
# until strace lets it go (a minute at most).
gui_trace -P "$work/disk/d.zip.kestrune-packing" -e trace=ftruncate \
  -e inject=ftruncate:delay_enter=60000000:when=2 ||
  fail "strace did not attach: $(cat "$work/strace.err")"
# "Pack and remove files…", the row's last button, asks first: "This is not
# a backup", and the folder's name typed goes ahead.
gui_click 883 627
wait_for 10 eval 'gui_shot confirm && [ "$(gui_pixel confirm 4 40)" != 250,250,250 ]' || fail "no confirmation asked"
sleep 0.5
gui_type d
gui_key Return
wait_for 30 eval '[ ! -e d/f1.bin ] && [ ! -e d/f2.bin ]' || fail "the first batch's files were not removed: $(ls d 2>&1)"
gui_shot held
# Pause, the only button of the run, at the row's end.
gui_click 919 627
sleep 1
kill "$tracer" && wait "$tracer"
# Paused: Back, "Put the files back" and "Continue packing" in the row.
wait_for 30 eval 'gui_shot paused && read -r x0 _ <<<"$(button_line paused)" && [ "${x0:-999}" -lt 660 ]' ||
  fail "not paused: $(tail -n 3 "$gui_err")"
[ -e d/f5.bin ] && [ ! -e d/f1.bin ] || fail "the pause did not come between batches: $(ls d 2>&1)"
[ -e d.zip.kestrune-pack ] || fail "no journal of the paused pack"
# "Put the files back", the middle one.
gui_click 783 627
wait_for 30 eval '[ "$(tree_manifest "$work/disk/d")" = "$before" ] && [ ! -e d.zip ] && [ ! -e d.zip.kestrune-packing ] && [ ! -e d.zip.kestrune-pack ]' ||
  fail "the files were not put back as they were: $(ls -a . d 2>&1 | tr '\n' ' ')"
gui_shot put-back
gui_key ctrl+q
gui_end
[ "$gui_status" = 0 ] || fail "ended with $gui_status: $(cat "$gui_err")"
finish
