#!/usr/bin/env bash
# Cost: 20 seconds, roughly.
# An in-place run past a damaged entry, stopped at the flush right after its
# journal went, leaves only its run record: the main window opened on the
# archive (gone) shows the archive extracted with its finish left and that
# the run went past damaged entries, not "Unable to open", and Finish tells the run's end as it was, past a damaged
# entry, the window staying on it, and removes the record. Light and dark;
# the page's note in Arabic and Chinese; the screenshots go to
# build/artefacts/gui_finished_record/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools strace python3
export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536
# Four stored entries, a byte of the third's data turned over.
damaged_stored_zip made.zip
dest="Données 写真"
cli="$KESTRUNE_BUILD_DIR/kestrune"

# The record a stop right after the journal's removal leaves.
leave_record() {
  rm -rf "$dest" "$XDG_STATE_HOME" dmg.zip*
  cp made.zip dmg.zip
  strace -f -qq -o "$work/trace" -e trace=fsync,unlink,unlinkat "$cli" extract dmg.zip -o "$dest" -y --keep-free 0 \
    --skip-damaged >/dev/null 2>&1
  local n
  n="$(awk '/fsync\(/ { n++; if (gone) { at = n; gone = 0 } } /unlink(at)?\(.*\.kestrune"(, 0)?\) += 0/ { gone = 1 }
            END { print at }' "$work/trace")"
  rm -rf "$dest" "$XDG_STATE_HOME"
  cp made.zip dmg.zip
  strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:signal=KILL:when="$n" "$cli" extract dmg.zip -o "$dest" -y \
    --keep-free 0 --skip-damaged >/dev/null 2>&1
  [ ! -e dmg.zip ] && [ ! -e dmg.zip.kestrune ] && grep -qs '"damaged":true' "$XDG_STATE_HOME"/kestrune/outputs/*.json ||
    fail "fsync $n left no damaged run's record alone: $(ls) $(cat "$XDG_STATE_HOME"/kestrune/outputs/*.json 2>/dev/null)"
}

# LOOK SETTINGS: light and dark in English, and the page's note in Arabic and Chinese for the eye.
while read -r look settings; do
  leave_record
  gui_start "$settings" "$work/dmg.zip" || continue
  # The page of an archive whose finish is left: its button is the accent one.
  wait_for 20 eval 'gui_shot "opened-$look" && [ "$(gui_bbox "opened-$look" 0 $((gui_height - 50)) "$gui_width" "$gui_height" accent)" != none ]' ||
    fail "$look: no Finish button on the opened page"
  [ "$(gui_bbox "opened-$look" 0 0 "$gui_width" "$gui_height" red)" = none ] || fail "$look: the opened page shows red"
  read -r x0 y0 x1 y1 _ <<<"$(gui_bbox "opened-$look" 0 $((gui_height - 50)) "$gui_width" "$gui_height" accent)"
  gui_click $(((x0 + x1) / 2)) $(((y0 + y1) / 2))
  wait_for 20 eval '[ -z "$(ls "$XDG_STATE_HOME"/kestrune/outputs/*.json 2>/dev/null)" ]' || fail "$look: Finish left the record"
  # The end is drawn once; the window stays on it.
  wait_for 20 eval 'gui_shot "ended-$look" && ! gui_same "opened-$look" "ended-$look" 0 0 "$gui_width" "$gui_height"' || fail "$look: the window did not change"
  kill -0 "$gui_pid" 2>/dev/null || fail "$look: the window closed itself after a run past damaged entries"
  [ -f "$dest/c.bin.damaged" ] && [ -f "$dest/kestrune-damaged-entries.txt" ] || fail "$look: the damage is not kept"
  gui_key ctrl+q
  gui_end
done <<'LOOKS'
light {"appearance": "light", "language": "en"}
dark {"appearance": "dark", "language": "en"}
ar {"appearance": "light", "language": "ar"}
zh {"appearance": "dark", "language": "zh_CN"}
LOOKS
finish
