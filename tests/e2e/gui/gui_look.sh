#!/usr/bin/env bash
# Cost: 70 seconds, roughly, on the slower of the release and checked builds.
# The start page as the settings make it, through the whole window under its
# own X server: the appearance's colours (system is light when no desktop
# portal answers) and the language's reading side (Arabic mirrors the gear,
# the two buttons, the menu bar, its menus and the check box; English is the mirror
# image; Hindi's small texts stand taller; a style named in the environment
# changes nothing; at 640 x 440 the disk panel scrolls, its bar on the
# reading side's end; check boxes stand out at 3:1), and an idle window (archive
# page, result page, pack view, and each prompt that waits for an answer,
# also that of a batch's second archive, and the missing part's dialog) that
# draws no frame. The screenshots are kept
# under build/artefacts/gui_look/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip 7zz

# box_contrast NAME X0 Y0 X1 Y1 [ticked]: the check box at the band's left
# end (its text right of it) stands out at 3:1 or more, its edge against
# the page beside it and its tick against the box's inside (the toolkit's
# dark edge once stood at 1.1:1 on the dark page).
box_contrast() {
  local name="$1" x0 y0 y1 ratio
  read -r x0 _ _ _ <<<"$(gui_bbox "$name" "$2" "$3" "$4" "$5" drawn)"
  read -r _ y0 _ y1 <<<"$(gui_bbox "$name" "${x0:-0}" "$3" $((${x0:-0} + 2)) "$5" drawn)"
  [ -n "${y1:-}" ] || { fail "$name: no check box in $2 $3 $4 $5"; return; }
  ratio="$(gui_contrast "$name" $((x0 - 3)) $(((y0 + y1) / 2)) "$x0" "$y0" $((x0 + 2)) $((y1 + 1)))"
  awk -v r="$ratio" 'BEGIN { exit !(r >= 3) }' || fail "$name: the check box's edge at $ratio:1 against the page"
  [ -n "${6:-}" ] || return
  ratio="$(gui_contrast "$name" $((x0 + 2)) $((y1 - 2)) $((x0 + 2)) $((y0 + 2)) $((x0 + 12)) $((y1 - 1)))"
  awk -v r="$ratio" 'BEGIN { exit !(r >= 3) }' || fail "$name: the check box's tick at $ratio:1 against its inside"
}

# appearance  background  the title's colour
while read -r appearance background title; do
  gui_start "{\"appearance\": \"$appearance\"}" || continue
  gui_shot "$appearance"
  # "Add to the file manager's menu", unticked.
  box_contrast "$appearance" 0 610 980 645
  got="$(gui_pixel "$appearance" 6 330)"
  [ "$got" = "$background" ] || fail "$appearance: background $got, not $background"
  # The title's line, "Drop an archive here", is the only text in this band.
  got="$(gui_ink "$appearance" 300 296 680 322)"
  [ "$got" = "$title" ] || fail "$appearance: title $got, not $title"
  gui_stop
done <<'CASES'
dark   28,28,28    255,255,255
light  250,250,250 25,25,25
system 250,250,250 25,25,25
CASES

# The program draws with its own controls' style whatever the environment
# names: one not installed starts the window as usual, installed ones draw
# the same pixels as the dark start page above (Universal once made "Pack a
# folder…" unreadable, Material a white menu bar).
for style in org.kde.desktop Universal Material; do
  QT_QUICK_CONTROLS_STYLE="$style" gui_start '{"appearance": "dark"}' || continue
  gui_shot "style-$style"
  cmp -s "$work/style-$style.rgb" "$work/dark.rgb" || fail "$style: the start page is drawn otherwise than without it"
  gui_stop
done

