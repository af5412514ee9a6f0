#!/usr/bin/env bash
# Cost: 10 seconds, roughly, on the slower of the release and checked builds.
# The archive page in the whole window, drawn by the program's own window
# over a harness that sets an open archive as the controller would: one
# screenshot per appearance, in Arabic and of a partly extracted archive (kept under
# build/artefacts/gui_archive_page/), and known pixels of the page's lines:
# three across the page, the body's line 1 px wide at the 260 px disk
# column's edge (the column on the right, on the left in Arabic), the disk
# panel's heading inside that column; Ctrl+F from the encoding choice takes
# the typing to the name filter. "Extract to" shows its path as a label, not
# as a field that takes no typing: no field's fill or frame between the row's
# label and Browse…, the path readable (4.5:1) at the reading start (beside
# the label in Arabic), and one too long for the row cut at its start with
# "…", its end (the folder's name) shown beside Browse… (light English, dark
# Arabic).
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
gui_bin="$KESTRUNE_BUILD_DIR/tests/window-harness"
gui_title=' - Kestrune$'
[ -x "$gui_bin" ] || { fail "no $gui_bin (build the window-harness target)"; finish; }

cat >"$work/archive.json" <<'JSON'
{"view_state": 2, "archive_name": "photos.zip", "archive_summary": "ZIP · 4 entries · 40 MB",
 "encoding_index": 0, "destination_path": "/home/user/Downloads",
 "plan_display": {"known": true, "fits": true, "available_text": "120 GB", "in_place_text": "1.0 GB",
                  "standard_text": "2.0 GB", "reserve_text": "2.0 GB", "after_text": "118 GB", "fill": 0.2},
 "rows": [{"name": "Holiday", "folder": true, "expanded": true}, {"name": "beach.jpg", "depth": 1, "size": 4000000},
          {"name": "notes.txt", "size": 1200}, {"name": "video.mp4", "size": 36000000}]}
JSON
# Partly extracted and kept: the names' notice under the locked encoding, the panel's note.
python3 - "$work/archive.json" "$work/partly.json" <<'PY'
import json, sys
values = json.load(open(sys.argv[1]))
values.update({"archive_state": 1, "encoding_locked": True, "archive_kept": True, "entries_locked": True})
json.dump(values, open(sys.argv[2], "w"))
PY
# A destination far longer than the row, of names not in ASCII.
tail_name="Ferien am Meer – 海辺の写真"
python3 - "$work/archive.json" "$work/long.json" "$tail_name" <<'PY'
import json, sys
values = json.load(open(sys.argv[1]))
values["destination_path"] = ("/home/user/Документы/Фотографии из отпуска на побережье 2024/"
                              "Alle Bilder und Videos aus dem Sommer/" + sys.argv[3])
json.dump(values, open(sys.argv[2], "w"))
PY
gui_render_text "$work/tail.png" 400 30 "$tail_name"
# Its width in ink: the path's end is looked at over as much.
tail_width="$("$gui_python" - "$work/tail.png" "$(dirname "$0")/../../qml" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from probe import read_png
w, h, rgba = read_png(sys.argv[1])
xs = [x for y in range(h) for x in range(w) if sum(255 - c for c in rgba[y][4 * x:4 * x + 3]) > 60]
print(max(xs) - min(xs) + 1)
PY
)"

