#!/usr/bin/env bash
# Cost: 20 seconds, roughly, on the slower of the release and checked builds.
# An extraction stopped with Ctrl+C on the command line, then "Extract here"
# with another state folder (another user's, or XDG_STATE_HOME changed): the
# task window shows the refusal, says the progress is saved for the user who
# started it, and offers Close alone: no Retry, which would be refused the
# same way, and no Restore archive, which needs the same record; its header
# names the extraction's own folder, as the journal has it. Light, dark
# and Chinese; the archive and its progress files stay as they were.
# Screenshots go to build/artefacts/gui_other_state/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip strace
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }

mkdir eight
for k in 0 1 2 3 4 5 6 7; do head -c 65536 /dev/urandom >"eight/f$k.bin"; done
(cd eight && zip -q0 ../e.zip f0.bin f1.bin f2.bin f3.bin f4.bin f5.bin f6.bin f7.bin)
KESTRUNE_TEST_THRESHOLDS="batch_units=4" ctrl_c_at syncfs "" extract e.zip --yes
[ "$status" -eq 130 ] && [ -e e.zip.kestrune ] || fail "the press: status $status: $err"
sums() { sha256sum e.zip*; }
before="$(sums)"
export XDG_STATE_HOME="$work/other-state"

# The sentence's last line as the window draws it (ui-probe), in each look.
render() {
  QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 900x40 --png "$work/$1.png" --tree /dev/null \
    --properties "{\"width\": 900, \"status\": {\"state\": 7, \"message\": \"$2\"}}" 2>/dev/null ||
    fail "ui-probe could not render $1"
}
render other_end "resume it or restore the archive."
render resumable_end "Progress is saved; the extraction can be resumed."
like() { awk -v l="${1:-0}" 'BEGIN { exit !(l > 0.9) }'; }
# The header's line, as the task window draws it.
gui_render_text "$work/own_folder.png" 440 30 "Destination: $work/e"
gui_render_text "$work/proposed_folder.png" 440 30 "Destination: $work"

gui_title='.'
for look in light dark zh_CN; do
  settings='{"appearance": "light"}'
  [ "$look" = dark ] && settings='{"appearance": "dark"}'
  [ "$look" = zh_CN ] && settings='{"appearance": "light", "language": "zh_CN"}'
  gui_start "$settings" --extract-here "$work/e.zip" || continue
  wait_for 30 eval 'gui_shot "task_$look" && [ "$(gui_bbox "task_$look" 0 60 "$gui_width" $((gui_height - 60)) red)" != none ]' ||
    fail "$look: the task window shows no failure"
  if [ "$look" = light ]; then
    # The red sentence over the engine's words.
    read -r _ _ _ r1 <<<"$(gui_bbox task_light 0 60 "$gui_width" $((gui_height - 60)) red)"
    read -r other resumable <<<"$(gui_likeness task_light 10 60 $((gui_width - 10)) $((r1 + 2)) "$work/other_end.png" "$work/resumable_end.png" | tr '\n' ' ')"
    like "$other" && ! like "$resumable" ||
      fail "the stop does not say the progress is the starter's (likeness $other; to 'can be resumed.' $resumable)"
    # The header names the folder the refused extraction goes to (e, as the journal says), not the archive's.
    read -r own proposed <<<"$(gui_likeness task_light 10 38 $((gui_width - 10)) 58 "$work/own_folder.png" "$work/proposed_folder.png" | tr '\n' ' ')"
    awk -v o="${own:-0}" -v p="${proposed:-1}" 'BEGIN { exit !(o > 0.8 && o > p + 0.02) }' ||
      fail "the header does not name the extraction's folder $work/e (likeness ${own:-none}; to $work ${proposed:-none})"
  fi
  # Close is the only button: none at its left (Retry, Restore archive).
  ground="$(gui_pixel "task_$look" $((gui_width - 2)) $((gui_height - 2)))"
  kind=dark
  [ "$look" = dark ] && kind=white
  read -r x0 _ _ _ <<<"$(gui_bbox "task_$look" 0 $((gui_height - 60)) "$gui_width" "$gui_height" "$kind")"
  [ "${x0:-0}" -gt $((gui_width / 2)) ] || fail "$look: a button left of Close in the stopped task window, from x $x0 (ground $ground)"
  gui_key Return
  gui_end
  [ "$(sums)" = "$before" ] || fail "$look: the refused run changed the archive or its progress files"
done
finish