centre() { awk '{ print ($1 + $3) / 2 }' <<<"$1"; }
for language in ar en; do
  gui_start "{\"appearance\": \"light\", \"language\": \"$language\"}" || continue
  gui_shot "$language"
  # The gear: 32 wide at 12 from the reading side's edge.
  read -r x0 _ x1 _ <<<"$(gui_bbox "$language" 0 40 980 76 ink)"
  if [ "$language" = ar ]; then
    [ "${x0:-0}" -ge 12 ] && [ "${x1:-999}" -le 44 ] || fail "ar: the gear at $x0..$x1, not within 12..44"
  else
    [ "${x0:-0}" -ge 936 ] && [ "${x1:-0}" -le 968 ] || fail "en: the gear at $x0..$x1, not within 936..968"
  fi
  # "Open archive…" is the highlighted button: right of "Pack a folder…" in Arabic.
  open="$(centre "$(gui_bbox "$language" 0 360 980 405 accent)")"
  # The menu titles start at the reading side's edge: "File" first there.
  read -r m0 _ m1 _ <<<"$(gui_bbox "$language" 0 0 980 24 dark)"
  # The box's white inside and the label's dark text.
  box="$(centre "$(gui_bbox "$language" 0 610 980 645 white)")"
  label="$(centre "$(gui_bbox "$language" 0 610 980 645 dark)")"
  if [ "$language" = ar ]; then
    awk -v o="$open" 'BEGIN { exit !(o > 490) }' || fail "ar: Open archive… at $open, left of the middle"
    [ "${m1:-0}" -ge 960 ] && [ "${m0:-0}" -ge 490 ] || fail "ar: menu titles at $m0..$m1"
    awk -v b="$box" -v l="$label" 'BEGIN { exit !(b > l) }' || fail "ar: the box at $box, left of its text at $label"
  else
    awk -v o="$open" 'BEGIN { exit !(o < 490) }' || fail "en: Open archive… at $open, right of the middle"
    [ "${m0:-999}" -le 20 ] && [ "${m1:-999}" -le 490 ] || fail "en: menu titles at $m0..$m1"
    awk -v b="$box" -v l="$label" 'BEGIN { exit !(b < l) }' || fail "en: the box at $box, right of its text at $label"
  fi
  # The File menu opened: its entries start at the reading side too.
  if [ "$language" = ar ]; then gui_click "$m1" 12; else gui_click "$m0" 12; fi
  # Beside the gear, which is on the other side.
  if [ "$language" = ar ]; then band=(100 30 980 130); else band=(0 30 880 130); fi
  for tries in $(seq 100); do
    gui_shot "$language-menu"
    [ "$(gui_count "$language-menu" "${band[@]}" dark)" -ge 20 ] && break
    sleep 0.05
  done
  read -r e0 _ e1 _ <<<"$(gui_bbox "$language-menu" "${band[@]}" dark)"
  if [ "$language" = ar ]; then
    [ "${e1:-0}" -ge 960 ] && [ "${e0:-0}" -ge 780 ] || fail "ar: menu entries at $e0..$e1"
  else
    [ "${e0:-999}" -le 20 ] && [ "${e1:-999}" -le 200 ] || fail "en: menu entries at $e0..$e1"
  fi
  gui_stop
done

# Hindi is drawn in a Devanagari font (without one it would be boxes) and its
# small texts, a pixel larger, stand taller: the formats line, two lines in
# both languages. The bonus alone is measured in-process (tst_main_start_page).
[ -n "$(fc-list :lang=hi)" ] || fail "no Devanagari font (scripts/setup installs fonts-lohit-deva)"
# Chinese likewise: without a CJK font every character is a box.
[ -n "$(fc-list :lang=zh-cn)" ] || fail "no Chinese font (scripts/setup installs fonts-wqy-microhei)"
declare -A formats_height
for language in en hi; do
  gui_start "{\"appearance\": \"light\", \"language\": \"$language\"}" || continue
  gui_shot "$language-formats"
  read -r _ y0 _ y1 <<<"$(gui_bbox "$language-formats" 200 405 780 470 ink)"
  formats_height[$language]=$((${y1:-0} - ${y0:-0}))
  gui_stop
done
# The size the window asks of the window manager: never below the start page's needs.
gui_start '{"appearance": "light"}' && {
  hints="$(xprop -id "$gui_window" WM_NORMAL_HINTS)"
  grep -q 'program specified minimum size: 640 by 440' <<<"$hints" || fail "the window's minimum: $hints"
  gui_stop
}
[ "${formats_height[hi]:-0}" -gt "${formats_height[en]:-0}" ] ||
  fail "hi: the formats line is ${formats_height[hi]:-?} px high, not taller than en's ${formats_height[en]:-?}"

