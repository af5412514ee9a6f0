#!/usr/bin/env bash
# The task window as a file manager starts it, with standard input at
# /dev/null: it extracts every archive of the request and of the requests
# handed to it meanwhile, in order, and closes when all completed; a failed
# archive does not stop the others and keeps the window open. "Extract to a
# new folder" with a default folder that is gone says so and extracts
# nothing; "Extract files…" whose folder choice is cancelled runs nothing. The verdict of a run short of space is red, and the title
# stands at the right in Arabic; a test's result sentence stands 12 px under
# the header. Screenshots go to build/artefacts/gui_task_window/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip unzip tar 7zz
gui_title='.'
# The folder dialog shows times in the local zone: one zone, one picture.
export TZ=UTC

# zip_of NAME: NAME.zip holding the folder NAME with two files.
zip_of() {
  mkdir -p "$work/src/$1/inner"
  echo "$1 one" >"$work/src/$1/one.txt"
  echo "$1 two" >"$work/src/$1/inner/two.txt"
  (cd "$work/src" && zip -qr "$work/$1.zip" "$1")
}
# extracted ARCHIVE LISTING: every listed file is beside the archive.
extracted() {
  local entry
  while read -r entry; do
    [ -e "$work/$entry" ] || { fail "$1: $entry not extracted"; return 1; }
  done <<<"$2"
}
# dialog_shown NAME [row]: the folder dialog's buttons are drawn (and with
# "row", its first row's icon and name, over whatever ground the row has);
# its screenshot is NAME.
dialog_shown() {
  gui_shot "$1" && [ "$(gui_count "$1" 380 400 620 440 ink)" -gt 50 ] &&
    { [ -z "${2:-}" ] || [ "$(gui_count "$1" 45 137 595 168 drawn)" -gt 50 ]; }
}
dialog_drawn() {
  wait_for 30 dialog_shown "$@" && return 0
  fail "the folder dialog was never drawn (its last picture: $gui_artefacts/$1.png)"
  return 1
}
# When a path was made (its status change), to the nanosecond: an extracted file keeps the entry's own time.
stamp() { find "$1" -maxdepth 0 -printf '%C@\n'; }

# Two archives; a third handed over while the first waits for its replace
# question, which Return leaves open and Skip answers.
zip_of alpha
zip_of gamma
mkdir -p "$work/src/beta" && echo beta >"$work/src/beta/b.txt" && tar -czf "$work/b.tar.gz" -C "$work/src" beta
mv "$work/alpha.zip" "$work/a.zip" && mv "$work/gamma.zip" "$work/c.zip"
a_list="$(unzip -Z1 "$work/a.zip")" b_list="$(tar -tf "$work/b.tar.gz")" c_list="$(unzip -Z1 "$work/c.zip")"
mkdir -p "$work/alpha" && echo old >"$work/alpha/one.txt"
if gui_start '{}' --extract-here "$work/a.zip" "$work/b.tar.gz"; then
  started=$(date +%s%N)
  run_cmd "$gui_bin" --extract-here "$work/c.zip" </dev/null
  took=$((($(date +%s%N) - started) / 1000000))
  [ "$status" -eq 0 ] || fail "the second process: status $status: $err"
  # The first process waits at a question, so a second one that waited for
  # it would never end; the bound only tells waiting from handing over (how
  # fast the hand-over is, is the benchmark's to say: a bound of 0.3 s failed
  # on a loaded machine).
  [ "$took" -le 5000 ] || fail "the second process took $took ms to hand c.zip over"
  # The prompt dims the window's corner.
  for _ in $(seq 200); do
    gui_shot prompt && [ "$(gui_pixel prompt 4 4)" != "250,250,250" ] && break
    sleep 0.05
  done
  gui_key Return
  gui_shot after_return
  [ "$(cat "$work/alpha/one.txt")" = old ] || fail "Return replaced the existing file"
  [ -e "$work/a.zip" ] || fail "Return answered the question"
  gui_key Tab Tab Tab space
  # The skipped file is told: the window stays on its summary, which names every archive.
  wait_for 60 eval '[ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "Extraction complete - a.zip, b.tar.gz, c.zip" ]' ||
    fail "after a skip the window is '$(xdotool getwindowname "$gui_window" 2>/dev/null)', not on its summary"
  gui_shot skipped_one
  gui_close
  gui_end
  [ "$gui_status" = 0 ] || fail "the window ended with $gui_status: $(cat "$gui_err")"
  [ "$(cat "$work/alpha/one.txt")" = old ] || fail "Skip replaced the existing file"
  extracted a.zip "$a_list" && extracted b.tar.gz "$b_list" && extracted c.zip "$c_list"
  for archive in a.zip b.tar.gz c.zip; do
    [ ! -e "$work/$archive" ] || fail "$archive is still there"
  done
  [ "$(stamp "$work/gamma/one.txt")" \> "$(stamp "$work/beta/b.txt")" ] || fail "c.zip was not extracted last"
