#!/usr/bin/env bash
# A wrong file under the right part's name, in the real program: a part
# missing beside the others is picked from "другая папка", where a copy of
# another part bears its name; the right one lies in "верная папка".
#   7z   t.7z.001 ... t.7z.005, the third picked: the page opens, Extract
#        stops on the damaged data, saying that nothing was committed, not
#        that progress is saved, and offering no way past damaged entries
#        (the parts are in several folders); the stop names the part picked
#        as maybe not the right one and offers "Choose t.7z.003 again…".
#   zip  t.z01 ... t.zip (zip -s 64k), .z02 picked: the open fails ("has no
#        local header where the index says"); the notice names the part
#        picked, and "Choose t.z02 again…", which has the keys, stands beside
#        "Open another archive…".
# Choosing again opens the part's dialog; the right part picked in "верная
# папка" (its path typed, Control+L) opens the archive (put back as it was
# first after a run), and Extract gives the files 7zz gives, byte for byte.
# Each in light and in dark, and in Chinese (the 7z) or Arabic (the zip); a
# sentence is told from renders (ui-probe) of it and of the same naming
# "верная папка" or of the English one. Then a Retry after the wrong file was
# replaced by the right one in its folder: the journal reopened refuses it,
# and the stop still says that nothing was committed. And a 7z whose wrong
# part stops the run after work is committed: Restore archive, or the right
# part chosen again, ends whole. Screenshots go to
# build/artefacts/gui_wrong_part/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools 7zz zip
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }
tables="${KESTRUNE_SOURCE_DIR:-$(dirname "$0")/../../..}/gui/translations"
away="другая папка"
right="верная папка"
export TZ=UTC

# The two sets, whole, and what 7zz extracts of them.
mkdir m7z mzip && (cd m7z && head -c 120000 /dev/urandom | base64 >a.txt && head -c 120000 /dev/urandom | base64 >b.txt &&
  7zz a -bso0 -bsp0 -mx=1 -v55k t.7z a.txt b.txt && rm a.txt b.txt && [ -e t.7z.005 ] && [ ! -e t.7z.006 ]) &&
  7zz x -bso0 -bsp0 -o"$work/ref7z" m7z/t.7z.001 &&
  (cd mzip && head -c 100000 /dev/urandom | base64 >a.txt && head -c 100000 /dev/urandom | base64 >b.txt &&
    zip -q -s 64k t.zip a.txt b.txt && rm a.txt b.txt && [ -e t.z03 ] && [ ! -e t.z04 ]) &&
  7zz x -bso0 -bsp0 -o"$work/refzip" mzip/t.zip || { fail "could not make the sets"; finish; }

# A set as the person has it: PART missing beside the others, a copy of OTHER
# under its name in "другая папка", PART itself in "верная папка".
lay_out() {
  local kind="$1" part="$2" other="$3"
  rm -rf set && cp -r "m$kind" set && mkdir "set/$away" "set/$right" && cp "set/$other" "set/$away/$part" &&
    mv "set/$part" "set/$right/"
}

