#!/usr/bin/env bash
# Cost: 20 seconds, roughly, on the slower of the release and checked builds.
# The folder dialog answers the folder it shows unless the person chose one
# of its rows: Qt's own dialog highlights the first subfolder of each folder
# it shows, and ours highlights none until the person moves to one. Pack a
# folder…, the folder packme typed with Ctrl+L (Return, Tab, Open) or
# entered with a double-click, then Open: packme's pack view, and Return
# there writes packme.zip beside it, not packme/sub.zip; a click on the row
# "sub" first, or Down, highlights it and still packs sub. "Extract to"
# Browse…, dest entered with a double-click, Open, Extract: the files land
# in dest, not dest/src. "Extract files…" whose archive lies beside a
# folder, Open at once: the files land beside the archive, not in that
# folder. No row is highlighted as each dialog opens or a folder is entered,
# light and dark. In dark the path bar's names read against the bar (4.5:1).
# Screenshots in build/artefacts/gui_folder_dialog/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip unzip

mkdir -p packme/sub packme/zeta dest/src dest/zeta files
echo one >packme/a.txt && echo two >packme/sub/b.txt
echo three >files/c.txt
mkdir -p task/sub
(cd files && zip -q "$work/c.zip" c.txt && zip -q "$work/task/c.zip" c.txt) || fail "could not make the archives"

title_is() { [ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "$1" ]; }
# The dialog (over the window's middle) with its Open button, and its first
# row named once the folder's list is read.
open_button=(650 510)
dialog_rows() {
  gui_shot "$1" && [ "$(gui_count "$1" 600 498 700 522 ink)" -gt 50 ] &&
    [ "$(gui_count "$1" 240 226 500 260 ink)" -gt 20 ]
}
# The path bar's ink, which grows by a segment as a folder is entered.
path_ink() { gui_count "$1" 212 178 768 202 ink; }
# entered NAME BEFORE: the dialog shows another folder than in BEFORE, its rows read.
entered() { dialog_rows "$1" && [ "$(path_ink "$1")" != "$(path_ink "$2")" ]; }
double_click() { xdotool mousemove --window "$gui_window" --sync "$1" "$2" click --repeat 2 --delay 80 1; }
# first_lit NAME: the dialog's first row (223 to 263) stands on another ground than its second, highlighted.
first_lit() { [ "$(gui_region "$1" 212 226 768 260)" != "$(gui_region "$1" 212 266 768 300)" ]; }
# unlit NAME WHAT: no row highlighted, as if Open would take it, though none was chosen.
unlit() { ! first_lit "$1" || fail "$2: the dialog highlights its first row, which nobody chose ($gui_artefacts/$1.png)"; }

# pack_dialog LOOK: the start page's "Pack a folder…" and its dialog, which starts in $work.
pack_dialog() {
  gui_start "{\"appearance\": \"$1\", \"language\": \"en\"}" || return 1
  gui_click 542 382
  wait_for 20 dialog_rows "$1-dialog" || { fail "$1: no folder dialog after Pack a folder…"; return 1; }
  unlit "$1-dialog" "$1: the dialog as it opens"
}
# packed LOOK FOLDER ZIP: the pack view of FOLDER, whose Return writes ZIP holding FILES.
packed() {
  wait_for 20 title_is "$2 - Kestrune" ||
    { fail "$1: the dialog's Open gave the window '$(xdotool getwindowname "$gui_window")', not $2's pack view"; return 1; }
  gui_shot "$1-pack-view"
  gui_key Return
  wait_for 20 eval "[ -s '$3' ] && unzip -tq '$3' >/dev/null 2>&1" || fail "$1: Pack wrote no $3: $(ls -R "$work/packme")"
}

# Typed with Ctrl+L: Return enters packme, Tab leaves the path field, Open.
if pack_dialog light; then
  gui_key ctrl+l ctrl+a
  gui_type "$work/packme"
  gui_key Return
  wait_for 20 entered light-typed light-dialog || fail "light: Ctrl+L and Return did not enter packme"
  unlit light-typed "light: packme typed"
  gui_key Tab
  gui_click "${open_button[@]}"
  packed light packme "$work/packme.zip"
  [ -e packme/sub.zip ] && fail "light: Open in packme packed its highlighted subfolder"
  [ "$(unzip -Z1 packme.zip 2>/dev/null | sort | tr '\n' ' ')" = "a.txt sub/ sub/b.txt zeta/ " ] ||
    fail "light: packme.zip holds $(unzip -Z1 packme.zip 2>/dev/null | tr '\n' ' ')"
