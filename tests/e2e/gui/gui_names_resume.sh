#!/usr/bin/env bash
# An archive whose name is not ASCII, in a folder whose name is not ASCII
# either (写真/Фото 2024.zip), in the real program: Extract, Pause while the
# run is held in a write (strace), Quit; opened again, its page offers
# Resume, not the refusal of a run Kestrune has no record of; Resume
# extracts the rest, the archive goes, and the tree is the source's.
# Screenshots go to build/artefacts/gui_names_resume/.
# Cost: 20 seconds
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools strace zip

folder="$work/写真"
mkdir -p src/docs/заметки "$folder"
head -c 3000000 /dev/urandom >src/big.bin && echo один >src/docs/один.txt && echo 二 >src/docs/заметки/二.txt
(cd src && zip -q -0 -r "$folder/Фото 2024.zip" big.bin docs) || fail "could not make the archive"
source_tree="$(tree_manifest src)"
archive="$folder/Фото 2024.zip"
out="$folder/Фото 2024"

# button_line NAME KIND: the bottom row's box of pixels of KIND, or "none".
button_line() { gui_bbox "$1" 660 $((gui_height - 80)) "$gui_width" "$gui_height" "$2"; }
click_box() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$1"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
}

if gui_start '{"appearance": "light", "keep_free": 0}' "$archive"; then
  wait_for 20 eval 'gui_shot page && [ "$(button_line page accent)" != none ]' || fail "no Extract button"
  # Held in the large file's second write (a minute at most), then Pause, the only button of the run.
  gui_trace -P "$out/big.bin.kestrune-part" -e trace=write -e inject=write:delay_enter=60000000:when=2 ||
    fail "strace did not attach: $(cat "$work/strace.err")"
  click_box "$(button_line page accent)"
  wait_for 30 eval '[ -e "$out/big.bin.kestrune-part" ]' || fail "the run was not held: $(ls "$folder" 2>&1)"
  wait_for 10 eval 'gui_shot held && [ "$(button_line held ink)" != none ]' || fail "no Pause button"
  click_box "$(button_line held ink)"
  sleep 1
  kill "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
  wait_for 30 eval 'gui_shot paused && [ "$(button_line paused accent)" != none ]' ||
    fail "not paused: $(tail -n 3 "$gui_err")"
  gui_key ctrl+q
  gui_end
  [ "$gui_status" = 0 ] || fail "the first window ended with $gui_status: $(cat "$gui_err")"
fi
[ -e "$archive.kestrune" ] || fail "no journal after the pause: $(ls -a "$folder")"

# Reopened: the page offers Resume (the highlighted button), and Resume ends the extraction.
if gui_start '{"appearance": "light", "keep_free": 0}' "$archive"; then
  wait_for 20 eval 'gui_shot reopened && [ "$(button_line reopened accent)" != none ]' ||
    fail "reopened: no Resume button: $(tail -n 3 "$gui_err")"
  click_box "$(button_line reopened accent)"
  # Until the archive is gone, or a red refusal stands over the buttons (a run shows none).
  refused() { gui_shot refused && [ "$(gui_count refused 0 470 "$gui_width" "$gui_height" red)" -gt 50 ]; }
  wait_for 60 eval '{ [ ! -e "$archive" ] && [ ! -e "$archive.kestrune" ]; } || refused'
  [ ! -e "$archive" ] && [ ! -e "$archive.kestrune" ] ||
    fail "reopened: the extraction did not resume (see refused.png): $(ls -a "$folder" | tr '\n' ' ')"
  gui_shot resumed
  gui_key ctrl+q
  gui_end
fi
[ "$(tree_manifest "$out")" = "$source_tree" ] || fail "the tree extracted is not the source's: $(cd "$out" 2>&1 && find . | sort | tr '\n' ' ')"
finish
