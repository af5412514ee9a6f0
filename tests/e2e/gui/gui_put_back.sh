#!/usr/bin/env bash
# Cost: 25 seconds, roughly, on the slower of the release and checked builds.
# Pack and put back, in the real program: a folder on a disk too small to
# hold it twice, "Remove files from the folder as they are packed" ticked,
# Pack and remove (its name typed to go ahead), then Pause while its second
# batch is being packed (strace holds the run as the batch is written until
# the pause is asked); the first batches' files are gone from the folder,
# and "Put the files back" brings every file back as it was, the archive
# and its journal gone. Then again with the Pause while the first batch is
# held: nothing was removed, and after "Put the files back" the sentence
# says that no file needed putting back (told by its length: far longer
# than the one after files were put back). Screenshots go to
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

# pack_and_remove WHEN SUFFIX: strace holds the WHEN-th batch, written, at
# the archive's truncation to its end until it is let go (a minute at most);
# the removal box, the first line under "Save as", ticked (it warns in red
# that the archive becomes the only copy); "Pack and remove files…", the
# row's last button, asks first ("This is not a backup"), and the folder's
# name typed goes ahead. Its screenshots are named with SUFFIX.
pack_and_remove() {
  local suffix="$2"
  gui_trace -P "$work/disk/d.zip.kestrune-packing" -e trace=ftruncate \
    -e inject=ftruncate:delay_enter=60000000:when="$1" ||
    fail "strace did not attach: $(cat "$work/strace.err")"
  gui_pack_and_remove "$suffix" d || fail "the removal box was not ticked, or no confirmation was asked"
}

gui_title='^d - Kestrune$'
gui_start '{"appearance": "light", "keep_free": 0}' "$work/disk/d/" || finish
gui_shot view
pack_and_remove 2 ""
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
# The sentence under "Restore complete", the line under the title.
sentence_width() { read -r x0 _ x1 _ <<<"$(gui_bbox "$1" 0 160 710 195 ink)" && echo $((x1 - x0)); }
put_back_width="$(sentence_width put-back)"

# The second pack lets its hold go a second after Pause is clicked, which a
# checked build, several times slower, does not take in time: it runs on
# the release build only.
if [ -z "${KESTRUNE_SANITIZED:-}" ]; then
gui_key ctrl+q
gui_end
gui_start '{"appearance": "light", "keep_free": 0}' "$work/disk/d/" || finish
# The folder again, Pack and remove, Pause while the first batch is held:
# nothing was removed, and "Put the files back" says that no file needed
# putting back, a sentence far longer than "The files were put back into d. …".
pack_and_remove 1 -again
wait_for 30 eval '[ -e d.zip.kestrune-packing ]' || fail "the second pack did not start"
gui_click 919 627
sleep 1
kill "$tracer" && wait "$tracer"
wait_for 30 eval 'gui_shot paused-first && read -r x0 _ <<<"$(button_line paused-first)" && [ "${x0:-999}" -lt 660 ]' ||
  fail "not paused in the first batch: $(tail -n 3 "$gui_err")"
[ "$(tree_manifest "$work/disk/d")" = "$before" ] || fail "the pause in the first batch removed files: $(ls d 2>&1)"
gui_click 783 627
wait_for 30 eval '[ ! -e d.zip ] && [ ! -e d.zip.kestrune-pack ] && gui_shot nothing-put-back && [ "$(sentence_width nothing-put-back)" -gt $((put_back_width * 13 / 10)) ]' ||
  fail "putting back a pack that removed nothing says what it says after files were put back (its line $(sentence_width nothing-put-back) px, that one $put_back_width px)"
[ "$(tree_manifest "$work/disk/d")" = "$before" ] || fail "the folder is not as it was"
fi
gui_key ctrl+q
gui_end
[ "$gui_status" = 0 ] || fail "ended with $gui_status: $(cat "$gui_err")"
finish
