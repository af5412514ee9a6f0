#!/usr/bin/env bash
# The main window's password prompt as a person meets it across archives:
# a password belongs to the archive it opened (a cancelled prompt of another
# archive neither carries it on nor opens an archive of the same password
# without asking; a cancelled one is offered again), and an archive opened while a prompt waits closes that
# prompt first instead of building its page under it; a launcher that fails
# on an entry's copy is told. Screenshots in build/artefacts/gui_prompts/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip 7zz
source "$(dirname "$0")/../xwindow.bash"
need_python Xlib python3-xlib

mkdir -p "$work/src" "$work/pick"
echo "first file" >"$work/src/one.txt"
echo "second file" >"$work/src/two.txt"
(cd "$work/src" && 7zz a -bd -tzip -mem=AES256 -psecret "$work/aes.zip" one.txt two.txt >/dev/null &&
  7zz a -bd -psecret -mhe=on "$work/same.7z" one.txt >/dev/null &&
  7zz a -bd -pother -mhe=on "$work/other.7z" one.txt >/dev/null &&
  7zz a -bd -tzip -mem=AES256 -psecret "$work/pick/enc.zip" one.txt >/dev/null &&
  zip -q "$work/pick/a.zip" one.txt two.txt) || fail "could not make the archives"

# dimmed: the prompt's backdrop covers the page's top left corner.
dimmed() { gui_shot "$1" && [ "$(gui_pixel "$1" 4 40)" != "$2" ]; }
# prompt_shown NAME GROUND: dimmed, and its fade-in over (two shots alike).
prompt_shown() {
  local before="" now deadline=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if dimmed "$1" "$2"; then
      now="$(gui_pixel "$1" 4 40)"
      [ "$now" = "$before" ] && return 0
      before="$now"
    fi
    sleep 0.05
  done
  return 1
}
undimmed() {
  local shot="$1" ground="$2"
  wait_for 20 eval '! dimmed "$shot" "$ground"'
}
title_is() { [ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "$1" ]; }
# "Incorrect password." is the only red on the prompt.
incorrect_shown() { [ "$(gui_bbox "$1" 0 0 "$gui_width" "$gui_height" red)" != none ]; }

# A password typed for one archive is never tried on another: each new open
# of same.7z (the same password as aes.zip) and of other.7z asks afresh,
# with no "Incorrect password." before anything is typed.
while read -r appearance language ground press; do
  look="$appearance-$language"
  gui_start "{\"appearance\": \"$appearance\", \"language\": \"$language\"}" "$work/aes.zip" || continue
  prompt_shown "aes-$look" "$ground" || fail "$look: no password prompt for aes.zip"
  # Cancelled, the notice offers the password again first, with the keys:
  # Return (Space in Arabic) asks again, no Tab needed.
  gui_key Escape
  undimmed "aes-cancelled-$look" "$ground" || fail "$look: Escape left aes.zip's prompt open"
  wait_for 10 eval 'gui_shot "aes-offered-$look" && [ "$(gui_bbox "aes-offered-$look" 0 0 "$gui_width" "$gui_height" accent)" != none ]' ||
    fail "$look: the cancelled prompt's notice highlights no button"
  gui_key "$press"
  prompt_shown "aes-again-$look" "$ground" || fail "$look: after a cancelled prompt, $press did not ask for the password again"
  gui_type secret
  gui_key Return
  wait_for 20 title_is "aes.zip - Kestrune" || fail "$look: aes.zip did not open: $(xdotool getwindowname "$gui_window")"
  for archive in same.7z other.7z; do
    for drop in first second; do
      gui_drop 490 330 "file://$work/$archive" >/dev/null
      if ! prompt_shown "$archive-$drop-$look" "$ground"; then
        fail "$look: the $drop drop of $archive asked nothing (the window: $(xdotool getwindowname "$gui_window"))"
        continue
      fi
      ! incorrect_shown "$archive-$drop-$look" || fail "$look: the $drop prompt of $archive says 'Incorrect password.' before anything was typed"
      gui_key Escape
      undimmed "after-$archive-$drop-$look" "$ground" || fail "$look: Escape left the prompt of $archive open"
    done
  done
  # The archive opened with it is still opened with it.
  gui_drop 490 330 "file://$work/aes.zip" >/dev/null
  wait_for 20 title_is "aes.zip - Kestrune" || fail "$look: aes.zip again: $(xdotool getwindowname "$gui_window")"
  wait_for 10 eval 'gui_shot "aes-again-$look" && ! dimmed "aes-again-$look" "$ground"' ||
    fail "$look: aes.zip, opened with its password in this window, asked again"
  gui_key ctrl+q
  gui_end
done <<'CASES'
light en    250,250,250 Return
dark  ar    28,28,28    space
light zh_CN 250,250,250 Return
CASES

# Another archive opened while enc.zip's prompt waits: the prompt goes, and
# the new page has the keys (Down, Down, Space mark a row; Escape clears
# the marks, it has no prompt to cancel).
cd "$work/pick" && gui_start '{"appearance": "light"}' "$work/pick/enc.zip"
started=$?
cd "$work"
if [ "$started" = 0 ]; then
  prompt_shown enc-prompt 250,250,250 || fail "no password prompt for enc.zip"
  gui_open_first dialog || fail "the file dialog did not list a.zip"
  wait_for 20 title_is "a.zip - Kestrune" || fail "a.zip did not open: $(xdotool getwindowname "$gui_window")"
  undimmed opened-under 250,250,250 || fail "enc.zip's prompt stayed open over a.zip's page"
  gui_shot a-page
  gui_key Down Down space
  wait_for 10 eval 'gui_shot a-marked && ! cmp -s "$work/a-page.rgb" "$work/a-marked.rgb"' ||
    fail "Down, Down, Space did not reach a.zip's page"
  gui_key ctrl+q
  gui_end
  [ "$gui_status" = 0 ] || fail "ended with $gui_status: $(tail -n 3 "$gui_err")"
fi

# A launcher that exists but fails: the entry's copy is not opened, and the
# window says so, as it does when there is no launcher at all.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\nexit 3\n' "$work/launched" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
if PATH="$work/bin:$PATH" gui_start '{"appearance": "light"}' "$work/pick/a.zip"; then
  wait_for 20 title_is "a.zip - Kestrune"
  gui_shot launch-page
  # The first row's name, in the entries list under the filter.
  read -r _ y0 _ y1 <<<"$(gui_bbox launch-page 20 150 300 200 dark)"
  row=$(((${y0:-170} + ${y1:-170}) / 2))
  xdotool mousemove --window "$gui_window" --sync 60 "$row" click --repeat 2 --delay 80 1
  wait_for 20 eval '[ -s "$work/launched" ]' || fail "the launcher was never asked"
  wait_for 10 eval 'gui_shot launch-failed && [ "$(gui_bbox launch-failed 0 0 "$gui_width" "$gui_height" red)" != none ]' ||
    fail "a failing launcher shows nothing"
  gui_stop
fi
finish
