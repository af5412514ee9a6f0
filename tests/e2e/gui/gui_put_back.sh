#!/usr/bin/env bash
# Cost: 25 seconds, roughly, on the slower of the release and checked builds.
# Pack and put back, in the real program: a folder on a disk too small to
# hold it twice, "Remove files from the folder as they are packed" ticked,
# Pack and remove (its name typed to go ahead), then Pause while its second
# batch is being packed (strace holds the run as the batch is written until
# the pause is asked); the first batches' files are gone from the folder,
# and "Put the files back" brings every file back as it was, the archive
# and its journal gone. Then again with the Pause while the first batch is
# held in its first file's read: nothing was removed, and after "Put the
# files back" the sentence says that no file needed putting back (told by
# its length: far longer than the one after files were put back). Then, in
# dark, Pause while the second batch's second file is removed: the bar at
# the pause is no shorter than while the files were removed; Back reads the
# interrupted pack again (its header tells the two files left), and after
# "Put the files back" the header is drawn as the first look at the folder
# drew it, all six back. Each hold is seen in /proc before Pause, and let go
# only once the window shows the pause asked, so a loaded machine or a
# checked build takes as long as it needs. Screenshots go to
# build/artefacts/gui_put_back/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace sha256sum
private_disk 8m
source "$(dirname "$0")/../xwindow.bash"
cd "$work/disk" || exit 1
export XDG_STATE_HOME="$work/disk/state"