# text LANGUAGE KEY VALUE: the table's text of KEY with VALUE in its place, as the window fills it.
text_of() {
  local pattern index
  pattern="$(grep -A1 "^@$2\$" "$tables/$1.txt" | tail -n 1)"
  case "$1" in en) index=0 ;; ar) index=1 ;; zh_CN) index=7 ;; esac
  printf '%s\n' "$pattern" | sed 's/\\/\\\\/g; s/"/\\"/g' >"$work/pattern"
  echo "$index"
}
# render PNG WIDTH ALIGN LANGUAGE KEY [VALUE]: that text wrapped at WIDTH, black on
# white, its lines to the left or centred (ALIGN left or center), as the window has it.
render() {
  local png="$1" width="$2" align="Text.AlignLeft" index pattern
  [ "$3" = center ] && align="Text.AlignHCenter"
  index="$(text_of "$4" "$5")"
  pattern="$(cat "$work/pattern")"
  cat >"$work/render.qml" <<QML
import QtQuick
import Kestrune.Ui
Rectangle {
    width: $((width + 20)); height: 80; color: "white"
    Text { x: 10; y: 6; width: $width; color: "black"; wrapMode: Text.Wrap; horizontalAlignment: $align
           text: TextRules.fill("$pattern", ["${6:-}"], 0, $index) }
}
QML
  QT_QPA_PLATFORM=offscreen "$probe" --file "$work/render.qml" --size "$((width + 20))x80" --png "$png" --tree /dev/null \
    2>/dev/null || fail "ui-probe could not render $5 in $4"
}
# like SHOT X0 Y0 X1 Y1 SAID.png OTHER.png: the region's last lines are like SAID's (over
# 0.8), and nearer it than OTHER's by more than 0.05.
like() {
  local said other
  read -r said other <<<"$(gui_likeness_lines "$1" "$2" "$3" "$4" "$5" "$6" "$7" | tr '\n' ' ')"
  likeness="${said:-none} (the other ${other:-none})"
  awk -v s="${said:-0}" -v o="${other:-1}" 'BEGIN { exit !(s > 0.8 && s > o + 0.05) }'
}

dialog_open() { gui_shot "$1" && [ "$(gui_count "$1" 597 495 677 519 ink)" -gt 20 ]; }
dialog_gone() { gui_shot "$1" && ! dialog_open "$1"; }
row_y() { echo $((237 + 40 * $1)); }
# The dialog's row N, twice: into a folder, or a file taken.
twice() { xdotool mousemove --window "$gui_window" --sync 300 "$(row_y "$1")" click --repeat 2 --delay 80 1; }
# pick_in ROW NAME: into the folder of row ROW, then its one file; NAME the shots.
pick_in() {
  local row="$1" shots="$2" y
  y="$(row_y "$1")"
  wait_for 10 eval 'gui_shot "$shots-in" && [ "$(gui_count "$shots-in" 240 $((y - 10)) 700 $((y + 10)) ink)" -gt 20 ]' || return 1
  twice "$row"
  wait_for 10 eval 'gui_shot "$shots-inside" && ! gui_same "$shots-in" "$shots-inside" 240 230 700 400 ink &&
    [ "$(gui_count "$shots-inside" 240 277 700 470 ink)" -lt 20 ]' || return 1
  twice 0
}
# pick_at FOLDER NAME: the folder's path typed into the dialog (Control+L), then its one file.
pick_at() {
  local folder="$1" shots="$2"
  gui_shot "$shots-bar"
  gui_key ctrl+l
  # The bar of folders becomes a field.
  wait_for 10 eval 'gui_shot "$shots-field" && ! gui_same "$shots-bar" "$shots-field" 212 178 768 202' || return 1
  # xdotool's typing of letters outside the keymap can lose one on a busy
  # machine: the path typed again over the field's text until the folder shows.
  local tries
  for tries in 1 2 3; do
    gui_key ctrl+a
    gui_type "$folder"
    gui_key Return
    wait_for 15 eval 'gui_shot "$shots-inside" && [ "$(gui_count "$shots-inside" 240 227 700 247 ink)" -gt 20 ] &&
      [ "$(gui_count "$shots-inside" 240 277 700 470 ink)" -lt 20 ]' && break
    [ "$tries" = 3 ] && return 1
    gui_key ctrl+l
  done
  twice 0
}
lower() { gui_bbox "$1" 0 $((gui_height - 80)) "$gui_width" "$gui_height" "$2"; }
click_box() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$1"
  [ "$x0" != none ] && gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
}
# The page of an archive ready to extract: its header, no red, the "Extract to" line, the highlighted Extract.
ready() {
  gui_shot "$1" && [ "$(gui_count "$1" 0 35 "$gui_width" 80 ink)" -gt 20 ] &&
    [ "$(gui_bbox "$1" 0 440 "$gui_width" "$gui_height" red)" = none ] &&
    [ "$(gui_count "$1" 0 460 "$gui_width" 490 ink)" -gt 10 ] && [ "$(lower "$1" accent)" != none ]
}
stopped() { gui_shot "$1" && [ "$(gui_bbox "$1" 0 500 "$gui_width" "$gui_height" red)" != none ]; }

