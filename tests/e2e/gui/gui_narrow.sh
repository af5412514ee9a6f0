#!/usr/bin/env bash
# A damaged-entry stop in the narrowest windows the program allows: the main
# window at its minimum 640 x 440 and the task window at its 480 px. Every
# button of the stop (Restore archive, Back or Close, Retry, Continue past
# damaged entries) stands whole inside the window, its label as wide as in
# a wide window (not cut short with "…"). The buttons are told from the
# pixels: each is a block apart from the page's ground, its label the dark
# ink inside it. Screenshots go to build/artefacts/gui_narrow/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip

# bad.bin's data altered inside the archive: its checksum fails, a damaged entry.
mkdir -p src && head -c 300000 /dev/urandom >src/bad.bin && head -c 1000 /dev/urandom >src/good1.bin && echo x >src/good2.txt
(cd src && zip -q -0 "$work/d.zip" bad.bin good1.bin good2.txt) || fail "could not make the archive"
printf '\377' | dd of=d.zip bs=1 seek=150000 conv=notrunc 2>/dev/null

# buttons NAME [WIDTH HEIGHT]: each button of the picture's lower two thirds
# (the helper's), one per line; a button cut by the window's edge has no frame to find.
buttons() { gui_buttons "$@"; }
# labels LINES: the labels' widths, sorted, in steps of 4 px (a label may stand a pixel off).
labels() { cut -d, -f5 <<<"$1" | awk '{ print int(($1 + 2) / 4) * 4 }' | sort -n | tr '\n' ' '; }
resize() {
  xdotool windowsize --sync "$gui_window" "$1" "$2"
  gui_size
}
# compare WIDE NARROW WHAT: the narrow window's buttons are all whole, inside, with the wide one's labels
# (the wide picture's size in wide_size).
compare() {
  local wide narrow
  wide="$(buttons "$1" $wide_size)" narrow="$(buttons "$2")"
  [ "$(wc -l <<<"$wide")" = 4 ] || fail "$3: the wide window's stop shows $(wc -l <<<"$wide") buttons, not 4: $wide"
  grep -q ',out$' <<<"$narrow" && fail "$3: a button runs past the window's edge: $narrow"
  [ "$(labels "$narrow")" = "$(labels "$wide")" ] ||
    fail "$3: the labels' widths are $(labels "$narrow")at ${gui_width}x$gui_height, $(labels "$wide")when wide"
}

# Nothing kept free: a disk that other work fills below the default 2 GB
# would grey Extract, and the stop would never come.
settings='{"appearance": "light", "keep_free": 0}'
# The main window: Extract, the stop shown wide, then at the minimum size.
if gui_start "$settings" "$work/d.zip"; then
  wait_for 20 eval 'gui_shot page && [ "$(gui_bbox page 0 $((gui_height - 60)) "$gui_width" "$gui_height" accent)" != none ]' ||
    fail "no Extract button"
  # Extract, again while it is still there: a click while the plan is made again does nothing.
  extract_once() {
    [ -e d.zip.kestrune ] && return 0
    read -r x0 y0 x1 y1 <<<"$(gui_bbox page 0 $((gui_height - 60)) "$gui_width" "$gui_height" accent)"
    [ "$x0" = none ] || gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
  }
  wait_for 60 eval 'extract_once; gui_shot page && [ -e d.zip.kestrune ] && gui_shot main_wide && [ "$(buttons main_wide | wc -l)" = 4 ]' ||
    fail "no damaged-entry stop: $(buttons main_wide)"
  wide_size="$gui_width $gui_height"
  resize 640 440
  [ "$gui_width x $gui_height" = "640 x 440" ] || fail "the main window is $gui_width x $gui_height, not at its minimum"
  wait_for 10 eval 'gui_shot main_narrow && [ "$(buttons main_narrow | wc -l)" = 4 ]' ||
    fail "the main window at its minimum shows no four buttons: $(buttons main_narrow)"
  compare main_wide main_narrow "the main window"
  gui_stop
fi

# The task window as it opens (480 px wide), then widened.
gui_title='.'
if gui_start "$settings" --extract-here "$work/d.zip"; then
  wait_for 60 eval 'gui_shot task_narrow && [ "$(buttons task_narrow | wc -l)" = 4 ]' ||
    fail "the task window shows no stop: $(buttons task_narrow)"
  [ "$gui_width" = 480 ] || fail "the task window opened $gui_width px wide, not 480"
  narrow_width=$gui_width narrow_height=$gui_height
  resize 900 "$gui_height"
  wait_for 10 eval 'gui_shot task_wide && [ "$(buttons task_wide | wc -l)" = 4 ]' ||
    fail "the widened task window shows no four buttons: $(buttons task_wide)"
  wide_size="$gui_width $gui_height"
  gui_width=$narrow_width gui_height=$narrow_height
  compare task_wide task_narrow "the task window"
  gui_stop
fi
finish