# An idle window draws nothing: once the page has settled, no frame for a
# while (each frame is a line of Qt's render timing) and under 2 % of a
# core. A spinner hidden inside a shown page once kept the window drawing.
mkdir -p tree/sub && echo hello >tree/a.txt && head -c 100000 /dev/urandom >tree/sub/b.bin
(cd tree && zip -qr ../photos.zip .)
frames() { grep -c "Frame rendered" "$gui_err"; }
# idle NAME SECONDS [FRAMES]: settles (no frame for a second, ten at most),
# then measures; FRAMES allows a text cursor's blink (two a second).
idle() {
  local count last=-1 tries
  for tries in $(seq 10); do
    count="$(frames)"
    [ "$count" = "$last" ] && break
    last="$count"
    sleep 1
  done
  local before ticks0 ticks1
  before="$(frames)"
  ticks0="$(awk '{ print $14 + $15 }' "/proc/$gui_pid/stat")"
  sleep "$2"
  ticks1="$(awk '{ print $14 + $15 }' "/proc/$gui_pid/stat")"
  local drawn=$(($(frames) - before)) used=$(((ticks1 - ticks0) * 100 / ($2 * $(getconf CLK_TCK))))
  [ "$drawn" -le "${3:-0}" ] || fail "$1: $drawn frames drawn in $2 s of an idle window"
  [ "$used" -lt 2 ] || fail "$1: $used % of a core used by an idle window"
  gui_shot "idle-$1"
}
# At the window's smallest the disk column is shorter than its panel: a
# scroll bar shows it, on the right, or on the left in Arabic (where the
# column is on the left), and scrolling reaches the meter bar below the amounts.
# language, the bar's strip and the panel's amounts (x0 x1 each)
for case in "en 630 640 390 625" "ar 0 10 15 250"; do
  read -r language b0 b1 a0 a1 <<<"$case"
  gui_start "{\"appearance\": \"light\", \"language\": \"$language\"}" "$work/photos.zip" || continue
  xdotool windowsize --sync "$gui_window" 640 440
  gui_size
  for tries in $(seq 100); do
    gui_shot "smallest-$language"
    [ "$(gui_count "smallest-$language" "$b0" 94 "$b1" 218 ink)" -gt 20 ] && break
    sleep 0.05
  done
  [ "$(gui_count "smallest-$language" "$b0" 94 "$b1" 218 ink)" -gt 20 ] ||
    fail "$language 640x440: no scroll bar beside the disk panel at $b0..$b1"
  xdotool mousemove --window "$gui_window" --sync $(((a0 + a1) / 2)) 170 click 5 click 5 click 5
  for tries in $(seq 100); do
    gui_shot "smallest-$language-scrolled"
    [ "$(gui_bbox "smallest-$language-scrolled" "$a0" 94 "$a1" 218 accent)" != none ] && break
    sleep 0.05
  done
  [ "$(gui_bbox "smallest-$language-scrolled" "$a0" 94 "$a1" 218 accent)" != none ] ||
    fail "$language 640x440: the disk panel's meter bar cannot be scrolled to"
  gui_stop
done
# The archive page's "Remove the archive during extraction", ticked, and
# "Verify archive before extracting" under it, in both appearances.
for appearance in light dark; do
  gui_start "{\"appearance\": \"$appearance\"}" "$work/photos.zip" || continue
  wait_for 20 eval 'gui_shot "page-$appearance" && [ "$(gui_bbox "page-$appearance" 130 530 420 556 ink)" != none ]'
  box_contrast "page-$appearance" 130 530 420 556 ticked
  box_contrast "page-$appearance" 130 582 420 608
  gui_stop
