#!/usr/bin/env bash
# Cost: 45 seconds, roughly, on the slower of the release and checked builds.
# The main window's journeys with its questions, in the real program:
# encrypted archives (ZipCrypto and AES ZIP, a 7z with encrypted names) opened
# by argument and by "Open archive…", a wrong then the right password, then
# Extract gives the files unzip and 7zz give; Extract with "Ask" into a folder
# holding the archive's files, each answer of the replace prompt (with "Do the
# same") gives the tree it names; a filter that matches nothing says so;
# "After extracting: Open the folder" reaches the launcher, and "Remove the
# archive" turned off in the settings keeps the archive. The prompts are shot in
# light, dark, Arabic and Chinese (build/artefacts/gui_main_questions/).
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip unzip 7zz

mkdir -p "$work/src/docs" "$work/ref"
echo "first file" >"$work/src/one.txt"
head -c 3000 /dev/urandom >"$work/src/docs/noise.bin"
(cd "$work/src" && zip -qr -P right "$work/crypto.zip" one.txt docs &&
  7zz a -bd -tzip -mem=AES256 -pright "$work/aes.zip" one.txt docs >/dev/null &&
  7zz a -bd -pright -mhe=on "$work/sealed.7z" one.txt docs >/dev/null) || fail "could not make the archives"
mkdir -p "$work/pick" && cp "$work/sealed.7z" "$work/pick/picked.7z"
# unzip reads no AES: 7zz is the peer there.
unzip -q -P right "$work/crypto.zip" -d "$work/ref/crypto" &&
  7zz x -bd -pright -o"$work/ref/aes" "$work/aes.zip" >/dev/null &&
  7zz x -bd -pright -o"$work/ref/sealed" "$work/sealed.7z" >/dev/null || fail "the peers could not extract"
cp -r "$work/ref/sealed" "$work/ref/picked"

# A launcher that only records what it is asked to open.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$work/launched" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

# dimmed: the prompt's backdrop covers the page's top left corner.
dimmed() { gui_shot "$1" && [ "$(gui_pixel "$1" 4 40)" != "$2" ]; }
# prompt_shown NAME GROUND: dimmed, and its fade-in over (two shots alike), so keys reach the card.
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
title_is() { [ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "$1" ]; }
# Clicks the highlighted button of the bottom row (Extract; mirrored in Arabic).
click_extract() {
  gui_shot "$1"
  read -r x0 y0 x1 y1 <<<"$(gui_bbox "$1" 0 $((gui_height - 60)) "$gui_width" "$gui_height" accent)"
  [ -n "${y1:-}" ] || { fail "$1: no highlighted button"; return 1; }
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
}
# extracted_like ARCHIVE FOLDER REFERENCE: the run's journal and the archive gone (the archive may go last), and FOLDER as the peer made REFERENCE.
extracted_like() { [ ! -e "$work/$1.kestrune" ] && [ ! -e "$work/$1" ] && diff -r "$work/ref/$3" "$work/$2" >/dev/null 2>&1; }
# The page's ground colour of each look, where no prompt covers it.
ground() { case "$1" in *dark*) echo 28,28,28 ;; *) echo 250,250,250 ;; esac }

# archive  road  appearance  language
while read -r archive road appearance language; do
  name="${archive%.*}" look="$appearance-$language" dir=""
  settings="{\"appearance\": \"$appearance\", \"language\": \"$language\"}"
  if [ "$road" = argument ]; then
    gui_start "$settings" "$work/$archive" || continue
  else
    # The dialog starts in the program's folder, where the archive is the only file.
    cd "$work/pick" && gui_start "$settings"
    started=$?
    cd "$work"
    [ "$started" = 0 ] || continue
    gui_key ctrl+o
    wait_for 10 eval 'gui_shot dialog && [ "$(gui_count dialog 240 230 700 256 ink)" -gt 20 ]' ||
      fail "$archive: the file dialog did not list it"
    gui_click 400 243
    gui_click 636 507
    dir=pick/
  fi
  prompt_shown "password-$look" "$(ground "$look")" || { fail "$archive: no password prompt: $(tail -n 3 "$gui_err")"; gui_stop; continue; }
  gui_type wrong
  gui_key Return
  # "Incorrect password." in red under the field.
  wait_for 20 eval 'gui_shot "incorrect-$look" && [ "$(gui_bbox "incorrect-$look" 0 0 "$gui_width" "$gui_height" red)" != none ]' ||
    fail "$archive ($look): no 'Incorrect password.'"
  gui_type right
  gui_key Return
  wait_for 20 title_is "$archive - Kestrune" || fail "$archive: the archive page did not open: $(xdotool getwindowname "$gui_window")"
  # The page's plan comes a moment later; Extract waits for it.
  wait_for 20 eval 'gui_shot "page-$look" && [ "$(gui_bbox "page-$look" 0 $((gui_height - 60)) "$gui_width" "$gui_height" accent)" != none ]'
  click_extract "page-$look"
  wait_for 30 extracted_like "$dir$archive" "$dir$name" "$name" ||
    fail "$archive: not extracted as the peers do: $(diff -r "$work/ref/$name" "$work/$dir$name" 2>&1 | head -n 3)"
  [ ! -e "$work/$dir$archive" ] || fail "$archive: still there after its extraction"
  gui_key ctrl+q
  gui_end
  [ "$gui_status" = 0 ] || fail "$archive: ended with $gui_status: $(cat "$gui_err")"