# "Extract to"'s row, from the row's label to Browse… (80 px wide, on the left in Arabic).
path_room() { if [ "$1" = ar ]; then echo 112 462 840 494; else echo 140 462 868 494; fi; }
# The line's colour over the page: white at alpha 31 over (28,28,28), black at 26 over (250,250,250).
# appearance  language  archive  line colour  the column's left edge
while read -r appearance language archive line column; do
  name="$appearance-$language-$archive"
  gui_start '{}' "$appearance" "$language" "@$work/$archive.json" || continue
  gui_shot "$name"
  right=$((gui_width - 1))
  # In the page's margin on the column's side: only the page's lines cross there.
  if [ "$language" = ar ]; then probe_x=3; else probe_x=$((right - 3)); fi
  read -r -a rows <<<"$(gui_rows "$name" "$probe_x" "$line")"
  [ "${#rows[@]}" = 3 ] || fail "$name: lines across the page at y ${rows[*]:-none}, not three"
  if [ "${#rows[@]}" = 3 ]; then
    # The body between the second and third: its line at the column's edge, 1 px wide.
    mid=$(((rows[1] + rows[2]) / 2))
    if [ "$language" = ar ]; then edge=260; else edge=$((column - 1)); fi
    # One read: the three rows at both edges of the page, then the edge and either side of it.
    points=()
    for y in "${rows[@]}"; do points+=(2 "$y" $((right - 2)) "$y"); done
    points+=("$edge" "$mid" $((edge - 1)) "$mid" $((edge + 1)) "$mid")
    read -r -a seen <<<"$(gui_pixel "$name" "${points[@]}")"
    # The same three rows at the page's other edge.
    for i in 0 1 2; do
      [ "${seen[2 * i]}" = "$line" ] && [ "${seen[2 * i + 1]}" = "$line" ] ||
        fail "$name: the line at y ${rows[i]} does not cross the page"
    done
    [ "${seen[6]}" = "$line" ] || fail "$name: no line at x $edge: ${seen[6]}"
    for i in 7 8; do
      [ "${seen[i]}" != "$line" ] || fail "$name: the body's line is wider than 1 px at x ${points[2 * i]}"
    done
    # "Disk space" stands in the column, 16 px in.
    read -r x0 _ x1 _ <<<"$(gui_bbox "$name" "$column" $((rows[1] + 2)) $((column + 260)) $((rows[1] + 40)) ink)"
    [ "${x0:-0}" -ge $((column + 14)) ] && [ "${x1:-9999}" -le $((column + 246)) ] ||
      fail "$name: the disk panel's heading at $x0..$x1, not inside the column at $column"
    # Ctrl+F from the encoding choice (its list opened and closed) puts the typing into the filter.
    if [ "$name" = light-en-archive ]; then
      filter=(70 $((rows[1] + 6)) 590 $((rows[1] + 34)))
      # The placeholder ends well left of where a long typed name reaches.
      read -r _ _ before _ <<<"$(gui_bbox "$name" "${filter[@]}" dark)"
      # The choice's list, once open, covers the rows beside the names.
      list=(146 $((rows[1] + 40)) 626 $((rows[1] + 140)))
      baseline="$(gui_count "$name" "${list[@]}" dark)"
      list_shown() {
        gui_shot "$name-list"
        [ "$(gui_count "$name-list" "${list[@]}" dark)" -gt $((baseline + 50)) ]
      }
      gui_click 300 $(((rows[0] + rows[1]) / 2 + 24))
      for tries in $(seq 40); do list_shown && break; sleep 0.05; done
      list_shown || fail "$name: the encoding choice's list did not open"
      gui_key Escape
      for tries in $(seq 40); do list_shown || break; sleep 0.05; done
      gui_key ctrl+f
      gui_type "mmmmmmmmmmmmmmmmmmmmmmmmm"
      reach=0
      for tries in $(seq 40); do
        gui_shot "$name-filter"
        read -r _ _ reach _ <<<"$(gui_bbox "$name-filter" "${filter[@]}" dark)"
        [ "${reach:-0}" -ge 250 ] && break
        sleep 0.05
      done
      [ "${before:-0}" -lt 200 ] && [ "${reach:-0}" -ge 250 ] ||
        fail "$name: Ctrl+F did not take the typing to the filter (text to x ${before:-?}, then ${reach:-?})"
    fi
  fi
  # A partly extracted archive keeps its destination: no "Extract to" row.
  if [ "$archive" != partly ]; then
    read -r -a room <<<"$(path_room "$language")"
    why="$(gui_unframed "$name" "${room[@]}")" || fail "$name: \"Extract to\" draws its path as a field: $why"
    read -r i0 _ i1 _ <<<"$(gui_bbox "$name" "${room[@]}" ink)"
    [ "$i0" != none ] || { fail "$name: no path beside \"Extract to\""; i0=0 i1=0; }
    # The reading start: 8 px into the room; a long path reaches both ends, its "…" first.
    near_start=$((i0 - room[0] <= 12)) near_end=$((room[2] - i1 <= 12))
    if [ "$archive" = long ]; then
      [ "$near_start$near_end" = 11 ] || fail "$name: the long path fills $i0..$i1 of ${room[0]}..${room[2]}"
      # Its end against the render, at the best of a few pixels' shifts (the window's glyphs may stand apart).
      like=0
      for shift in -3 -2 -1 0 1 2 3; do
        like="$(printf '%s\n' "$like" "$(gui_likeness "$name" $((i1 - tail_width + 1 + shift)) "${room[1]}" $((i1 + 3)) "${room[3]}" \
          "$work/tail.png")" | sort -n | tail -n 1)"
      done
      awk -v l="$like" 'BEGIN { exit !(l > 0.8) }' || fail "$name: the long path does not end in \"$tail_name\" (likeness $like)"
    elif [ "$language" = ar ]; then
      [ "$near_end" = 1 ] || fail "$name: the path stands at $i0..$i1, not beside its label (${room[2]})"
    else
      [ "$near_start" = 1 ] || fail "$name: the path stands at $i0..$i1, not at the row's start (${room[0]})"
    fi
  fi
  gui_stop
done <<'CASES'
dark  en archive 56,56,56    720
light en archive 225,225,225 720
light ar archive 225,225,225 0
dark  en partly  56,56,56    720
light en long    225,225,225 720
dark  ar long    56,56,56    0
CASES
finish
