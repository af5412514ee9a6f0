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
# Then, light English, what Extract takes under the filter: "Remove the
# archive during extraction", ticked for the whole archive, is unticked and
# disabled while "log" is typed, and the disk panel's "Required, archive
# kept" is what `kestrune extract --only` plans for the two shown files,
# settings.json untouched; the filter cleared brings the box and the whole
# plan back; Extract selected… under "log" again, Open in its folder dialog,
# writes those two files alone and leaves the archive byte for byte.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }

mkdir -p src
# Sizes that set the two .log files' plan apart from the whole archive's.
for name in a1.txt:200000 a2.txt:200000 a3.txt:200000 b1.log:300000 b2.log:150000; do
  { echo "${name%:*}" && head -c "${name#*:}" /dev/urandom; } >"src/${name%:*}"
done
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

# What the command line plans and writes for the two .log files, and its
# need for the whole archive kept (what the panel said under a filter before).
"$bin" extract "$work/five.zip" --only b1.log --only b2.log -o "$work/cli-out" >"$work/cli.txt" 2>&1 ||
  fail "kestrune extract --only failed: $(cat "$work/cli.txt")"
"$bin" check "$work/five.zip" --keep-archive >"$work/check.txt" 2>&1 || fail "kestrune check failed: $(cat "$work/check.txt")"
required() { awk '$1 == "required" { print $2, $3; exit }' "$1"; }
kept_need="$(required "$work/cli.txt")" whole_need="$(required "$work/check.txt")"
[ -n "$kept_need" ] && [ -n "$whole_need" ] || fail "kestrune printed no plan: $(cat "$work/cli.txt" "$work/check.txt")"
# The panel's bold amount, at the end of its line.
gui_render_text "$work/kept_need.png" 110 30 "$kept_need" "font.weight: 600; horizontalAlignment: Text.AlignRight"
gui_render_text "$work/whole_need.png" 110 30 "$whole_need" "font.weight: 600; horizontalAlignment: Text.AlignRight"
# amounts NAME: per render, the best likeness of a line of the panel's amounts.
amounts() {
  local y
  for y in $(seq 146 3 262); do
    gui_likeness "$1" 880 "$y" 966 $((y + 14)) "$work/kept_need.png" "$work/whole_need.png" | tr '\n' ' '
    echo
  done | awk '{ for (i = 1; i <= NF; i++) if ($i > m[i]) m[i] = $i } END { print m[1] + 0, m[2] + 0 }'
}
archive_sum="$(sha256sum <five.zip)"
# The removal box: the upper of the two squares left of the options' labels.
box=()
find_box() {
  read -r x0 y0 x1 _ <<<"$(gui_bbox "$1" 142 526 166 608 drawn)"
  box=("${x0:-0}" "${y0:-0}" "${x1:-0}" $((${y0:-0} + ${x1:-0} - ${x0:-0})))
}
# ticked NAME: a dark tick inside the square; enabled NAME: its label in dark ink, not greyed.
ticked() {
  find_box "$1"
  [ "$(gui_count "$1" $((box[0] + 3)) $((box[1] + 3)) $((box[2] - 2)) $((box[3] - 2)) dark)" -gt 4 ]
}
enabled() {
  find_box "$1"
  [ "$(gui_count "$1" 166 $((box[1] - 3)) 420 $((box[3] + 3)) dark)" -gt 50 ]
}
# The panel's two needs, removed and kept, the first on two lines.
needs_same() { gui_same "$1" "$2" 736 170 966 224 ink; }
button_line() { gui_bbox "$1" 600 $((gui_height - 50)) "$gui_width" "$gui_height" accent; }
mkdir -p out
settings_file="$HOME/.config/kestrune/settings.json"
if gui_start "{\"appearance\": \"light\", \"language\": \"en\", \"destination\": \"folder\", \"destination_folder\": \"$work/out\"}" "$work/five.zip"; then
  wait_for 20 title_is "five.zip - Kestrune" || fail "five.zip did not open for the plan"
  whole_plan() { gui_shot whole && [ "$(gui_count whole 736 170 966 210 ink)" -gt 50 ]; }
  wait_for 20 whole_plan || fail "no whole-archive plan in the disk panel"
  ticked whole && enabled whole || fail "the whole archive's page has no ticked, enabled removal box"
  settings_sum="$(sha256sum <"$settings_file")"
  gui_click 330 112
  gui_type log
  planned() {
    gui_shot filtered-plan || return 1
    read -r kept whole <<<"$(amounts filtered-plan)"
    like "$kept" && awk -v k="$kept" -v w="$whole" 'BEGIN { exit !(k > w + 0.05) }'
  }
  wait_for 20 planned ||
    fail "under the filter the panel's need is not the $kept_need kestrune extract --only plans (likeness $kept; to the whole archive's $whole_need $whole)"
  ! ticked filtered-plan || fail "under the filter the removal box is still ticked"
  ! enabled filtered-plan || fail "under the filter the removal box is still enabled"
  [ "$(sha256sum <"$settings_file")" = "$settings_sum" ] || fail "filtering changed settings.json: $(cat "$settings_file")"
  # Cleared: the box as the person left it, the whole archive's needs.
  gui_key ctrl+a BackSpace
  cleared() { gui_shot cleared && needs_same cleared whole && ticked cleared && enabled cleared; }
  wait_for 20 cleared || fail "the filter cleared does not bring the ticked removal box and the whole plan back"
  # Extract selected… under "log": its dialog starts in out, whose Open takes out.
  gui_type log
  wait_for 20 planned || fail "the filter typed again does not plan the two files"
  read -r x0 y0 x1 y1 <<<"$(button_line filtered-plan)"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
  dialog() { gui_shot dialog && [ "$(gui_count dialog 600 498 700 522 ink)" -gt 50 ]; }
  if wait_for 20 dialog; then
    gui_click 650 510
    done_in_out() { [ -s out/b1.log ] && [ -s out/b2.log ] && [ -z "$(find "$work" -maxdepth 1 -name 'five.zip.kestrune*')" ]; }
    wait_for 30 done_in_out || fail "Extract selected… wrote no b1.log and b2.log in out: $(ls -a out) $(tail -n 3 "$gui_err")"
    gui_shot extracted
    diff -r cli-out out >/dev/null || fail "Extract selected… wrote other files than --only: $(ls -a out)"
    [ "$(sha256sum <five.zip)" = "$archive_sum" ] || fail "Extract selected… changed the archive"
  else
    fail "no folder dialog after Extract selected…"
  fi
  gui_key ctrl+q
  gui_end
fi
finish
