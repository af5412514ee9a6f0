#!/usr/bin/env bash
# The pack view's "Save as": Browse… opens Qt's own save dialog with the
# name field ready for typing and a Save button; a name typed there and
# Return (or Save) gives the archive of that name, ".zip" added to a name
# without it and ".ZIP" kept; a name already taken says so in red and asks
# again, and the next name is the one packed, the taken file untouched.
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
# pack_as NAME ACCEPT...: Browse…, NAME typed, then the keys or clicks that accept; the dialog must close.
pack_as() {
  local name="$1"
  shift
  gui_click 658 128
  wait_for 20 dialog_open "browse_$name" || { fail "$name: no save dialog"; return 1; }
  gui_type "$name"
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
  gui_type taken
  gui_key Return
  sleep 1
  wait_for 20 eval 'dialog_open again && [ "$(gui_bbox again 0 530 "$gui_width" "$gui_height" red)" != none ]' ||
    fail "a taken name did not ask again with its reason in red"
  gui_type third
  gui_key Return
  wait_for 20 dialog_closed chosen_third || fail "the name typed after a taken one was not taken"
  packed third.zip
  [ "$(cat taken.zip)" = taken ] || fail "the taken file was changed"
  gui_key ctrl+q
  gui_end
fi
finish
