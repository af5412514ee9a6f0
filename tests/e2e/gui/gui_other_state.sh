#!/usr/bin/env bash
# Cost: 30 seconds, roughly, on the slower of the release and checked builds.
# An extraction stopped with Ctrl+C on the command line, then "Extract here"
# with another state folder (another user's, or XDG_STATE_HOME changed): the
# task window shows the refusal, says the progress is saved for the user who
# started it, and offers Close alone: no Retry, which would be refused the
# same way, and no Restore archive, which needs the same record; its header
# names the extraction's own folder, as the journal has it. Light, dark
# and Chinese; the archive and its progress files stay as they were.
# Then another user's (setpriv) extraction of "Données/é.zip" into
# "Données/写真 📷", killed at its second cut, opened in the main window:
# the page says whose it is and that only its starter can resume it or
# restore the archive, with neither "Resume extraction" nor "Restore
# archive" offered (light, dark, Chinese), and nothing changes.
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
export XDG_STATE_HOME="$work/state"

# --- Another user's stopped extraction in the main window.
chmod o+x "$work"
mkdir -m 777 Données nobody
(cd eight && zip -q0 ../Données/é.zip f0.bin f1.bin f2.bin f3.bin f4.bin f5.bin f6.bin f7.bin) && chmod 666 Données/é.zip
KESTRUNE_TEST_THRESHOLDS="batch_units=2" run_cmd strace -f -qq -o /dev/null -e trace=ftruncate \
  -e inject=ftruncate:signal=KILL:when=2 env HOME="$work/nobody" XDG_STATE_HOME="$work/nobody/state" \
  setpriv --reuid=65534 --regid=65534 --clear-groups "$bin" x Données/é.zip -o "Données/写真 📷" -y --keep-free 0
[ "$status" = 137 ] && [ -e Données/é.zip.kestrune ] && [ -n "$(ls "Données/写真 📷")" ] ||
  fail "the other user's extraction did not stop with files committed: $status $err"
theirs() { sha256sum Données/é.zip*; }
before="$(theirs)"
gui_render_text "$work/theirs_note.png" 700 30 "started the extraction can resume it or restore the archive." "font.weight: 600"
gui_render_text "$work/own_note.png" 700 30 "This archive is partially extracted to $work/Données/写真 📷." "font.weight: 600"
while IFS='|' read -r key label; do
  gui_render_text "$work/$key.png" 320 30 "$label"
done <<'LABELS'
resume|Resume extraction
restore|Restore archive
LABELS
gui_title='^Kestrune|é.zip'
for look in light dark zh_CN; do
  settings='{"appearance": "light"}'
  [ "$look" = dark ] && settings='{"appearance": "dark"}'
  [ "$look" = zh_CN ] && settings='{"appearance": "light", "language": "zh_CN"}'
  gui_start "$settings" "$work/Données/é.zip" || continue
  wait_for 20 eval 'gui_shot "page_$look" && [ "$(gui_count "page_$look" 10 $((gui_height - 90)) 720 $((gui_height - 40)) ink)" -gt 100 ]' ||
    fail "$look: the page of the other user's archive shows no note"
  if [ "$look" != zh_CN ]; then
    # The note over the panel: its last line says that only the starter can resume or restore, not "partially extracted".
    read -r theirs own <<<"$(gui_likeness_last "page_$look" 10 $((gui_height - 90)) 720 $((gui_height - 36)) "$work/theirs_note.png" "$work/own_note.png" | tr '\n' ' ')"
    awk -v t="${theirs:-0}" -v o="${own:-1}" 'BEGIN { exit !(t > 0.8 && t > o) }' ||
      fail "$look: the page does not say that only the user who started it can resume it (likeness ${theirs:-none}; to \"partially extracted\" ${own:-none})"
    for key in resume restore; do
      [ "$(gui_button_labelled "page_$look" "$work/$key.png")" = none ] ||
        fail "$look: the page offers \"$key\" for another user's extraction"
    done
  fi
  gui_key Return
  gui_key ctrl+q
  gui_end
  [ "$(theirs)" = "$before" ] || fail "$look: the window changed the other user's archive or its progress files"
done
finish
