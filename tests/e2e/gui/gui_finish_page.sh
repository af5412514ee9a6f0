#!/usr/bin/env bash
# An archive whose every entry is extracted, only the finish left (the
# command line killed as it removes the archive): the main window's disk
# panel says "No entries remaining" in the text's colour, not a refusal's
# red, with no amount rows or bar under it, and Finish ends it. The
# screenshot goes to build/artefacts/gui_finish_page/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools strace zip
mkdir -p src/al && head -c 100000 /dev/urandom >src/al/one.bin && echo two >src/al/two.txt
(cd src && zip -qr "$work/al.zip" al) || fail "could not make the archive"
strace -f -qq -o /dev/null -P "$work/al.zip" -e inject=unlink:signal=KILL "$KESTRUNE_BUILD_DIR/kestrune" extract --yes \
  "$work/al.zip" >/dev/null 2>&1
[ -e al.zip.kestrune ] && [ -n "$(find al -name one.bin)" ] || fail "no archive left to finish: $(ls)"

if gui_start '{"appearance": "light"}' "$work/al.zip"; then
  # The panel right of the list: its heading, then the sentence.
  wait_for 20 eval 'gui_shot finish && [ "$(gui_count finish 730 125 "$gui_width" 150 ink)" -gt 50 ]' ||
    fail "the disk panel says nothing"
  [ "$(gui_bbox finish 730 100 "$gui_width" 560 red)" = none ] || fail "the disk panel shows red for an archive left to finish"
  [ "$(gui_ink finish 730 125 "$gui_width" 150)" = "25,25,25" ] || fail "the sentence is in $(gui_ink finish 730 125 "$gui_width" 150)"
  [ "$(gui_count finish 730 155 "$gui_width" 560 ink)" = 0 ] || fail "rows or a bar under the sentence"
  read -r x0 y0 x1 y1 <<<"$(gui_bbox finish 0 $((gui_height - 50)) "$gui_width" "$gui_height" accent)"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
  wait_for 20 eval '[ ! -e al.zip.kestrune ] && [ ! -e al.zip ]' || fail "Finish left $(ls)"
  gui_key ctrl+q
  gui_end
fi
finish