fi

# Three archives of the same files, every file in the way: "Do the same for
# the next 2 files" and Skip at each archive's question. The archives go
# with none of their files written, so the window stays on the summary that
# says so ("No file was extracted: all 9 files were already in the folder…")
# instead of closing as a clean run does.
mkdir -p "$work/src3/same" "$work/same"
for n in 1 2 3; do echo "new $n" >"$work/src3/same/f$n.txt" && echo "old $n" >"$work/same/f$n.txt"; done
(cd "$work/src3" && zip -qr "$work/s1.zip" same && 7zz a -bd -bso0 "$work/s2.7z" same && tar -czf "$work/s3.tar.gz" same) ||
  fail "could not make the three archives"
old_same="$(tree_manifest "$work/same")"
if gui_start '{}' --extract-here "$work/s1.zip" "$work/s2.7z" "$work/s3.tar.gz"; then
  window_is() { [ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "$1" ]; }
  summary="Extraction complete - s1.zip, s2.7z, s3.tar.gz"
  asking() { window_is "Extracting $1" && gui_shot "asks-$1" && [ "$(gui_pixel "asks-$1" 4 4)" != "250,250,250" ]; }
  for archive in s1.zip s2.7z s3.tar.gz; do
    # Its question (the window's corner dimmed while its archive is extracted), unless the batch has ended.
    wait_for 60 eval 'asking "$archive" || window_is "$summary"' ||
      { fail "$archive asked nothing: '$(xdotool getwindowname "$gui_window" 2>/dev/null)'"; break; }
    window_is "$summary" && break
    gui_key Tab space Tab Tab Tab space
  done
  wait_for 60 window_is "$summary" ||
    fail "after the skips the window is '$(xdotool getwindowname "$gui_window" 2>/dev/null)', not on its summary"
  kill -0 "$gui_pid" 2>/dev/null || fail "the window closed itself after skipping every file"
  gui_shot skipped_all
  # Nothing was written, so the summary says so, not that every entry was extracted.
  pngs=()
  for said in "No file was extracted: all 9 files were already in the folder and were skipped. The archives were removed." \
    "All entries were extracted. The archives were removed. 9 files already in the folder were skipped: the archive's copies were not extracted."; do
    QT_QPA_PLATFORM=offscreen "$KESTRUNE_BUILD_DIR/tests/ui-probe" --component ResultSummary --size 440x80 \
      --png "$work/said-${#said}.png" --tree /dev/null \
      --properties "{\"width\": 440, \"status\": {\"state\": 6, \"message\": \"$said\"}}" 2>/dev/null ||
      fail "ui-probe could not render '$said'"
    pngs+=("$work/said-${#said}.png")
  done
  read -r none all <<<"$(gui_likeness_last skipped_all 10 90 "$((gui_width - 10))" "$((gui_height - 60))" "${pngs[@]}" | tr '\n' ' ')"
  awk -v n="${none:-0}" -v a="${all:-1}" 'BEGIN { exit !(n > 0.9 && n > a + 0.1) }' ||
    fail "after skipping every file the summary does not say that no file was extracted (likeness ${none:-none}; to \"All entries were extracted\" ${all:-none})"
  gui_close
  gui_end
  [ "$(tree_manifest "$work/same")" = "$old_same" ] || fail "a skip changed the files in the way"
fi

