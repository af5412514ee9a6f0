#!/usr/bin/env bash
# Cost: 20 seconds, roughly, on the slower of the release and checked builds.
# A prompt belongs to its page. The pack-and-remove confirmation of packme/,
# its name typed, then File ▸ Open… a.zip: a.zip's page opens with no prompt
# over it, and a click where "Remove and pack" stood packs and removes
# nothing (the folder as it was, no packme.zip). enc.zip's password prompt,
# then File ▸ Pack a folder… second/: its pack view opens with no prompt
# over it.
# Screenshots in build/artefacts/gui_page_prompts/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip 7zz
source "$(dirname "$0")/../xwindow.bash"

mkdir -p "$work/packme" "$work/pick" "$work/second"
for i in 1 2 3; do head -c 100000 /dev/urandom >"$work/packme/f$i.bin"; done
echo two >"$work/second/two.txt"
echo one >"$work/one.txt"
(cd "$work" && zip -q "$work/pick/a.zip" one.txt && 7zz a -bd -tzip -mem=AES256 -psecret "$work/enc.zip" one.txt >/dev/null) ||
  fail "could not make the archives"
before="$(tree_manifest "$work/packme")"

title_is() { [ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "$1" ]; }
# dimmed NAME: a prompt's backdrop covers the page's top left corner.
dimmed() { gui_shot "$1" && [ "$(gui_pixel "$1" 4 40)" != 250,250,250 ]; }

# start_in DIR SETTINGS ARGS...: the program started in DIR, where its dialogs open.
start_in() {
  local dir="$1" started
  shift
  cd "$dir" && gui_start "$@"
  started=$?
  cd "$work" && return "$started"
}

# The confirmation, then another archive opened from the menu.
gui_title='^packme - Kestrune$'
if start_in "$work/pick" '{"appearance": "light", "keep_free": 0}' "$work/packme/"; then
  gui_title='.'
  gui_click 27 163
  wait_for 10 eval 'gui_shot ticked && [ "$(gui_bbox ticked 40 175 700 215 red)" != none ]' || fail "the removal box was not ticked"
  # Return presses "Pack and remove files…", which asks first; the name typed enables "Remove and pack".
  wait_for 20 eval 'gui_key Return; dimmed asked' || fail "Return asked for no confirmation"
  # The card's button row: under the field, whose focus frame is accent too.
  buttons_row() { gui_bbox "$1" 0 $((gui_height / 2 + 75)) "$gui_width" $((gui_height / 2 + 140)) accent; }
  gui_type packme
  wait_for 10 eval 'gui_shot typed && [ "$(buttons_row typed)" != none ]' ||
    fail "the typed name did not enable \"Remove and pack\""
  read -r x0 y0 x1 y1 <<<"$(buttons_row typed)"
  gui_open_first dialog || fail "the file dialog did not list a.zip"
  wait_for 20 title_is "a.zip - Kestrune" || fail "a.zip did not open: $(xdotool getwindowname "$gui_window")"
  wait_for 10 eval '! dimmed a-page' || fail "the pack confirmation stayed open over a.zip's page"
  # Where "Remove and pack" stood; then Quit, which ends the program once the click is handled.
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
  gui_shot clicked
  gui_key ctrl+q
  gui_end
  [ "$(tree_manifest "$work/packme")" = "$before" ] || fail "packme/ was changed: $(ls "$work/packme")"
  [ -z "$(find "$work" -maxdepth 1 -name 'packme.zip*')" ] || fail "a pack was started from a.zip's page: $(ls "$work")"
fi

# A password prompt, then File ▸ Pack a folder… (the dialog in second/, which has no subfolder: Open chooses it).
gui_title='^Kestrune|enc.zip'
if start_in "$work/second" '{"appearance": "light", "keep_free": 0}' "$work/enc.zip"; then
  gui_title='.'
  wait_for 20 dimmed enc-prompt || fail "no password prompt for enc.zip"
  gui_click 15 12
  wait_for 10 eval 'gui_shot menu && [ "$(gui_count menu 0 25 260 120 ink)" -gt 50 ]' || fail "the File menu did not open"
  gui_click 50 65
  # Its Open and Cancel at the bottom right.
  wait_for 10 eval 'gui_shot folder-dialog && [ "$(gui_count folder-dialog 600 495 790 525 dark)" -gt 50 ]' ||
    fail "no folder dialog"
  gui_click 650 510
  wait_for 20 title_is "second - Kestrune" || fail "second's pack view did not open: $(xdotool getwindowname "$gui_window")"
  wait_for 10 eval '! dimmed pack-view' || fail "enc.zip's password prompt stayed open over the pack view"
  gui_key ctrl+q
  gui_end
fi
finish