# The stop's red sentence is "Nothing was committed before the stop…", not "Progress is saved…".
nothing_said() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$(gui_bbox "$1" 0 500 $((gui_width / 2)) "$gui_height" red)"
  [ "$x0" != none ] || { likeness="none: no red sentence"; return 1; }
  like "$1" 10 $((y0 - 3)) $((x1 + 20)) $((y1 + 3)) "$work/nothing-$2.png" "$work/saved-$2.png"
}

# kind look language: the first part, the part missing, the part whose copy bears its
# name, the row of "другая папка" in the dialog, and what 7zz extracts.
while read -r kind look language; do
  case "$kind" in
    7z) first=t.7z.001 part=t.7z.003 other=t.7z.004 away_row=5 ref=ref7z ;;
    zip) first=t.z01 part=t.z02 other=t.z03 away_row=4 ref=refzip ;;
  esac
  pass="$kind-$look-$language"
  lay_out "$kind" "$part" "$other" || { fail "$pass: could not lay out the set"; continue; }
  render "$work/nothing-$language.png" 600 left "$language" nothing_saved_before_stop
  render "$work/saved-$language.png" 600 left "$language" progress_saved_resumable
  gui_start "{\"appearance\": \"$look\", \"language\": \"$language\"}" "$work/set/$first" || continue
  wait_for 30 dialog_open "$pass-asked" || fail "$pass: no dialog for the missing part"
  pick_in "$away_row" "$pass-away" || fail "$pass: could not pick $part in $away"
  if [ "$kind" = 7z ]; then
    wait_for 30 eval 'ready "$pass-opened"' || fail "$pass: the part picked did not open the archive"
    click_box "$(lower "$pass-opened" accent)"
    wait_for 60 eval 'stopped "$pass-stopped"' || fail "$pass: Extract did not stop on the wrong part"
    nothing_said "$pass-stopped" "$language" ||
      fail "$pass: the stop does not say that nothing was committed (likeness $likeness)"
    # Restore archive, Back, Retry and "Choose t.7z.003 again…", the last highlighted; no
    # "Continue past damaged entries", which these parts cannot do.
    gui_buttons "$pass-stopped" >"$work/buttons"
    [ "$(wc -l <"$work/buttons")" = 4 ] || fail "$pass: the stop's buttons are not four: $(tr '\n' ' ' <"$work/buttons")"
    # The summary column ends 12 px before the first button; the note is its last lines.
    read -r b0 <<<"$(sort -t, -k1 -n "$work/buttons" | head -n 1 | cut -d, -f1)"
    column=$((${b0:-600} - 12 - 20)) align=left
    note_box=(10 500 $((column + 30)) "$gui_height")
  else
    wait_for 30 eval 'dialog_gone "$pass-failed" && [ "$(gui_count "$pass-failed" 40 280 "$((gui_width - 40))" 300 ink)" -gt 20 ]' ||
      fail "$pass: the open did not fail"
    gui_buttons "$pass-failed" >"$work/buttons"
    [ "$(wc -l <"$work/buttons")" = 2 ] ||
      fail "$pass: the notice's buttons are not \"Choose $part again…\" and \"Open another archive…\": $(tr '\n' ' ' <"$work/buttons")"
    read -r top <<<"$(head -n 1 "$work/buttons" | cut -d, -f2)"
    column=$((gui_width - 80)) align=center
    note_box=(30 $((${top:-380} - 60)) $((gui_width - 30)) $((${top:-380} - 4)))
  fi
  shot="$pass-stopped"
  [ "$kind" = zip ] && shot="$pass-failed"
  # Told from the same sentence naming the right part's folder, or from the English one.
  # At a few widths about the column found from the buttons, which may be a
  # pixel or two off the window's own: a long path breaks elsewhere then.
  other_language=en other_folder="$right"
  [ "$language" = en ] || other_folder="$away"
  found=""
  for slack in 0 -2 2 -4 4; do
    render "$work/note-$pass.png" $((column + slack)) "$align" "$language" picked_part_may_be_wrong "$work/set/$away/$part"
    render "$work/note-other-$pass.png" $((column + slack)) "$align" "$other_language" picked_part_may_be_wrong \
      "$work/set/$other_folder/$part"
    like "$shot" "${note_box[@]}" "$work/note-$pass.png" "$work/note-other-$pass.png" && { found=1; break; }
  done
  [ -n "$found" ] || fail "$pass: no sentence that $away/$part may not be the right part (likeness $likeness)"

  # Choose again: the zip's by Return, the button having the keys; the 7z's by a click.
  if [ "$kind" = zip ]; then gui_key Return; else click_box "$(lower "$shot" accent)"; fi
  if wait_for 30 dialog_open "$pass-again"; then
    pick_at "$work/set/$right" "$pass-right" || fail "$pass: could not pick $part in $right"
    wait_for 60 eval 'ready "$pass-reopened"' || fail "$pass: the part chosen again did not open the archive"
    [ -z "$(find set -name '*.kestrune*')" ] || fail "$pass: progress files left: $(find set -name '*.kestrune*')"
    click_box "$(lower "$pass-reopened" accent)"
    wait_for 60 eval '[ -f set/t/a.txt ] && [ -f set/t/b.txt ] && gui_shot "$pass-done" &&
      [ "$(gui_bbox "$pass-done" 0 500 "$gui_width" "$gui_height" red)" = none ] && [ "$(lower "$pass-done" accent)" != none ]' ||
      fail "$pass: Extract after choosing again did not finish"
    diff -r "$ref" set/t >"$work/diff" || fail "$pass: the files extracted are not $kind's own: $(head -c 300 "$work/diff")"
  else
    fail "$pass: choosing $part again opened no dialog"
  fi
  gui_key ctrl+q
  gui_end
