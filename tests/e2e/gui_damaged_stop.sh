#!/usr/bin/env bash
# The main window's stop at a damaged entry before anything was committed,
# in the real program: Extract on a ZIP whose one entry does not decode shows
# "Nothing was committed before the stop, so the archive is as it was.", not
# "Progress is saved; the extraction can be resumed.", with the way past
# damaged entries offered, and leaves the archive as it was. The sentence is
# told from the pixels by renders of both texts (ui-probe). Screenshots go to
# build/artefacts/gui_damaged_stop/.
set -uo pipefail
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/xwindow.bash"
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
[ "$(button_line stopped accent)" != none ] || fail "no way past the damaged entry is offered"
cmp -s d.zip master.zip || fail "the archive changed, yet nothing was committed"
[ -f d.zip.kestrune ] || fail "no journal beside the archive"
[ -z "$(find d -type f 2>/dev/null)" ] || fail "files extracted: $(find d -type f)"
gui_key ctrl+q
gui_end
finish
