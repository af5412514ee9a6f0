#!/usr/bin/env bash
# Pack and remove a folder whose files all fit, in the real program: the
# emptied folder goes with its files, and the finished view says so after
# saying that the files went, its sentence far longer than the one of a pack
# that keeps the folder, and it offers no "Open folder" for the folder that
# is gone. Light and dark; screenshots go to
# build/artefacts/gui_pack_gone/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools unzip
source "$(dirname "$0")/../xwindow.bash"

# packed LOOK FOLDER [keep]: packs FOLDER under LOOK's settings, with removal
# unless "keep" is given, and
# sets `line` to the box of ink of the finished view's sentence.
packed() {
  gui_title="^$2 - Kestrune\$"
  gui_start "$1" "$work/$2/" || return 1
  if [ "${3:-}" = keep ]; then
    gui_click 919 627
  else
    gui_click 27 163
    wait_for 10 eval "gui_shot $2-ticked && [ \"\$(gui_bbox $2-ticked 40 175 700 215 red)\" != none ]" ||
      fail "$2: the removal box was not ticked"
    gui_click 883 627
    wait_for 10 eval "gui_shot $2-confirm && [ \"\$(gui_pixel $2-confirm 4 40)\" != 250,250,250 ]" || fail "$2: no confirmation asked"
    sleep 0.5
    gui_type "$2"
    gui_key Return
  fi
  wait_for 30 eval "unzip -tq $work/$2.zip >/dev/null 2>&1" || fail "$2: no archive"
  sleep 1
  gui_shot "$2-done"
  line="$(gui_bbox "$2-done" 0 165 710 190 ink)"
  buttons="$(gui_bbox "$2-done" 0 $((gui_height - 50)) "$gui_width" "$gui_height" ink)"
  gui_key ctrl+q
  gui_end
}

# The line under the title: the sentence, measured against the one of a
# folder kept.
for look in light dark; do
  case $look in
    light | dark) settings="{\"appearance\": \"$look\", \"keep_free\": 0}" ;;
    *) settings="{\"appearance\": \"light\", \"language\": \"$look\", \"keep_free\": 0}" ;;
  esac
  mkdir -p "$work/gone-$look/sub" "$work/stays-$look"
  echo a >"$work/gone-$look/a.txt" && echo b >"$work/gone-$look/sub/b.txt"
  echo a >"$work/stays-$look/a.txt"
  line=none
  packed "$settings" "gone-$look"
  gone="$line" line=none gone_buttons="$buttons"
  [ ! -e "$work/gone-$look" ] || fail "$look: the emptied folder stayed: $(ls -a "$work/gone-$look")"
  packed "$settings" "stays-$look" keep
  stays="$line" stays_buttons="$buttons"
  [ -e "$work/stays-$look/a.txt" ] || fail "$look: the kept folder lost its file"
  read -r g0 _ g1 _ <<<"$gone"
  read -r s0 _ s1 _ <<<"$stays"
  echo "$look: gone $gone, stays $stays"
  # Two sentences where the kept folder's line has one: more than 1.7 times as long.
  [ $((g1 - g0)) -gt $(((s1 - s0) * 17 / 10)) ] 2>/dev/null ||
    fail "$look: the sentence of the emptied folder ($gone) says no more than the one of the folder kept ($stays)"
  # Back alone where the kept folder's view has Back and "Open folder": the
  # row starts a button's width further towards its end.
  read -r gb _ <<<"$gone_buttons"
  read -r sb _ <<<"$stays_buttons"
  [ "${gb:-0}" != none ] && [ "${sb:-0}" != none ] && [ "$gb" -gt $((sb + 40)) ] ||
    fail "$look: the view of the removed folder offers as many buttons ($gone_buttons) as the kept one's ($stays_buttons)"
done
finish