# Six incompressible files of 1 MB where 2 MB are free: three batches of two.
mkdir d
for i in 1 2 3 4 5 6; do head -c 1000000 /dev/urandom >"d/f$i.bin"; done
before="$(tree_manifest "$work/disk/d")"
# button_line NAME: the bottom row's box of ink, or "none".
button_line() { gui_bbox "$1" 300 $((gui_height - 50)) "$gui_width" "$gui_height" ink; }
# held CALL FILE: a thread of the program stopped by strace in the system
# call numbered CALL on FILE (its held call, or the stop before it).
held() {
  local task stat fields call fd
  for task in /proc/"$gui_pid"/task/*; do
    stat="$(cat "$task/stat" 2>/dev/null)" || continue
    read -ra fields <<<"${stat##*) }"
    [ "${fields[0]}" = t ] || continue
    read -r call fd _ <"$task/syscall" 2>/dev/null || continue
    [ "$call" = "$1" ] && [ "$(readlink "/proc/$gui_pid/fd/$((fd))")" = "$2" ] && return 0
  done
  return 1
}
# pause SUFFIX: Pause, the only button of the run, at the row's end, then
# waits until the window shows the pause asked: the button greyed
# ("Pausing…"), its label's text gone (dark in light, light in dark:
# label_kind), which hover and focus leave as it is. Only then may the held
# batch go on.
label_kind=dark
label_ink() { gui_count "$1" 885 619 955 636 "$label_kind"; }
pause() {
  local suffix="$1"
  wait_for 10 eval 'gui_shot "running$suffix" && [ "$(label_ink "running$suffix")" -gt 20 ]' || fail "no Pause$suffix"
  gui_click 919 627
  wait_for 30 eval 'gui_shot "pausing$suffix" && [ "$(label_ink "pausing$suffix")" = 0 ]' ||
    fail "no pause shown$suffix: $(label_ink "pausing$suffix") $label_kind pixels in the button's label"
}

# pack_and_remove SUFFIX FILE SYSCALL WHEN: strace holds the run at the
# WHEN-th call of SYSCALL on FILE until it is let go (a minute at most); the
# removal box, the first line under "Save as", ticked (it warns in red that
# the archive becomes the only copy); "Pack and remove files…", the row's
# last button, asks first ("This is not a backup"), and the folder's name
# typed goes ahead. Its screenshots are named with SUFFIX.
pack_and_remove() {
  local suffix="$1"
  gui_trace -P "$2" -e trace="$3" -e inject="$3":delay_enter=60000000:when="$4" ||
    fail "strace did not attach: $(cat "$work/strace.err")"
  gui_pack_and_remove "$suffix" d || fail "the removal box was not ticked, or no confirmation was asked"
}

gui_title='^d - Kestrune$'
gui_start '{"appearance": "light", "keep_free": 0}' "$work/disk/d/" || finish
gui_shot view
# Held once the second batch is written, at the archive's truncation to its
# end: the pause comes after that batch, whose files go too.
pack_and_remove "" "$work/disk/d.zip.kestrune-packing" ftruncate 2
wait_for 30 eval '[ ! -e d/f1.bin ] && [ ! -e d/f2.bin ]' || fail "the first batch's files were not removed: $(ls d 2>&1)"
wait_for 30 held 77 "$work/disk/d.zip.kestrune-packing" || fail "the second batch was not held at its end"
gui_shot held
pause ""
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
# The sentence under "Restore complete", the line under the title.
sentence_width() { read -r x0 _ x1 _ <<<"$(gui_bbox "$1" 0 160 710 195 ink)" && echo $((x1 - x0)); }
put_back_width="$(sentence_width put-back)"

gui_key ctrl+q
gui_end
gui_start '{"appearance": "light", "keep_free": 0}' "$work/disk/d/" || finish
# The folder again, Pack and remove, Pause while the first batch is held in
# its first file's read, before anything of the batch is committed (a pause
# is looked at before each read; held at the batch's end, a pause lets the
# batch through): nothing was removed, and "Put the files back" says that no
# file needed putting back, a sentence far longer than "The files were put
# back into d. …".
pack_and_remove -again "$work/disk/d/f1.bin" read 1
wait_for 30 held 0 "$work/disk/d/f1.bin" || fail "the second pack was not held in its first file's read"
pause -again
kill "$tracer" && wait "$tracer"
wait_for 30 eval 'gui_shot paused-first && read -r x0 _ <<<"$(button_line paused-first)" && [ "${x0:-999}" -lt 660 ]' ||
  fail "not paused in the first batch: $(tail -n 3 "$gui_err")"
[ "$(tree_manifest "$work/disk/d")" = "$before" ] || fail "the pause in the first batch removed files: $(ls d 2>&1)"
gui_click 783 627
wait_for 30 eval '[ ! -e d.zip ] && [ ! -e d.zip.kestrune-pack ] && gui_shot nothing-put-back && [ "$(sentence_width nothing-put-back)" -gt $((put_back_width * 13 / 10)) ]' ||
  fail "putting back a pack that removed nothing says what it says after files were put back (its line $(sentence_width nothing-put-back) px, that one $put_back_width px)"
[ "$(tree_manifest "$work/disk/d")" = "$before" ] || fail "the folder is not as it was"
gui_key ctrl+q
gui_end

label_kind=light
gui_start '{"appearance": "dark", "keep_free": 0}' "$work/disk/d/" || finish
# Once more, in dark, held at the second batch's second removal (the run's
# fourth): the bar once the figures say so, and at the pause that waits for
# that removal, whose bar must not be shorter. bar_end NAME: the x where the
# bar's fill ends.
bar_end() { read -r _ _ x1 _ <<<"$(gui_bbox "$1" 20 166 700 178 accent)" && echo "${x1:-0}"; }
gui_render_text "$work/removing-1-of-2.png" 680 30 "Removing the packed files from the folder: 1 of 2"
figures_say() { awk -v l="$(gui_likeness "$1" 18 180 700 200 "$2")" 'BEGIN { exit !(l > 0.9) }'; }
pack_and_remove -removing "$work/disk/d" unlinkat 4
wait_for 30 held 263 "$work/disk/d" || fail "the second batch's second removal was not held"
wait_for 30 eval 'gui_shot removing && figures_say removing "$work/removing-1-of-2.png"' ||
  fail "the figures do not follow the removal: $(gui_likeness removing 18 180 700 200 "$work/removing-1-of-2.png")"
removing_end="$(bar_end removing)"
pause -removing
kill "$tracer" && wait "$tracer"
wait_for 30 eval 'gui_shot paused-removing && read -r x0 _ <<<"$(button_line paused-removing)" && [ "${x0:-999}" -lt 660 ]' ||
  fail "not paused after the second batch: $(tail -n 3 "$gui_err")"
[ "$(bar_end paused-removing)" -ge "$removing_end" ] ||
  fail "the bar ran back at the pause: its fill ended at x $removing_end while the files were removed, at $(bar_end paused-removing) once paused"
# Back reads the state again: the header tells the two files still in the
# folder, no longer what it did when the folder was chosen (ticked-removing,
# all six). "Put the files back" there brings the six back, and the header
# must be drawn as that first look at the folder drew it.
header_as_first() { gui_same ticked-removing "$1" 40 62 700 86; }
gui_click 679 627
# Shown once its notice stands where the bar was, under "Save as".
wait_for 30 eval 'gui_shot interrupted && [ "$(bar_end interrupted)" = 0 ] && [ "$(gui_count interrupted 20 140 700 175 ink)" -gt 100 ]' ||
  fail "the interrupted pack was not shown again"
header_as_first interrupted && fail "the header read again still tells the six files of the first look"
gui_click 783 627
wait_for 30 eval '[ "$(tree_manifest "$work/disk/d")" = "$before" ] && [ ! -e d.zip.kestrune-pack ]' ||
  fail "the files were not put back: $(ls -a . d 2>&1 | tr '\n' ' ')"
wait_for 30 eval 'gui_shot all-back && header_as_first all-back' ||
  fail "after putting the files back the header does not tell the folder as a first look at it does"
gui_key ctrl+q
gui_end
[ "$gui_status" = 0 ] || fail "ended with $gui_status: $(cat "$gui_err")"
finish