fi
gui_stop
rm -f packme.zip
# Entered with a double-click on its row (the fourth, after dest, files and home), then Open.
if pack_dialog dark; then
  double_click 300 357
  wait_for 20 entered dark-entered dark-dialog || fail "dark: the double-click did not enter packme"
  unlit dark-entered "dark: packme entered"
  # The path bar's names read in dark (tmp, between its first two arrows): not white on a white bar.
  contrast="$(gui_contrast dark-entered 740 190 310 182 346 198)"
  awk -v c="$contrast" 'BEGIN { exit !(c >= 4.5) }' || fail "dark: the path bar's names stand at $contrast:1 against the bar"
  gui_click "${open_button[@]}"
  packed dark packme "$work/packme.zip"
  [ -e packme/sub.zip ] && fail "dark: Open in packme packed its highlighted subfolder"
fi
gui_stop
rm -f packme.zip
# A row the person moves to is the answer: packme entered, "sub" clicked (or
# Down onto it, its first row), Open.
for way in clicked down; do
  if pack_dialog light; then
    double_click 300 357
    wait_for 20 entered "light-$way-entered" light-dialog || fail "light: the double-click did not enter packme"
    unlit "light-$way-entered" "light: packme entered"
    if [ "$way" = clicked ]; then gui_click 300 240; else gui_key Down; fi
    wait_for 10 eval 'gui_shot "light-$way" && first_lit "light-$way"' || fail "light: the row $way, sub, is not highlighted"
    gui_click "${open_button[@]}"
    packed "light-$way-entered" sub "$work/packme/sub.zip"
    [ -e packme.zip ] && fail "light: the row $way, sub, was not the answer"
  fi
  gui_stop
  rm -f packme/sub.zip
done

# "Extract to" Browse… starts where the destination lies ($work): dest
# entered (its first row), Open, Extract.
if gui_start '{"appearance": "light", "language": "en"}' "$work/c.zip"; then
  wait_for 20 title_is "c.zip - Kestrune" || fail "c.zip did not open"
  gui_click 919 477
  if wait_for 20 dialog_rows browse; then
    unlit browse "Browse…: the dialog as it opens"
    double_click 300 240
    wait_for 20 entered browse-entered browse || fail "the double-click did not enter dest"
    unlit browse-entered "Browse…: dest entered"
    gui_click "${open_button[@]}"
    # The dialog's title gone from over the empty filter field: Extract.
    wait_for 20 eval 'gui_shot browse-closed && [ "$(gui_count browse-closed 420 151 560 158 ink)" = 0 ]' ||
      fail "Open did not close the dialog"
    gui_click 919 627
    wait_for 20 eval '[ -e "$work/dest/c.txt" ] || [ -e "$work/dest/src/c.txt" ]'
    [ -e dest/c.txt ] || fail "Browse… and Open in dest extracted to $(find "$work/dest" -name c.txt)"
  else
    fail "no folder dialog after Browse…"
  fi
fi
gui_stop

# "Extract files…" asks first, in the archive's folder, whose subfolder is
# highlighted: Open at once extracts beside the archive, not into sub.
gui_title='^Kestrune$'
if gui_launch '{"appearance": "light", "language": "en"}' --extract-files "$work/task/c.zip"; then
  # Its own window of 640 × 480: the dialog's foot, and its first row's icon and name drawn.
  task_rows() {
    gui_shot "$1" && [ "$(gui_count "$1" 380 400 620 440 ink)" -gt 50 ] && [ "$(gui_count "$1" 45 137 595 168 drawn)" -gt 50 ]
  }
  wait_for 30 task_rows task-dialog || fail "no folder dialog for Extract files…"
  # Its one row on the list's own ground, that of the empty list under it.
  [ "$(gui_region task-dialog 45 137 595 168)" = "$(gui_region task-dialog 45 300 595 390)" ] ||
    fail "Extract files…: the dialog highlights its first row, which nobody chose"
  gui_click 480 420
  wait_for 30 eval '[ -n "$(find "$work/task" -name c.txt)" ]'
  found="$(find "$work/task" -name c.txt)"
  [ -n "$found" ] && [ "${found#"$work/task/sub"}" = "$found" ] ||
    fail "Extract files… with Open at once extracted to $found (the program: $(tail -n 3 "$gui_err"))"
fi
gui_stop
finish
