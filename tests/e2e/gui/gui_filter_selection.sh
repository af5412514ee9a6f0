#!/usr/bin/env bash
# The selection note under a name filter, in the real program: Space marks
# the three .txt rows ("3 items selected."), then the filter "log" hides
# them all. The note then says that the two rows shown are what "Extract
# selected…" takes, none of them selected, not that three (or two) items are
# selected while no row shows it; Space on a shown row then selects that one
# ("1 item selected."); the filter "b2" then shows one row, which the note
# calls "1 item shown, not selected.". The note's first line is told from the pixels by
# renders of its text (ui-probe). Light English, and screenshots of dark
# Arabic and light Chinese, in build/artefacts/gui_filter_selection/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }

mkdir -p src
for name in a1.txt a2.txt a3.txt b1.log b2.log; do echo "$name" >"src/$name"; done
(cd src && zip -q "$work/five.zip" a1.txt a2.txt a3.txt b1.log b2.log) || fail "could not make the archive"

# One line of the note as the window draws it: its small font, no wrap.
cat >"$work/Line.qml" <<'QML'
import QtQuick
import Kestrune.Ui
Text {
    font.pixelSize: UiStyle.small_font_size
    color: UiStyle.secondary_text
}
QML
render() {
  QT_QPA_PLATFORM=offscreen "$probe" --file "$work/Line.qml" --size 900x24 --png "$work/$1.png" --tree /dev/null \
    --properties "{\"text\": \"$2\"}" 2>/dev/null || fail "ui-probe could not render '$2'"
}
render shown "2 items shown, none of them selected. Extracting the selection takes the items shown and"
render two "2 items selected. Extracting the selection keeps the archive unchanged."
render three "3 items selected. Extracting the selection keeps the archive unchanged."
render one "1 item selected. Extracting the selection keeps the archive unchanged."
render one_shown "1 item shown, not selected. Extracting the selection takes the item shown and keeps the"
render one_them "1 item shown, none of them selected. Extracting the selection takes the items shown and"
# note NAME RENDER...: per render, how like it the note's first line is (the
# bottom row left of its buttons, from its top down by one line).
note() {
  local name="$1" x1 y0
  shift
  # The buttons' white faces begin where the note ends.
  read -r x1 _ _ _ <<<"$(gui_bbox "$name" 10 $((gui_height - 50)) "$gui_width" "$gui_height" white)"
  x1=$((${x1:-600} - 6))
  read -r _ y0 _ _ <<<"$(gui_bbox "$name" 10 $((gui_height - 50)) "$x1" "$gui_height" ink)"
  local renders=()
  for r in "$@"; do renders+=("$work/$r.png"); done
  gui_likeness "$name" 10 $((y0 - 2)) "$x1" $((y0 + 13)) "${renders[@]}" | tr '\n' ' '
}
like() { awk -v l="${1:-0}" 'BEGIN { exit !(l > 0.9) }'; }

title_is() { [ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "$1" ]; }
while read -r appearance language filter_x; do
  look="$appearance-$language"
  gui_start "{\"appearance\": \"$appearance\", \"language\": \"$language\"}" "$work/five.zip" || continue
  wait_for 20 title_is "five.zip - Kestrune" || fail "$look: five.zip did not open"
  # From the filter, Tab to the rows: Space marks a1.txt, a2.txt and a3.txt.
  gui_click "$filter_x" 112
  gui_key Tab space Down space Down space
  wait_for 10 eval 'gui_shot "marked-$look"' || fail "$look: no screenshot"
  [ "$look" = light-en ] && { read -r three _ <<<"$(note "marked-$look" three)"; like "$three" ||
    fail "the three rows marked do not say \"3 items selected.\" (likeness $three)"; }
  # The filter field, at the reading edge: the filter hides them all.
  gui_click "$filter_x" 112
  gui_type log
  sleep 1
  gui_shot "filtered-$look"
  if [ "$look" = light-en ]; then
    read -r shown two three <<<"$(note "filtered-$look" shown two three)"
    like "$shown" && ! like "$two" && ! like "$three" ||
      fail "with every marked row hidden the note does not say the two rows shown are taken (likeness $shown; to \"2 items selected.\" $two, \"3 items selected.\" $three)"
  fi
  # Space on a shown row selects that one.
  gui_key Tab space
  sleep 1
  gui_shot "space-$look"
  if [ "$look" = light-en ]; then
    read -r one shown <<<"$(note "space-$look" one shown)"
    like "$one" && ! like "$shown" || fail "Space on a shown row does not say \"1 item selected.\" (likeness $one; $shown)"
    # The filter "b2": one row shown, not the one marked.
    gui_click "$filter_x" 112
    gui_key ctrl+a
    gui_type b2
    one_shown() {
      gui_shot "one-shown-$look"
      read -r alone them <<<"$(note "one-shown-$look" one_shown one_them)"
      like "$alone"
    }
    wait_for 10 one_shown && ! like "$them" ||
      fail "one row shown and none selected does not say \"1 item shown, not selected.\" (likeness $alone; to \"none of them\" $them)"
  fi
  gui_key ctrl+q
  gui_end
done <<'CASES'
light en    330
dark  ar    650
light zh_CN 330
CASES
finish