# The second of three cut short: the third is extracted and the window stays.
rm -rf "$work/src"
for name in xa xb xc; do zip_of "$name"; done
truncate -s -200 "$work/xb.zip"
if gui_start '{}' --extract-here "$work/xa.zip" "$work/xb.zip" "$work/xc.zip"; then
  for _ in $(seq 200); do
    [ -e "$work/xc/inner/two.txt" ] && [ ! -e "$work/xc.zip" ] && break
    sleep 0.05
  done
  extracted xc.zip "$(cd "$work/src" && find xc -type f)"
  # The window stays after its last job.
  for _ in $(seq 20); do sleep 0.05; done
  kill -0 "$gui_pid" 2>/dev/null || fail "the window closed after a failed archive"
  gui_shot failed_middle
  # Nothing runs: the frame's close ends the program.
  gui_close
  gui_end
  [ "$gui_status" = 0 ] || fail "closed after its runs, the window ended with $gui_status"
fi

# The default destination folder is gone: the reason on standard error and
# in a window named Kestrune, which Return closes; nothing is extracted.
zip_of delta
gui_title='^Kestrune$'
if gui_start "{\"destination\": \"folder\", \"destination_folder\": \"$work/gone\"}" --extract-to "$work/delta.zip"; then
  xwininfo -root -tree | grep -q '"Kestrune"' || fail "no window named Kestrune"
  gui_shot unavailable
  gui_key Return
  gui_end
  [ "$gui_status" = 0 ] || fail "the notice ended with $gui_status"
  [ "$(cat "$gui_err")" = "kestrune-gui: The default destination folder $work/gone is not available. Connect its drive or choose another folder in Settings." ] ||
    fail "the notice said: $(cat "$gui_err")"
  [ -e "$work/delta.zip" ] && [ ! -e "$work/delta" ] && [ ! -e "$work/gone" ] || fail "--extract-to extracted something"
fi

# "Extract files…" asks for the folder first; cancelled, nothing runs and no task window opens.
if gui_start '{}' --extract-files "$work/delta.zip" || { gui_stop; false; }; then
  gui_shot pick_folder
  gui_key Escape
  gui_end
  [ "$gui_status" = 0 ] || fail "the cancelled folder choice ended with $gui_status: $(cat "$gui_err")"
  [ -e "$work/delta.zip" ] && [ ! -e "$work/delta" ] || fail "--extract-files ran without a folder"
fi
# A folder picked (the only one beside the archive, the dialog's first row, then Open): extracted into it.
# The row's time is one whose last digits a coarse look at the middle of
# the window misses: the dialog is drawn when its buttons and the row are.
mkdir -p "$work/pick/dest" && mv "$work/delta.zip" "$work/pick/"
touch -d '2026-12-28 08:20:01 UTC' "$work/pick/dest"
if gui_launch '{}' --extract-files "$work/pick/delta.zip" && dialog_drawn pick row || { gui_stop; false; }; then
  gui_click 100 150
  gui_click 480 420
  gui_end
  [ "$gui_status" = 0 ] || fail "the picked folder's run ended with $gui_status: $(cat "$gui_err")"
  [ -e "$work/pick/dest/delta/one.txt" ] && [ ! -e "$work/pick/delta.zip" ] || fail "not extracted into the picked folder"
fi
# Open at once in a folder without subfolders: extracted into that folder.
# Its empty list is one flat colour, which gui_start takes for not drawn yet.
zip_of delta && mkdir -p "$work/bare" && mv "$work/delta.zip" "$work/bare/"
if gui_launch '{}' --extract-files "$work/bare/delta.zip" && dialog_drawn bare || { gui_stop; false; }; then
  gui_click 480 420
  gui_end
  [ -e "$work/bare/delta/one.txt" ] || fail "a folder without subfolders could not be chosen: $(ls "$work/bare")"
fi
zip_of delta
gui_title='.'

# A test that stays open when done: the result sentence stands 12 px under
# the header, no band left where the run's sections were (the gap between
# the inks is those 12 px and the lines' own margins).
if gui_start '{"close_when_done": false, "appearance": "light"}' --test "$work/delta.zip"; then
  for _ in $(seq 200); do
    gui_shot tested
    # Three lines of ink: the title, the detail, the sentence.
    inked="$("$gui_python" - "$work/tested.rgb" "$gui_width" <<'PY'