done <<'CASES'
7z light en
7z dark en
7z light zh_CN
zip light en
zip dark en
zip light ar
CASES

# The wrong file replaced by the right part in its folder, then Retry: the
# journal reopened refuses the changed file, a refusal before the run that
# still commits nothing.
lay_out 7z t.7z.003 t.7z.004
render "$work/nothing-en.png" 600 left en nothing_saved_before_stop
render "$work/saved-en.png" 600 left en progress_saved_resumable
if gui_start '{"appearance": "light"}' "$work/set/t.7z.001"; then
  wait_for 30 dialog_open retry-asked || fail "retry: no dialog for the missing part"
  pick_in 5 retry-away || fail "retry: could not pick t.7z.003 in $away"
  wait_for 30 eval 'ready retry-opened' || fail "retry: the part picked did not open the archive"
  click_box "$(lower retry-opened accent)"
  wait_for 60 eval 'stopped retry-stopped' || fail "retry: Extract did not stop on the wrong part"
  cp "set/$right/t.7z.003" "set/$away/t.7z.003"
  # Retry is the third button from the start.
  read -r x0 y0 x1 y1 _ <<<"$(gui_buttons retry-stopped | sed -n 3p | tr ',' ' ')"
  gui_click $(((${x0:-0} + ${x1:-0}) / 2)) $(((${y0:-0} + ${y1:-0}) / 2))
  wait_for 60 eval 'stopped retried && ! gui_same retry-stopped retried 0 560 "$gui_width" "$gui_height" ink' ||
    fail "retry: Retry did not stop again"
  nothing_said retried en || fail "retry: the stop after Retry does not say that nothing was committed (likeness $likeness)"
  cmp -s "m7z/t.7z.001" set/t.7z.001 || fail "retry: the first part changed"
  gui_key ctrl+q
  gui_end
