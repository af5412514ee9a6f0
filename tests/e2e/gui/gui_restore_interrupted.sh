#!/usr/bin/env bash
# Cost: 40 seconds, roughly, on the slower of the release and checked builds.
# A restore started from the window and killed: "Фото 2024/снимки.zip" is
# stopped in place on the command line with files committed, opened in the
# window, and its page's "Restore archive" is killed (strace) at the
# archive's first flush, once the new index is written under the journal's
# undo list. Opened again, the window says in its own words that a restore
# was interrupted and offers "Restore archive", which has the keys, and
# "Resume extraction", which Return never presses, beside "Open another
# archive…". Restore (Return, light; a click, Arabic) leaves a standard
# archive of the entries not yet extracted, which with the destination's
# files make the source tree, and no progress files; Resume (Tab, Return
# doing nothing, Space; dark) extracts the rest, the archive gone and the
# destination the source tree, as the command line's restore and extract do.
# Screenshots go to build/artefacts/gui_restore_interrupted/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools strace zip unzip
export KESTRUNE_TEST_THRESHOLDS="batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536"

mkdir -p src/d1 "Фото 2024"
for i in 0 1 2 3 4 5; do head -c 40000 /dev/urandom >"src/f$i.bin"; done
echo один >src/d1/a.txt
(cd src && zip -q0r "$work/orig.zip" .) || fail "could not make the archive"
archive="$work/Фото 2024/снимки.zip"
dest="$work/Фото 2024/снимки"
progress_files() { ls "$archive".kestrune* 2>/dev/null; }

while IFS='|' read -r key label; do
  gui_render_text "$work/$key.png" 320 30 "$label"
done <<'LABELS'
restore|Restore archive
resume|Resume extraction
another|Open another archive…
LABELS
button() { gui_button_labelled "$1" "$work/$2.png"; }
click_middle() { gui_click $((($1 + $3) / 2)) $((($2 + $4) / 2)); }
accent_button() { gui_bbox "$1" 660 $((gui_height - 80)) "$gui_width" "$gui_height" accent; }
# The notice's sentence as the window words it, and the engine's, which names commands.
gui_render_text "$work/words.png" 900 30 \
  "A restore of this archive was interrupted. Choose \\\"Restore archive\\\" to complete it, or \\\"Resume extraction\\\" to resume the extraction." \
  "horizontalAlignment: Text.AlignHCenter"
gui_render_text "$work/commands.png" 900 30 \
  "A restore of this archive was interrupted. Run restore again to complete it, or run extract to resume the extraction." \
  "horizontalAlignment: Text.AlignHCenter"

# interrupted CASE: the archive stopped in place, then its restore from the window killed.
interrupted() {
  local case="$1" x0 y0 y1
  rm -rf "Фото 2024" && mkdir "Фото 2024" && cp orig.zip "$archive"
  strace_fault ftruncate:signal=KILL:when=2 x "$archive" -y --keep-free 0
  [ "$status" = 137 ] && [ -e "$archive.kestrune" ] && [ -n "$(ls "$dest")" ] ||
    { fail "$case: the extraction did not stop with files committed: $status $err"; return 1; }
  gui_start '{"appearance": "light"}' "$archive" || return 1
  # "Restore archive" stands before the highlighted "Resume extraction".
  wait_for 20 eval 'gui_shot "$case-page" && [ "$(accent_button "$case-page")" != none ]' ||
    { fail "$case: the stopped archive's page offers no Resume extraction"; gui_stop; return 1; }
  read -r x0 y0 _ y1 <<<"$(accent_button "$case-page")"
  gui_trace -P "$archive" -e trace=fsync -e inject=fsync:signal=KILL:when=1 ||
    { fail "$case: strace did not attach: $(cat "$work/strace.err")"; gui_stop; return 1; }
  gui_click $((x0 - 60)) $(((y0 + y1) / 2))
  wait_for 30 eval '! kill -0 "$gui_pid" 2>/dev/null' || fail "$case: the restore was not killed"
  wait "$tracer" 2>/dev/null
  gui_stop
  grep -q '"restoring"' "$archive.kestrune" ||
    { fail "$case: the kill left no interrupted restore: $(progress_files)"; return 1; }
}

