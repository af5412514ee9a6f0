#!/usr/bin/env bash
# Cost: 25 seconds, roughly, on the slower of the release and checked builds.
# "Open folder" with a launcher that starts but fails (an xdg-open first on
# PATH that exits with an error): the main window's result page after an
# extraction and the pack view after a pack each say "Could not open the
# folder: no file manager answered." in red, as they do when no launcher
# starts at all; a started process alone is no folder opened. Light and
# dark, and the pack view in Arabic and Chinese. Screenshots in
# build/artefacts/gui_open_folder/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip unzip
source "$(dirname "$0")/../xwindow.bash"

mkdir -p "$work/bin" src/sub
echo "one" >src/one.txt && echo "two" >src/sub/two.txt
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\nexit 3\n' "$work/launched" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

# Clicks the highlighted button of the bottom row; false when there is none.
click_highlighted() {
  gui_shot "$1"
  read -r x0 y0 x1 y1 <<<"$(gui_bbox "$1" 0 $((gui_height - 60)) "$gui_width" "$gui_height" accent)"
  [ -n "${y1:-}" ] || return 1
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
  # The pointer off the buttons: a hover is not the page.
  xdotool mousemove --window "$gui_window" --sync 500 40
}
# told NAME: the launcher was asked, and the window says in red that nothing opened.
told() {
  local shot="$1"
  wait_for 20 eval '[ -s "$work/launched" ]' || { fail "$shot: the launcher was never asked"; return; }
  wait_for 10 eval 'gui_shot "$shot" && [ "$(gui_count "$shot" 0 0 "$gui_width" "$gui_height" red)" -gt 40 ]' ||
    fail "$shot: a failing launcher shows nothing: $(tail -n 3 "$gui_err")"
}

# The main window: Extract, then "Open folder" of its result page.
(cd src && zip -qr "$work/photos.zip" .) || fail "could not make photos.zip"
for appearance in light dark; do
  rm -rf "$work/photos" "$work/launched"
  gui_start "{\"appearance\": \"$appearance\", \"keep_archive\": true}" "$work/photos.zip" || continue
  wait_for 20 click_highlighted "page-$appearance" || fail "$appearance: no Extract"
  wait_for 90 eval '[ -f "$work/photos/sub/two.txt" ]' || fail "$appearance: Extract did not extract"
  # The run's flush may take long on a busy disk.
  wait_for 90 click_highlighted "result-$appearance" || fail "$appearance: no Open folder"
  told "main-$appearance"
  gui_stop
done

# The pack view: Pack (Return presses it), then "Open folder", the button at
# the reading end where Pack stood (a page too sparse to pass for drawn:
# launched, then its buttons' ink waited for).
# The bottom row's pixels, as one digest.
bottom_row() { gui_shot "$1" && tail -c $((60 * gui_width * 3)) "$work/$1.rgb" | md5sum; }
bottom_ink() { gui_shot "$1" && gui_count "$1" 0 $((gui_height - 60)) "$gui_width" "$gui_height" ink; }
while read -r appearance language; do
  rm -f "$work/src.zip" "$work/launched"
  shot="pack-$appearance-$language"
  gui_launch "{\"appearance\": \"$appearance\", \"language\": \"$language\"}" --pack "$work/src" || continue
  wait_for 30 eval '[ "$(bottom_ink "$shot-view")" -gt 40 ]' || fail "$shot: no buttons"
  before="$(bottom_row "$shot-view")"
  gui_key Return
  wait_for 90 eval 'unzip -tq "$work/src.zip" >/dev/null 2>&1' || fail "$shot: Pack wrote no archive"
  # "Open folder" where Pack stood: the buttons changed, then settled (two shots alike).
  last=""
  settled() {
    local now
    now="$(bottom_row "$shot-packed")"
    [ "$now" != "$before" ] && [ "$now" = "$last" ] && return 0
    last="$now"
    return 1
  }
  wait_for 30 settled || fail "$shot: no Open folder"
  read -r x0 y0 x1 y1 <<<"$(gui_bbox "$shot-packed" 0 $((gui_height - 60)) "$gui_width" "$gui_height" ink)"
  if [ "$language" = ar ]; then gui_click $((${x0:-0} + 30)) $(((${y0:-0} + ${y1:-0}) / 2)); else gui_click $((${x1:-0} - 30)) $(((${y0:-0} + ${y1:-0}) / 2)); fi
  xdotool mousemove --window "$gui_window" --sync 500 40
  told "$shot"
  gui_stop
done <<'CASES'
light en
dark  ar
light zh_CN
CASES
finish