fi
# Work committed before the stop: a stored, non-solid 7z of four files whose
# t.7z.002 is picked from "другая папка", a copy of t.7z.004, extracted in
# small batches. The last entries are committed, then the run stops on the
# damaged data. Restore archive: no progress file is left, and what is left,
# with the right t.7z.002 and the files extracted, is the whole tree (7zz).
# Or "Choose t.7z.002 again…" with the right part: Extract gives the whole tree.
mkdir mc src7c && (cd src7c && for f in a b c d; do head -c 45000 /dev/urandom | base64 >"$f.txt"; done &&
  7zz a -bso0 -bsp0 -mx=0 -ms=off -v55k ../mc/t.7z a.txt b.txt c.txt d.txt) && [ -e mc/t.7z.005 ] ||
  { fail "could not make the 7z of five parts"; finish; }
expected="$(tree_manifest src7c)"
while read -r road look; do
  pass="committed-$road-$look"
  lay_out c t.7z.002 t.7z.004 || { fail "$pass: could not lay out the set"; continue; }
  export XDG_STATE_HOME="$work/state-$pass"
  KESTRUNE_TEST_THRESHOLDS="batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536" \
    gui_start "{\"appearance\": \"$look\"}" "$work/set/t.7z.001" || continue
  wait_for 30 dialog_open "$pass-asked" || fail "$pass: no dialog for the missing part"
  pick_in 5 "$pass-away" || fail "$pass: could not pick t.7z.002 in $away"
  wait_for 30 eval 'ready "$pass-opened"' || fail "$pass: the part picked did not open the archive"
  click_box "$(lower "$pass-opened" accent)"
  wait_for 60 eval 'stopped "$pass-stopped"' || fail "$pass: Extract did not stop on the wrong part"
  [ -n "$(ls set/t 2>/dev/null)" ] || fail "$pass: nothing was committed before the stop"
  gui_buttons "$pass-stopped" >"$work/buttons"
  if [ "$road" = restore ]; then
    # Restore archive is the first button from the start.
    read -r x0 y0 x1 y1 _ <<<"$(sort -t, -k1 -n "$work/buttons" | head -n 1 | tr ',' ' ')"
    gui_click $(((${x0:-0} + ${x1:-0}) / 2)) $(((${y0:-0} + ${y1:-0}) / 2))
    wait_for 60 eval '[ -z "$(find set -name "*.kestrune*")" ] && gui_shot "$pass-restored" &&
      ! gui_same "$pass-stopped" "$pass-restored" 0 500 "$gui_width" "$gui_height" ink' ||
      fail "$pass: Restore archive did not end: $(find set -name '*.kestrune*')"
    [ "$(gui_bbox "$pass-restored" 0 500 "$gui_width" "$gui_height" red)" = none ] ||
      fail "$pass: the window says something in red after Restore archive"
    rm -rf gathered tree && mkdir gathered && cp set/t.7z.* mc/t.7z.002 gathered/ &&
      7zz x -bso0 -bsp0 -otree gathered/t.7z.001 >/dev/null 2>&1 ||
      fail "$pass: 7zz cannot extract the restored archive with the right part"
    cp -rn set/t/. tree/ 2>/dev/null
    [ "$(tree_manifest tree)" = "$expected" ] || fail "$pass: the restored archive and the files extracted are not the tree"
  else
    click_box "$(lower "$pass-stopped" accent)"
    if wait_for 30 dialog_open "$pass-again"; then
      pick_at "$work/set/$right" "$pass-right" || fail "$pass: could not pick t.7z.002 in $right"
      wait_for 60 eval 'ready "$pass-reopened"' || fail "$pass: the part chosen again did not open the archive"
      click_box "$(lower "$pass-reopened" accent)"
      wait_for 60 eval '[ -z "$(find set -name "*.kestrune*")" ] && [ "$(tree_manifest set/t)" = "$expected" ] &&
        gui_shot "$pass-done" && [ "$(gui_bbox "$pass-done" 0 500 "$gui_width" "$gui_height" red)" = none ]' ||
        fail "$pass: Extract after choosing again did not give the whole tree: $(find set -name '*.kestrune*')"
    else
      fail "$pass: choosing t.7z.002 again opened no dialog"
    fi
  fi
  gui_key ctrl+q
  gui_end
done <<'CASES'
restore light
restore dark
again light
again dark
CASES
finish
