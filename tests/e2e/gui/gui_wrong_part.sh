#!/usr/bin/env bash
# A wrong file under the right part's name, in the real program: a split 7z
# whose third part, missing beside the others, is picked from another folder
# where a copy of the fourth part bears its name. The page opens; Extract
# stops on the damaged data. Saving damaged entries cannot be done for an
# archive whose parts are in several folders, so the stop does not offer
# "Continue past damaged entries". Screenshots go to
# build/artefacts/gui_wrong_part/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools 7zz
mkdir set && cd set && head -c 300000 /dev/urandom | base64 >a.txt && head -c 300000 /dev/urandom | base64 >b.txt &&
  7zz a -bso0 -bsp0 -mx=1 -v70k t.7z a.txt b.txt && rm a.txt b.txt && [ -e t.7z.005 ] && mkdir away &&
  cp t.7z.004 away/t.7z.003 && rm t.7z.003 && cd "$work" || fail "could not make the parts"
export TZ=UTC

dialog_open() { gui_shot "$1" && [ "$(gui_count "$1" 597 495 677 519 ink)" -gt 20 ]; }
row_y() { echo $((237 + 40 * $1)); }
button_line() { gui_bbox "$1" 0 $((gui_height - 80)) "$gui_width" "$gui_height" "$2"; }
click_box() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$1"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
}

for look in light dark; do
  rm -rf set/t set/t.7z.001.kestrune*
  gui_start "{\"appearance\": \"$look\"}" "$work/set/t.7z.001" || continue
  wait_for 30 dialog_open "$look-asked" || fail "$look: no dialog for the missing part"
  # Into away/, its one file, then Open.
  xdotool mousemove --window "$gui_window" --sync 300 "$(row_y 0)" click --repeat 2 --delay 80 1
  wait_for 10 eval 'gui_shot "$look-away" && ! gui_same "$look-asked" "$look-away" 240 230 700 400 ink'
  gui_click 300 "$(row_y 0)"
  gui_click 637 507
  wait_for 30 eval 'gui_shot "$look-opened" && [ "$(gui_count "$look-opened" 0 135 700 160 ink)" -gt 20 ] && ! dialog_open "$look-opened" &&
    [ "$(button_line "$look-opened" accent)" != none ]' || fail "$look: the part chosen did not open the archive"
  click_box "$(button_line "$look-opened" accent)"
  wait_for 60 eval 'gui_shot "$look-stopped" && [ "$(gui_bbox "$look-stopped" 0 500 "$gui_width" "$gui_height" red)" != none ]' ||
    fail "$look: Extract did not stop on the wrong part"
  # Restore archive, Back and Retry, each label under 100 px; "Continue past damaged entries" is some 190.
  gui_buttons "$look-stopped" >"$work/buttons"
  [ "$(wc -l <"$work/buttons")" -ge 2 ] || fail "$look: the stop shows no buttons: $(cat "$work/buttons")"
  awk -F, '$5 > 150 { exit 1 }' "$work/buttons" ||
    fail "$look: the stop offers to continue past damaged entries, which these parts cannot do: $(tr '\n' ' ' <"$work/buttons")"
  gui_key ctrl+q
  gui_end
done
finish