import sys
data, width = open(sys.argv[1], "rb").read(), int(sys.argv[2])
ground = data[(5 * width + width - 5) * 3:(5 * width + width - 4) * 3]
inked = lambda y: any(sum(abs(a - b) for a, b in zip(data[(y * width + x) * 3:(y * width + x) * 3 + 3], ground)) > 60
                      for x in range(10, width // 2))
rows = [inked(y) for y in range(len(data) // (width * 3) - 70)]
runs = [(y, y) for y in range(len(rows)) if rows[y] and (y == 0 or not rows[y - 1])]
ends = [y for y in range(len(rows)) if rows[y] and (y + 1 == len(rows) or not rows[y + 1])]
print(" ".join(f"{a} {b}" for (a, _), b in zip(runs, ends)))
PY
)"
    read -r -a lines <<<"$inked"
    [ "${#lines[@]}" -ge 6 ] && break
    sleep 0.05
  done
  if [ "${#lines[@]}" = 6 ]; then
    gap=$((lines[4] - lines[3] - 1))
    [ "$gap" -ge 10 ] && [ "$gap" -le 16 ] || fail "the result sentence $gap px under the header's ink, not about 12"
  else
    fail "the tested window's lines of ink: ${lines[*]:-none}, not three"
  fi
  gui_close
  gui_end
fi

# Short of space (a reserve no disk has): the verdict in the light scheme's
# red, naming the window's own "Extract with … reserved" as the way on; in
# Arabic the title ends at the window's right margin.
for language in en ar; do
  gui_start "{\"appearance\": \"light\", \"language\": \"$language\", \"keep_free\": 1000000000000000}" \
    --extract-here "$work/delta.zip" || continue
  for _ in $(seq 200); do
    gui_shot "no_space_$language"
    [ "$(gui_count "no_space_$language" 20 40 460 200 ink)" -gt 0 ] &&
      [ "$(gui_bbox "no_space_$language" 0 0 "$gui_width" "$gui_height" red)" != none ] && break
    sleep 0.05
  done
  read -r _ r0 _ r1 <<<"$(gui_bbox "no_space_$language" 0 0 "$gui_width" "$gui_height" red)"
  verdict="$(gui_ink "no_space_$language" 0 "${r0:-0}" "$gui_width" $((${r1:-0} + 1)))"
  [ "$verdict" = "196,43,28" ] || fail "$language: the verdict in $verdict, not 196,43,28"
  # The way on is the window's own button, not a "Reserved space" field the task window does not have.
  if [ "$language" = en ]; then
    read -r missing reserved <<<"$(df -B1 --output=avail "$work" | tail -n 1 | python3 -c '
import sys
free = int(sys.stdin.read())
print("%.1f %.1f" % ((10**15 - free) / 1e12, (free - 22400) // 10**8 * 10**8 / 1e9))')"
    pngs=()
    for way in "choose \\\"Extract with $reserved GB reserved\\\" to go ahead." "lower \\\"Reserved space\\\" to go ahead."; do
      gui_render_text "$work/verdict-${#pngs[@]}.png" 440 120 \
        "Insufficient disk space. $missing TB more is required. All of it is the reserved space kept free: $way" \
        "wrapMode: Text.WordWrap; font.pixelSize: 15; font.weight: 600"
      pngs+=("$work/verdict-${#pngs[@]}.png")
    done
    read -r button field <<<"$(gui_likeness_last no_space_en 20 "${r0:-0}" 460 $((${r1:-0} + 1)) "${pngs[@]}" | tr '\n' ' ')"
    awk -v b="${button:-0}" -v f="${field:-1}" 'BEGIN { exit !(b > 0.6 && b > f + 0.1) }' ||
      fail "en: the verdict does not name \"Extract with $reserved GB reserved\" (likeness ${button:-none}; to \"Reserved space\" ${field:-none})"
  fi
  read -r x0 _ x1 _ <<<"$(gui_bbox "no_space_$language" 0 20 "$gui_width" 40 ink)"
  if [ "$language" = ar ]; then
    [ "${x1:-0}" -ge $((gui_width - 24)) ] && [ "${x0:-0}" -gt 60 ] || fail "ar: the title at $x0..$x1"
  else
    [ "${x0:-99}" -le 24 ] || fail "en: the title at $x0..$x1"
  fi
  gui_stop
done
finish