done <<'CASES'
crypto.zip argument light en
aes.zip    argument dark  en
sealed.7z  argument light ar
picked.7z  dialog   light zh_CN
CASES

# pair.zip holds a.txt and b.txt; pair/ holds both with other text. The
# archive is kept by the setting; Tab from the card reaches "Do the same",
# then Cancel, Keep both, Skip, Replace.
make_pair() {
  rm -rf "$work/pair" "$work"/pair.zip* && mkdir -p "$work/pair"
  echo "new a" >"$work/pair/a.txt" && echo "new b" >"$work/pair/b.txt"
  (cd "$work/pair" && zip -q "$work/pair.zip" a.txt b.txt)
  echo "old a" >"$work/pair/a.txt" && echo "old b" >"$work/pair/b.txt"
}
tree_of() { (cd "$work/pair" 2>/dev/null && for f in *; do [ -f "$f" ] && printf '%s=%s;' "$f" "$(cat "$f" 2>/dev/null)"; done); }
# answer  keys  appearance  language  tree
while IFS='|' read -r answer keys appearance language tree; do
  make_pair
  look="$appearance-$language"
  gui_start "{\"appearance\": \"$appearance\", \"language\": \"$language\", \"keep_archive\": true}" "$work/pair.zip" || continue
  wait_for 20 eval 'gui_shot "pair-$look" && [ "$(gui_bbox "pair-$look" 0 $((gui_height - 60)) "$gui_width" "$gui_height" accent)" != none ]'
  click_extract "pair-$look"
  prompt_shown "replace-$look" "$(ground "$look")" || { fail "$answer: no replace prompt: $(tail -n 3 "$gui_err")"; gui_stop; continue; }
  # shellcheck disable=SC2086  # the keys are words
  gui_key $keys
  wait_for 20 eval '[ "$(tree_of)" = "$tree" ] && [ ! -e "$work/pair.zip.kestrune" ] && ! dimmed "after-$answer" "$(ground "$look")"' ||
    fail "$answer: the folder holds $(tree_of), not $tree"
  [ -e "$work/pair.zip" ] || fail "$answer: the archive was removed with 'Remove the archive' off in the settings"
  gui_shot "after-$answer"
  gui_key ctrl+q
  gui_end
  [ "$gui_status" = 0 ] || fail "$answer: ended with $gui_status: $(cat "$gui_err")"
done <<'CASES'
replace|Tab space Tab Tab Tab Tab space|light|en|a.txt=new a;b.txt=new b;
skip|Tab space Tab Tab Tab space|dark|en|a.txt=old a;b.txt=old b;
keep-both|Tab space Tab Tab space|light|ar|a (2).txt=new a;a.txt=old a;b (2).txt=new b;b.txt=old b;
cancel|Escape|light|zh_CN|a.txt=old a;b.txt=old b;
CASES

# A filter that matches nothing names the filter: its sentence is not the
# one of an empty archive (an archive with no entries shows that one). Then,
# the filter cleared, "After extracting: Open the folder" hands the new
# folder to the launcher, and "Remove the archive" off in the settings keeps
# the archive.
"$gui_python" -c 'import zipfile, sys; zipfile.ZipFile(sys.argv[1], "w").close()' "$work/empty.zip"
sentence_width() {
  read -r x0 _ x1 _ <<<"$(gui_bbox "$1" 20 160 700 440 dark)"
  echo $((${x1:-0} - ${x0:-0}))
}
empty_width=0
if gui_start '{}' "$work/empty.zip"; then
  wait_for 20 title_is "empty.zip - Kestrune"
  wait_for 10 eval 'gui_shot empty && [ "$(sentence_width empty)" -gt 40 ]'
  empty_width="$(sentence_width empty)"
  gui_stop
fi
make_pair && rm -rf "$work/pair" && rm -f "$work/launched"
if gui_start '{"after_extracting": "open_folder", "keep_archive": true}' "$work/pair.zip"; then
  wait_for 20 title_is "pair.zip - Kestrune"
  gui_click 330 112
  gui_type zzz
  wait_for 10 eval 'gui_shot no-match && [ "$(sentence_width no-match)" -gt 40 ]'
  no_match_width="$(sentence_width no-match)"
  [ "$no_match_width" -gt $((empty_width + 10)) ] ||
    fail "a filter with no match shows a sentence $no_match_width px wide, as an empty archive's ($empty_width px)"
  gui_key Escape
  wait_for 20 eval 'gui_shot open-after && [ "$(gui_bbox open-after 0 $((gui_height - 60)) "$gui_width" "$gui_height" accent)" != none ]'
  click_extract open-after
  # A loaded machine was seen to take over 20 s from the click to the launcher.
  wait_for 40 eval '[ -s "$work/launched" ]' || fail "the folder was not opened after extracting"
  # The folder goes to xdg-open itself, whose status says whether it opened.
  [ "$(cat "$work/launched" 2>/dev/null)" = "$work/pair" ] || fail "the launcher was asked for: $(cat "$work/launched" 2>/dev/null)"
  [ -e "$work/pair/a.txt" ] || fail "open-after: not extracted"
  [ -e "$work/pair.zip" ] || fail "the archive was removed with 'Remove the archive' off in the settings"
  gui_key ctrl+q
  gui_end
  [ "$gui_status" = 0 ] || fail "open-after: ended with $gui_status: $(cat "$gui_err")"
fi
finish