# The case's look, and how the way on is taken.
while read -r look way; do
  case="$look-$way"
  interrupted "$case" || continue
  settings='{"appearance": "light"}'
  [ "$look" = dark ] && settings='{"appearance": "dark"}'
  [ "$look" = ar ] && settings='{"appearance": "light", "language": "ar"}'
  gui_start "$settings" "$archive" || continue
  if ! wait_for 20 eval 'gui_shot "$case-notice" && [ "$(gui_buttons "$case-notice" | wc -l)" = 3 ]'; then
    fail "$case: the notice does not offer three ways on: $(gui_buttons "$case-notice")"
    gui_stop
    continue
  fi
  if [ "$look" != ar ]; then
    for key in restore resume another; do
      [ "$(button "$case-notice" $key)" != none ] || fail "$case: no \"$key\" button on the notice: $(gui_buttons "$case-notice")"
    done
    read -r _ by _ _ <<<"$(button "$case-notice" restore)"
    read -r words commands <<<"$(gui_likeness "$case-notice" 0 $((by - 40)) "$gui_width" $((by - 8)) "$work/words.png" "$work/commands.png" | tr '\n' ' ')"
    awk -v w="${words:-0}" -v c="${commands:-1}" 'BEGIN { exit !(w > 0.8 && w > c) }' ||
      fail "$case: the notice does not say the way on in the window's words (likeness ${words:-none}; to the commands' ${commands:-none})"
  fi
  case "$way" in
    restore)
      if [ "$look" = ar ]; then
        # The highlighted button, Restore archive, stands at the reading start: the right.
        read -r x0 y0 x1 y1 _ <<<"$(gui_buttons "$case-notice" | tail -n 1 | tr , ' ')"
        click_middle "$x0" "$y0" "$x1" "$y1"
      else
        gui_key Return
      fi
      wait_for 30 eval '[ -z "$(progress_files)" ]' || fail "$case: Restore did not complete the restore: $(progress_files)"
      wait_for 20 eval 'gui_shot "$case-restored" && [ "$(gui_buttons "$case-restored" | wc -l)" -ge 1 ]' || true
      unzip -tq "$archive" >/dev/null || fail "$case: the restored archive is not a standard ZIP"
      rm -rf merged && mkdir merged && cp -a "$dest/." merged/ && unzip -q "$archive" -d merged ||
        fail "$case: the restored archive does not extract"
      [ "$(tree_manifest merged)" = "$(tree_manifest src)" ] ||
        fail "$case: the restored archive and the extracted files are not the source tree"
      ;;
    resume)
      # Tab to Resume extraction; Return there does nothing (the ring goes on with Tab), Space presses it.
      gui_key Tab
      gui_shot "$case-focused"
      gui_key Return Tab
      wait_for 10 eval 'gui_shot "$case-after-return" && ! cmp -s "$work/$case-focused.rgb" "$work/$case-after-return.rgb"' || true
      [ "$(gui_buttons "$case-after-return" | wc -l)" = 3 ] && grep -q '"restoring"' "$archive.kestrune" ||
        fail "$case: Return on the focused Resume extraction pressed it"
      gui_key shift+Tab space
      wait_for 30 eval '[ ! -e "$archive" ] && [ -z "$(progress_files)" ]' ||
        fail "$case: Resume did not finish the extraction: $(ls "Фото 2024")"
      wait_for 20 eval 'gui_shot "$case-resumed" && [ "$(gui_buttons "$case-resumed" | wc -l)" -ge 1 ]' || true
      [ "$(tree_manifest "$dest")" = "$(tree_manifest src)" ] || fail "$case: the destination is not the source tree"
      ;;
  esac
  gui_key ctrl+q
  gui_end
  [ "$gui_status" = 0 ] || fail "$case: ended with $gui_status: $(cat "$gui_err")"
done <<'CASES'
light restore
dark resume
ar restore
CASES
finish