done
export QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true"
gui_start '{"appearance": "light"}' "$work/photos.zip" && {
  idle archive-page 5
  # Extract (the highlighted button at the panel's end), then its result page.
  read -r x0 y0 x1 y1 <<<"$(gui_bbox idle-archive-page 600 560 980 660 accent)"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
  # The pointer off the buttons: a hover is a frame of its own.
  xdotool mousemove --window "$gui_window" --sync 500 40
  for tries in $(seq 100); do [ -d "$work/photos" ] && [ ! -e "$work/photos.zip" ] && break; sleep 0.1; done
  [ -f "$work/photos/sub/b.bin" ] || fail "Extract did not extract: $(tail -n 3 "$gui_err")"
  idle result-page 3
  gui_stop
}
gui_start '{"appearance": "light"}' --pack "$work/tree" && {
  idle pack-view 3
  gui_stop
}
# A prompt that waits for the person draws nothing either: nothing turns
# behind it (the run's busy line says that it waits for an answer). The
# password prompt of an open, the replace prompt of the main window's
# Extract and of a task window's "Extract here" into the archive's files.
(cd tree && zip -q -P secret ../locked.zip a.txt && zip -q ../pair.zip a.txt)
# "Extract here" of one file may put it beside the archive: old files in both places.
mkdir -p pair && echo "old a" >pair/a.txt && echo "old a" >a.txt
behind_prompt() {
  local shot="$1"
  wait_for 20 eval 'gui_shot "$shot" && [ "$(gui_pixel "$shot" 4 40)" != 250,250,250 ]' ||
    fail "$shot: no prompt: $(tail -n 3 "$gui_err")"
  idle "$shot" 5 "${2:-0}"
}
gui_start '{"appearance": "light"}' "$work/locked.zip" && {
  # The field's cursor blinks; nothing else is drawn.
  behind_prompt password-prompt 11
  gui_stop
}
gui_start '{"appearance": "light", "keep_archive": true}' "$work/pair.zip" && {
  wait_for 20 eval 'gui_shot pair-page && [ "$(gui_bbox pair-page 600 560 980 660 accent)" != none ]'
  read -r x0 y0 x1 y1 <<<"$(gui_bbox pair-page 600 560 980 660 accent)"
  gui_click $(((${x0:-0} + ${x1:-0}) / 2)) $(((${y0:-0} + ${y1:-0}) / 2))
  xdotool mousemove --window "$gui_window" --sync 500 40
  behind_prompt replace-prompt
  gui_stop
}
gui_title='.'
gui_start '{"appearance": "light", "keep_archive": true}' --extract-here "$work/pair.zip" && {
  behind_prompt task-replace-prompt
  gui_stop
}
# The second archive of a batch asks at once, soon after its busy line was
# built: the spinner's stop once kept a hidden turn asking for frames, 130 %
# of a core. Both archives hold data/a.txt, which the first extracts.
mkdir -p batch/data && echo "new a" >batch/data/a.txt
(cd batch && zip -qr ../first.zip data && 7zz a -bd -bso0 ../second.7z data && zip -qr -P secret ../third.zip data) ||
  fail "could not make the batch's archives"
for second in second.7z third.zip; do
  rm -rf data
  gui_start '{"appearance": "light", "keep_archive": true}' --extract-here "$work/first.zip" "$work/$second" && {
    # The first archive's flush may take long on a busy disk.
    wait_for 90 eval '[ "$(xdotool getwindowname "$gui_window")" = "Extracting $second" ]' ||
      fail "$second: the batch never reached it: $(tail -n 3 "$gui_err")"
    # The password field's cursor blinks; the replace prompt has none.
    if [ "$second" = third.zip ]; then behind_prompt batch-password-prompt 11; else behind_prompt batch-replace-prompt; fi
    gui_stop
  }
done
# The dialog that asks for a missing part of a split 7z (part 3 moved away)
# over the page that is opening it: nothing turns under it (its spinner
# once took a whole core). The dialog's Open button stands at 597..677.
mkdir split && head -c 300000 /dev/urandom >split/big.bin &&
  (cd split && 7zz a -bd -bso0 -v70k s.7z big.bin && rm big.bin && mkdir away && mv s.7z.003 away/) ||
  fail "could not make the split 7z"
gui_start '{"appearance": "light"}' "$work/split/s.7z.001" && {
  wait_for 30 eval 'gui_shot part-dialog && [ "$(gui_count part-dialog 597 495 677 519 ink)" -gt 20 ]' ||
    fail "no dialog for the missing part: $(tail -n 3 "$gui_err")"
  xdotool mousemove --window "$gui_window" --sync 500 40
  idle part-dialog 5
  gui_stop
}
unset QT_LOGGING_RULES
finish
