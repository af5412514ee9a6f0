#!/usr/bin/env bash
# An archive that can only be extracted kept (a tar.xz of one block), with
# "Remove the archive during extraction" on as it is by default. The task
# window of "Extract here" fails with a sentence that goes on to name the
# menu entry that keeps the archive, and offers no Retry, which would fail
# the same way; that entry extracts the files and keeps the archive. The
# main window offers no Extract while its notice refuses the run, and the
# notice goes on to say where the box is; clearing the box lets Extract
# through, which keeps the archive. The last line of each sentence is told
# from the pixels by a render of it (ui-probe). Screenshots go to
# build/artefacts/gui_must_keep/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools tar xz
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }

mkdir -p src/one && head -c 200000 /dev/urandom >src/one/a.bin && echo hi >src/one/b.txt
tar -cf - -C src one | xz -9 >one.tar.xz || fail "could not make the archive"
[ "$(xz --robot -l one.tar.xz | awk '$1 == "totals" { print $3 }')" = 1 ] || fail "the archive is not one block"
sum="$(sha256sum one.tar.xz)"

# render NAME COMPONENT PROPERTIES: a render of one line as the window draws it.
render() {
  QT_QPA_PLATFORM=offscreen "$probe" --component "$2" --size 900x40 --png "$work/$1.png" --tree /dev/null \
    --properties "$3" 2>/dev/null || fail "ui-probe could not render $1"
}
render menu_end ResultSummary '{"width": 900, "status": {"state": 7, "message": "instead."}}'
render part_end ResultSummary '{"width": 900, "status": {"state": 7, "message": "extraction\" to extract it and keep the archive."}}'
render box_end DiskVerdictLine '{"width": 900, "plan": {"reason_text": "buttons."}}'
render plan_end DiskVerdictLine '{"width": 900, "plan": {"reason_text": "archive."}}'
# like LIKENESS: the line shown is the render's.
like() { awk -v l="${1:-0}" 'BEGIN { exit !(l > 0.9) }'; }

# The task window: the sentence's last line, under the header, over the buttons.
gui_title='.'
if gui_start '{"appearance": "light"}' --extract-here "$work/one.tar.xz"; then
  wait_for 20 eval 'gui_shot task && [ "$(gui_bbox task 0 60 "$gui_width" $((gui_height - 60)) red)" != none ]' ||
    fail "the task window shows no failure"
  read -r menu part <<<"$(gui_likeness task 10 60 $((gui_width - 10)) $((gui_height - 60)) "$work/menu_end.png" "$work/part_end.png" | tr '\n' ' ')"
  like "$menu" && ! like "$part" || fail "the task window's sentence does not end naming the menu entry (likeness $menu; to the Part's end $part)"
  # Close is the only button: its box, and no other at its left.
  read -r x0 _ _ _ <<<"$(gui_bbox task 0 $((gui_height - 60)) "$gui_width" "$gui_height" dark)"
  [ "${x0:-0}" -gt $((gui_width / 2)) ] || fail "a button left of Close (Retry) in the failed task window, from x $x0"
  gui_key Return
  gui_end
  [ -e one.tar.xz ] && [ ! -e one ] || fail "the refused run changed something: $(ls)"
fi
# The entry it names gets the files out and keeps the archive.
# Its window closes by itself once done, perhaps before it could be looked for.
gui_display
run_cmd timeout 60 "$gui_bin" --keep-archive --extract-here "$work/one.tar.xz" </dev/null
[ "$status" = 0 ] || fail "Extract here (keep archive) ended with $status: $err"
cmp -s src/one/a.bin one/a.bin && cmp -s src/one/b.txt one/b.txt || fail "Extract here (keep archive) did not extract the files"
[ "$(sha256sum one.tar.xz)" = "$sum" ] || fail "Extract here (keep archive) changed the archive"
rm -rf one

# The main window: the notice's last line in the disk panel, Extract greyed
# (no accent in the bottom right), then the box cleared with the mouse.
gui_title='^Kestrune'
extract_button() { gui_bbox "$1" 760 $((gui_height - 50)) "$gui_width" "$gui_height" accent; }
if gui_start '{"appearance": "light"}' "$work/one.tar.xz"; then
  wait_for 20 eval 'gui_shot main && [ "$(gui_bbox main 730 120 "$gui_width" 320 red)" != none ]' ||
    fail "the main window shows no notice"
  read -r _ _ _ r1 <<<"$(gui_bbox main 730 120 "$gui_width" 320 red)"
  read -r box plan <<<"$(gui_likeness main 730 120 "$gui_width" $((r1 + 2)) "$work/box_end.png" "$work/plan_end.png" | tr '\n' ' ')"
  like "$box" && ! like "$plan" || fail "the notice does not end saying where the box is (likeness $box; to the Part's end $plan)"
  [ "$(extract_button main)" = none ] || fail "Extract is offered for a run the notice refuses"
  # The box's line: "Remove the archive during extraction", its box 140 px in.
  read -r _ y0 _ y1 <<<"$(gui_bbox main 140 530 170 560 dark)"
  gui_click 153 $(((${y0:-540} + ${y1:-550}) / 2))
  wait_for 20 eval 'gui_shot cleared && [ "$(extract_button cleared)" != none ]' || fail "Extract stays greyed with the box cleared"
  read -r x0 y0 x1 y1 <<<"$(extract_button cleared)"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
  wait_for 30 eval '[ -e one/one/b.txt ]' || fail "Extract with the box cleared did not extract: $(ls -R | head)"
  gui_shot extracted
  gui_key ctrl+q
  gui_end
  cmp -s src/one/a.bin one/one/a.bin || fail "the main window's Extract did not give the archive's files"
  [ "$(sha256sum one.tar.xz)" = "$sum" ] || fail "the main window's Extract changed the archive"
fi
finish
