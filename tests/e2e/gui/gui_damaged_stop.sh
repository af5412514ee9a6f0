#!/usr/bin/env bash
# The main window's stop at a damaged entry before anything was committed,
# in the real program: Extract on a ZIP whose one entry does not decode shows
# "Nothing was committed before the stop, so the archive is as it was.", not
# "Progress is saved; the extraction can be resumed.", with the way past
# damaged entries offered, and leaves the archive as it was; Back then tells
# an archive nothing was extracted from, not a partly extracted one. The sentence is
# told from the pixels by renders of both texts (ui-probe). A stop in an
# archive found inside another names it in the queue line, before those not
# started. The stop's buttons are told by their labels (renders of their
# texts). Screenshots go to build/artefacts/gui_damaged_stop/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }

damaged_zip d.zip || exit 1
cp d.zip master.zip

# The sentences as the window draws them, in a failed run's colour.
nothing="Nothing was committed before the stop, so the archive is as it was."
saved="Progress is saved; the extraction can be resumed."
for text in nothing saved; do
  QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 900x30 --png "$work/$text.png" --tree /dev/null \
    --properties "{\"width\": 900, \"status\": {\"state\": 7, \"message\": \"${!text}\"}}" 2>/dev/null ||
    fail "ui-probe could not render the $text sentence"
done
gui_render_text "$work/continue.png" 320 30 "Continue past damaged entries"
gui_render_text "$work/back.png" 320 30 "Back"

# sentence NAME TEXT...: the likeness of the outcome's first line to each text's render.
sentence() {
  local name="$1" text renders=()
  shift
  for text in "$@"; do renders+=("$work/$text.png"); done
  gui_likeness "$name" 10 496 470 524 "${renders[@]}" | tr '\n' ' '
}
shown() { awk -v l="${1:-0}" 'BEGIN { exit !(l > 0.9) }'; }
button_line() { gui_bbox "$1" 460 $((gui_height - 110)) "$gui_width" "$gui_height" "$2"; }
click_box() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$1"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
}

gui_start '{"appearance": "light"}' "$work/d.zip" || finish
wait_for 20 eval 'gui_shot page && [ "$(button_line page accent)" != none ]' || fail "no Extract button"
click_box "$(button_line page accent)"
wait_for 30 eval 'gui_shot stopped && shown "$(sentence stopped nothing)"' || true
read -r like_nothing like_saved <<<"$(sentence stopped nothing saved)"
shown "$like_nothing" && ! shown "$like_saved" ||
  fail "the stop's sentence is not \"$nothing\" (likeness $like_nothing; to \"$saved\" $like_saved)"
[ "$(gui_button_labelled stopped "$work/continue.png")" != none ] || fail "no way past the damaged entry is offered"
cmp -s d.zip master.zip || fail "the archive changed, yet nothing was committed"
[ -f d.zip.kestrune ] || fail "no journal beside the archive"
[ -z "$(find d -type f 2>/dev/null)" ] || fail "files extracted: $(find d -type f)"
# Back: the page reopened from the journal says that nothing was extracted yet,
# in one bold line far longer than "This archive is partially extracted to …".
read -r x0 y0 x1 y1 <<<"$(gui_button_labelled stopped "$work/back.png")"
if [ "$x0" != none ]; then gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2)); else fail "the stop offers no Back: $(gui_buttons stopped)"; fi
wait_for 20 eval 'gui_shot back && [ "$(gui_bbox back 0 460 470 "$gui_height" red)" = none ] &&
  [ "$(button_line back accent)" != none ]' || fail "Back did not show the archive's page"
read -r n0 _ n1 _ <<<"$(gui_bbox back 0 540 "$gui_width" 580 dark)"
[ $((${n1:-0} - ${n0:-0})) -gt 600 ] ||
  fail "after a stop that committed nothing, Back tells a partly extracted archive (note $n0..$n1)"
gui_key ctrl+q
gui_end

# Three archives found inside another, the second of them (in2.zip, taken
# after in3.zip) damaged: the stop's queue line names in2.zip as not
# completed before in1.zip, not started, instead of in1.zip alone.
mkdir -p inner
cp master.zip inner/in2.zip
python3 - <<'PY' || fail "could not make the inner archives"
import zipfile
for name in ("in1", "in3"):
    with zipfile.ZipFile(f"inner/{name}.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(f"{name}.txt", b"sound " * 100)
PY
(cd inner && zip -q -0 ../outer.zip in1.zip in2.zip in3.zip) || fail "could not make outer.zip"
if gui_start '{"appearance": "light"}' "$work/outer.zip"; then
  wait_for 20 eval 'gui_shot outer && [ "$(button_line outer accent)" != none ]' || fail "outer.zip: no Extract button"
  click_box "$(button_line outer accent)"
  # "Open folder" is highlighted; "Extract and remove 3 archives inside" stands before it.
  # Its finished page: three buttons, the row reaching far to the left.
  finished() {
    local x0
    gui_shot outer-done && read -r x0 _ <<<"$(button_line outer-done dark)" && [ "${x0:-999}" -lt 500 ] &&
      [ "$(button_line outer-done accent)" != none ]
  }
  wait_for 60 eval '[ ! -e outer.zip ] && finished' || fail "outer.zip was not extracted"
  read -r x0 y0 _ y1 <<<"$(button_line outer-done accent)"
  gui_click $((${x0:-0} - 60)) $(((${y0:-0} + ${y1:-0}) / 2))
  xdotool mousemove --window "$gui_window" --sync 500 40
  wait_for 60 eval 'gui_shot inside-stopped && [ "$(gui_bbox inside-stopped 0 460 470 "$gui_height" red)" != none ]' ||
    fail "the damaged in2.zip did not stop"
  # The queue line is the line of ink just above the red sentence.
  read -r _ r0 _ _ <<<"$(gui_bbox inside-stopped 0 460 470 "$gui_height" red)"
  read -r q0 _ q1 _ <<<"$(gui_bbox inside-stopped 0 $((${r0:-500} - 22)) "$gui_width" $((${r0:-500} - 4)) ink)"
  [ $((${q1:-0} - ${q0:-0})) -gt 400 ] 2>/dev/null ||
    fail "the queue line ($q0..$q1) names no more than the archive not started"
  gui_key ctrl+q
  gui_end
fi
finish
