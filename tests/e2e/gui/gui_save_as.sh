#!/usr/bin/env bash
# The pack view's "Save as": Browse… opens Qt's own save dialog with the
# name field ready for typing and a Save button; a name typed there and
# Return (or Save) gives the archive of that name, ".zip" added to a name
# without it and ".ZIP" kept; a name already taken says so in red and asks
# again, and the next name is the one packed, the taken file untouched.
# A folder whose default archive name is a file of the user's own (pk4/
# beside pk4.zip) is no dead end: the view says so in red in the window's
# language and keeps "Save as" and Browse…, where another name is chosen and
# packed; pk4.zip stays as it was. "Save as" shows its path as a label, not
# as a field that takes no typing: no field's fill or frame between the row's
# label and Browse…, the path readable (4.5:1) at the reading start (beside
# the label in Arabic). Light English, dark Chinese, light Arabic.
# Screenshots go to build/artefacts/gui_save_as/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools unzip
mkdir -p F && echo one >F/a.txt && echo two >F/b.txt
echo taken >taken.zip

# The dialog's buttons at the window's 980 x 660: Save, then Cancel.
dialog_open() { gui_shot "$1" && [ "$(gui_count "$1" 597 495 677 519 ink)" -gt 20 ]; }
dialog_closed() { gui_shot "$1" && [ "$(gui_count "$1" 597 495 677 519 ink)" = 0 ]; }
# type_name NAME: NAME typed into the dialog's "File name" field, clicked
# first: a dialog drawn is not yet one whose field has the keys.
type_name() {
  gui_click 490 474
  gui_key ctrl+a
  gui_type "$1"
}
# pack_as NAME ACCEPT...: Browse…, NAME typed, then the keys or clicks that accept; the dialog must close.
pack_as() {
  local name="$1"
  shift
  gui_click 658 128
  wait_for 20 dialog_open "browse_$name" || { fail "$name: no save dialog"; return 1; }
  type_name "$name"
  "$@"
  wait_for 20 dialog_closed "chosen_$name" || { fail "$name: the dialog did not take the name"; return 1; }
}
# packed ARCHIVE: Pack, then ARCHIVE holds the folder's files.
packed() {
  wait_for 20 eval 'gui_shot ready && [ "$(gui_count ready 880 615 960 640 ink)" -gt 20 ]' || fail "$1: no Pack"
  gui_click 919 627
  target="$1"
  wait_for 30 eval '[ -e "$target" ] && unzip -tq "$target" >/dev/null 2>&1' || { fail "$1 was not packed: $(ls)"; return 1; }
  [ "$(unzip -Z1 "$1" | sort | tr '\n' ' ')" = "a.txt b.txt " ] || fail "$1 holds $(unzip -Z1 "$1" | tr '\n' ' ')"
  [ ! -e F.zip ] || fail "F.zip was written beside $1"
}

# typed name   accepted by   archive
while read -r name how archive; do
  gui_start '{"appearance": "light", "keep_free": 0}' --pack "$work/F" || continue
  case "$how" in
    return) pack_as "$name" gui_key Return ;;
    save) pack_as "$name" gui_click 637 507 ;;
  esac && packed "$archive"
  gui_key ctrl+q
  gui_end
  rm -f "$archive"
done <<'CASES'
mine   return mine.zip
Other.ZIP save Other.ZIP
CASES

# A name taken: the reason in red over the dialog opened again; the next name is packed.
if gui_start '{"appearance": "light", "keep_free": 0}' --pack "$work/F"; then
  gui_click 658 128
  wait_for 20 dialog_open browse_taken || fail "no save dialog"
  type_name taken
  gui_key Return
  wait_for 20 eval 'dialog_open again && [ "$(gui_bbox again 0 530 "$gui_width" "$gui_height" red)" != none ]' ||
    fail "a taken name did not ask again with its reason in red"
  type_name third
  gui_key Return
  wait_for 20 dialog_closed chosen_third || fail "the name typed after a taken one was not taken"
  packed third.zip
  [ "$(cat taken.zip)" = taken ] || fail "the taken file was changed"
  gui_key ctrl+q
  gui_end
fi

mkdir -p pk4 && echo one >pk4/a.txt && echo two >pk4/b.txt && echo mine >pk4.zip
# look  language  Browse…'s middle  whether to pack under another name there
while read -r look language browse_x browse_y pack; do
  shot="pk4-$look-$language"
  # The sparse view passes for drawn once its sentence shows.
  gui_launch "{\"appearance\": \"$look\", \"language\": \"$language\", \"keep_free\": 0}" --pack "$work/pk4" || continue
  wait_for 20 eval 'gui_shot "$shot" && [ "$(gui_bbox "$shot" 0 100 "$gui_width" 145 red)" != none ]' ||
    fail "$shot: no red sentence for the taken name"
  [ "$(gui_count "$shot" $((browse_x - 30)) $((browse_y - 8)) $((browse_x + 30)) $((browse_y + 8)) ink)" -gt 20 ] ||
    fail "$shot: no Browse… beside \"Save as\" (see $gui_artefacts/$shot.png)"
  # The row from its label (112 px and 8) to 12 px before Browse…, whose middle is given; mirrored in Arabic.
  if [ "$language" = ar ]; then room=($((browse_x + 52)) $((browse_y - 16)) 840 $((browse_y + 16)))
  else room=(140 $((browse_y - 16)) $((browse_x - 52)) $((browse_y + 16))); fi
  why="$(gui_unframed "$shot" "${room[@]}")" || fail "$shot: \"Save as\" draws its path as a field: $why"
  read -r i0 _ i1 _ <<<"$(gui_bbox "$shot" "${room[@]}" ink)"
  if [ "$i0" = none ]; then
    fail "$shot: no path beside \"Save as\""
  elif [ "$language" = ar ]; then
    [ $((room[2] - i1)) -le 12 ] || fail "$shot: the path stands at $i0..$i1, not beside its label (${room[2]})"
  else
    [ $((i0 - room[0])) -le 12 ] || fail "$shot: the path stands at $i0..$i1, not at the row's start (${room[0]})"
  fi
  # In another language the sentence is the window's own, not the English one.
  [ "$language" = en ] || ! gui_same pk4-light-en "$shot" 0 100 "$gui_width" 145 ink ||
    fail "$shot: the taken name is said as in English"
  if [ "$pack" = yes ]; then
    gui_click "$browse_x" "$browse_y"
    wait_for 20 dialog_open "browse-$shot" || fail "$shot: Browse… opened no save dialog"
    type_name "pk4-$language"
    gui_key Return
    wait_for 20 dialog_closed "chosen-$shot" || fail "$shot: the dialog did not take the name"
    wait_for 20 eval 'gui_shot "$shot-ready" && [ "$(gui_bbox "$shot-ready" 0 100 "$gui_width" 145 red)" = none ]' ||
      fail "$shot: another name chosen, the view still says the name is taken"
    gui_click 919 627
    wait_for 30 eval 'unzip -tq "pk4-$language.zip" >/dev/null 2>&1' || fail "$shot: pk4-$language.zip was not packed: $(ls)"
    [ "$(unzip -Z1 "pk4-$language.zip" 2>/dev/null | sort | tr '\n' ' ')" = "a.txt b.txt " ] ||
      fail "$shot: pk4-$language.zip holds $(unzip -Z1 "pk4-$language.zip" | tr '\n' ' ')"
  fi
  [ "$(cat pk4.zip)" = mine ] || fail "$shot: the user's pk4.zip was changed"
  gui_stop
done <<'CASES'
light en    658 166 yes
dark  zh_CN 658 155 yes
light ar    320 153 no
CASES
finish
