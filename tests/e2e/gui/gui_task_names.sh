#!/usr/bin/env bash
# Cost: 50 seconds, roughly, on the slower of the release and checked builds.
# Task windows name their archive, as a person tells two of them apart: a
# test that passed and one that failed are titled "Test complete - NAME"
# and "Test failed - NAME", the line under the title names the archive once
# the test ended, and a test of two archives in one window counts the
# entries of both and names both under its title and in it; with a damaged
# archive among them it is titled as failed and says so in red; joined
# extractions say "The archives were removed."; a cancelled password prompt
# is titled "Extraction cancelled"; Cancel while a batch's second archive
# is tested ends on the batch's summary, the first's failure told.
# Screenshots in build/artefacts/gui_task_names/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }

mkdir -p src
for n in 1 2 3; do echo "file $n" >"src/f$n.txt"; done
(cd src && zip -q "$work/good.zip" f1.txt f2.txt && zip -q "$work/more.zip" f1.txt f2.txt f3.txt &&
  zip -q -0 "$work/bad.zip" f1.txt f2.txt) || fail "could not make the archives"
# One byte of f1.txt's stored data changed: its checksum no longer matches.
"$gui_python" - "$work/bad.zip" <<'PY' || fail "could not damage bad.zip"
import struct, sys, zipfile
path = sys.argv[1]
info = zipfile.ZipFile(path).getinfo("f1.txt")
with open(path, "r+b") as f:
    f.seek(info.header_offset + 26)
    name, extra = struct.unpack("<HH", f.read(4))
    f.seek(name + extra, 1)
    first = f.read(1)
    f.seek(-1, 1)
    f.write(bytes([first[0] ^ 0x20]))
PY

gui_title='.'
title_is() { [ "$(xdotool getwindowname "$gui_window" 2>/dev/null)" = "$1" ]; }
# archive  title when ended
while read -r archive title; do
  gui_start '{"close_when_done": false, "appearance": "light"}' --test "$work/$archive" || continue
  wait_for 30 title_is "$title" || fail "$archive: the window is titled '$(xdotool getwindowname "$gui_window")', not '$title'"
  gui_shot "tested-$archive"
  gui_close
  gui_end
done <<'CASES'
good.zip Test complete - good.zip
bad.zip  Test failed - bad.zip
CASES

# The sentences as the window draws them: the two archives' entries, or the last one's alone.
for count in 5 3; do
  QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 900x30 --png "$work/passed-$count.png" \
    --tree /dev/null --properties "{\"width\": 900, \"status\": {\"state\": 6, \"message\": \"Test passed: $count entries verified.\"}}" \
    2>/dev/null || fail "ui-probe could not render the sentence of $count entries"
done
if gui_start '{"close_when_done": false, "appearance": "light"}' --test "$work/good.zip" "$work/more.zip"; then
  wait_for 30 title_is "Test complete - good.zip, more.zip" || fail "the joined test is titled '$(xdotool getwindowname "$gui_window")'"
  # The result sentence is the last line of ink above the buttons.
  gui_shot joined
  read -r both last <<<"$(gui_likeness joined 10 60 "$((gui_width - 10))" "$((gui_height - 60))" "$work/passed-5.png" "$work/passed-3.png" | tr '\n' ' ')"
  awk -v b="${both:-0}" -v l="${last:-0}" 'BEGIN { exit !(b > 0.9 && b > l) }' ||
    fail "the joined test does not say 'Test passed: 5 entries verified.' (likeness $both; to 3 entries $last)"
  joined_line="$(gui_bbox joined 0 40 "$gui_width" 57 ink)"
  gui_close
  gui_end
fi
# The line under the title of the joined test names both archives, not the
# last one alone: far longer than "Archive: good.zip" of good.zip's own test.
if gui_start '{"close_when_done": false, "appearance": "light"}' --test "$work/good.zip"; then
  wait_for 30 title_is "Test complete - good.zip" || fail "good.zip's test did not end"
  gui_shot single
  single_line="$(gui_bbox single 0 40 "$gui_width" 57 ink)"
  gui_close
  gui_end
  read -r j0 _ j1 _ <<<"${joined_line:-none}"
  read -r s0 _ s1 _ <<<"$single_line"
  [ $((j1 - j0)) -gt $(((s1 - s0) * 15 / 10)) ] 2>/dev/null ||
    fail "the joined test's line under the title ($joined_line) names no more than good.zip's own ($single_line)"
fi
# A damaged archive among them: the batch is titled as failed over every
# archive, and its sentence, which names bad.zip with its reason, is red;
# the line of those that passed under it is not.
while read -r appearance language; do
  gui_start "{\"close_when_done\": false, \"appearance\": \"$appearance\", \"language\": \"$language\"}" \
    --test "$work/good.zip" "$work/bad.zip" "$work/more.zip" || continue
  wait_for 30 eval '[[ "$(xdotool getwindowname "$gui_window")" == *"good.zip, bad.zip, more.zip" ]] && [[ "$(xdotool getwindowname "$gui_window")" != *ing* ]]' ||
    fail "$language: the batch never ended: '$(xdotool getwindowname "$gui_window")'"
  [ "$language" != en ] || title_is "Test failed - good.zip, bad.zip, more.zip" ||
    fail "the batch with bad.zip is titled '$(xdotool getwindowname "$gui_window")'"
  wait_for 10 eval 'gui_shot "failed-$appearance-$language" && [ "$(gui_count "failed-$appearance-$language" 0 90 "$gui_width" 200 red)" -gt 100 ]' ||
    fail "$language: the failed batch's sentence is not red"
  # The line of good.zip and more.zip, which passed, is the last one, in the text's colour, not red.
  read -r _ _ _ inked <<<"$(gui_bbox "failed-$appearance-$language" 0 90 "$gui_width" 200 ink)"
  read -r _ _ _ reddened <<<"$(gui_bbox "failed-$appearance-$language" 0 90 "$gui_width" 200 red)"
  [ "${reddened:-0}" -lt $((${inked:-0} - 6)) ] ||
    fail "$language: the line of the archives that passed is drawn in red (red down to ${reddened:-none}, ink down to ${inked:-none})"
  gui_close
  gui_end
done <<'CASES'
light en
dark  ar
light zh_CN
CASES
# Joined extractions name both archives in the title and say "archives", in the plural.
for count in one many; do
  if [ "$count" = one ]; then said="The archive was removed."; else said="The archives were removed."; fi
  QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 440x30 --png "$work/extracted-$count.png" \
    --tree /dev/null --properties "{\"width\": 440, \"status\": {\"state\": 6, \"message\": \"All entries were extracted. $said\"}}" \
    2>/dev/null || fail "ui-probe could not render the sentence of $count"
done
mkdir -p x1 x2 && echo one >x1/a.txt && echo two >x2/b.txt
(zip -qr "$work/x1.zip" x1 && zip -qr "$work/x2.zip" x2 && rm -rf x1 x2) || fail "could not make x1.zip and x2.zip"
if gui_start '{"close_when_done": false, "appearance": "light"}' --extract-here "$work/x1.zip" "$work/x2.zip"; then
  wait_for 60 title_is "Extraction complete - x1.zip, x2.zip" ||
    fail "the joined extraction is titled '$(xdotool getwindowname "$gui_window")'"
  gui_shot extracted
  read -r many one <<<"$(gui_likeness extracted 10 90 "$((gui_width - 10))" "$((gui_height - 60))" "$work/extracted-many.png" "$work/extracted-one.png" | tr '\n' ' ')"
  awk -v m="${many:-0}" -v o="${one:-0}" 'BEGIN { exit !(m > 0.9 && m > o) }' ||
    fail "the joined extraction does not say 'The archives were removed.' (likeness $many; to the singular $one)"
  gui_close
  gui_end
fi
# The line under the title names where each archive went: with x2.zip in a
# folder of its own, both folders ("Destinations: …, …/其他"), far longer than
# the one folder both went to above, not the last archive's folder alone.
same_line="$(gui_bbox extracted 0 40 "$gui_width" 57 ink)"
mkdir -p "$work/其他"
mkdir -p x1 x2 && echo one >x1/a.txt && echo two >x2/b.txt
(zip -qr "$work/x1.zip" x1 && zip -qr "$work/其他/x2.zip" x2 && rm -rf x1 x2) || fail "could not make x1.zip and 其他/x2.zip"
if gui_start '{"close_when_done": false, "appearance": "light"}' --extract-here "$work/x1.zip" "$work/其他/x2.zip"; then
  wait_for 60 title_is "Extraction complete - x1.zip, x2.zip" ||
    fail "the extraction into two folders is titled '$(xdotool getwindowname "$gui_window")'"
  gui_shot two_folders
  two_line="$(gui_bbox two_folders 0 40 "$gui_width" 57 ink)"
  gui_close
  gui_end
  read -r s0 _ s1 _ <<<"$same_line"
  read -r t0 _ t1 _ <<<"$two_line"
  [ $((t1 - t0)) -gt $(((s1 - s0) * 16 / 10)) ] 2>/dev/null ||
    fail "the line under the title ($two_line) does not name both folders (one folder: $same_line)"
  [ -e "$work/其他/x2/b.txt" ] || fail "x2.zip was not extracted beside itself"
fi
# A user's Cancel of the password prompt is titled as a cancel, not as a failure.
(cd src && zip -q -P secret "$work/locked.zip" f1.txt) || fail "could not make locked.zip"
if gui_start '{"close_when_done": false, "appearance": "light"}' --extract-here "$work/locked.zip"; then
  wait_for 30 eval 'gui_shot asked && [ "$(gui_pixel asked 4 4)" != "250,250,250" ]' || fail "locked.zip asked for no password"
  gui_key Escape
  wait_for 30 title_is "Extraction cancelled - locked.zip" ||
    fail "a cancelled password prompt is titled '$(xdotool getwindowname "$gui_window")'"
  gui_shot cancelled
  gui_close
  gui_end
fi
# A test cancelled in a batch (its password prompt dismissed) is listed as
# cancelled under the header, not among those that did not pass.
gui_render_text "$work/list-cancelled.png" 440 30 "Test cancelled: locked.zip."
gui_render_text "$work/list-failed.png" 440 30 "Did not pass the test: locked.zip."
if gui_start '{"close_when_done": false, "appearance": "light"}' --test "$work/good.zip" "$work/locked.zip"; then
  wait_for 30 eval 'gui_shot batch-asked && [ "$(gui_pixel batch-asked 4 4)" != "250,250,250" ]' || fail "locked.zip's test asked for no password"
  gui_key Escape
  wait_for 30 eval '[[ "$(xdotool getwindowname "$gui_window")" == *"good.zip, locked.zip" ]] && [[ "$(xdotool getwindowname "$gui_window")" != *ing* ]]' ||
    fail "the batch with a cancelled test never ended: '$(xdotool getwindowname "$gui_window")'"
  gui_shot batch-cancelled
  read -r listed failed <<<"$(gui_likeness batch-cancelled 10 76 "$((gui_width - 10))" 94 "$work/list-cancelled.png" "$work/list-failed.png" | tr '\n' ' ')"
  awk -v l="${listed:-0}" -v f="${failed:-1}" 'BEGIN { exit !(l > 0.8 && l > f + 0.1) }' ||
    fail "the cancelled test is not listed as cancelled (likeness ${listed:-none}; to \"Did not pass the test\" ${failed:-none})"
  gui_close
  gui_end
fi
# Cancel while the second archive of a test is tested: the window stays and
# ends on the batch's summary, which says that dmg.zip did not pass and that
# the one cancelled was cancelled (light, dark); Close then ends it with 0.
# The second one's reads are slowed (strace, from the start) so that the
# Cancel comes while it is tested.
mkdir -p Données
"$gui_python" - "$work/Données/dmg.zip" <<'PY' || fail "could not make dmg.zip"
import os, sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    for name in ("a.bin", "b.bin", "c.bin"):
        z.writestr(name, os.urandom(30000))
info = zipfile.ZipFile(path).getinfo("c.bin")
data = bytearray(open(path, "rb").read())
data[info.header_offset + 30 + len(info.filename) + len(info.extra) + 15000] ^= 0xFF
open(path, "wb").write(bytes(data))
PY
mkdir -p big && for k in 1 2 3 4; do head -c 8000000 /dev/urandom >"big/p$k.bin"; done
(cd big && zip -q0 "$work/Données/большой.zip" p1.bin p2.bin p3.bin p4.bin) || fail "could not make большой.zip"
cat >"$work/slowed-gui" <<SH
#!/bin/sh
exec strace -D -f -qq -o /dev/null -P "$work/Données/большой.zip" -e trace=read,pread64 \
  -e inject=read:delay_exit=300000 -e inject=pread64:delay_exit=300000 "$gui_bin" "\$@"
SH
chmod +x "$work/slowed-gui"
gui_render_text "$work/list-stopped.png" 440 30 "Did not pass the test: dmg.zip. Test cancelled: большой.zip."
gui_render_text "$work/list-both-failed.png" 440 30 "Did not pass the test: dmg.zip, большой.zip."
for look in light dark; do
  gui_bin="$work/slowed-gui" gui_start "{\"close_when_done\": false, \"appearance\": \"$look\"}" \
    --test "$work/Données/dmg.zip" "$work/Données/большой.zip" || continue
  wait_for 30 title_is "Testing большой.zip" || fail "$look: большой.zip was never tested: '$(xdotool getwindowname "$gui_window")'"
  gui_shot "second-$look"
  # Cancel, the only button while it is tested.
  read -r x0 y0 x1 y1 _ <<<"$(gui_buttons "second-$look" | tail -n 1 | tr , ' ')"
  gui_click $(((${x0:-0} + ${x1:-0}) / 2)) $(((${y0:-0} + ${y1:-0}) / 2))
  if wait_for 30 title_is "Test cancelled - dmg.zip, большой.zip"; then
    gui_shot "stopped-$look"
    read -r listed failed <<<"$(gui_likeness "stopped-$look" 10 76 "$((gui_width - 10))" 94 "$work/list-stopped.png" "$work/list-both-failed.png" | tr '\n' ' ')"
    awk -v l="${listed:-0}" -v f="${failed:-1}" 'BEGIN { exit !(l > 0.8 && l > f) }' ||
      fail "$look: the summary does not say dmg.zip failed and большой.zip was cancelled (likeness ${listed:-none}; to both failed ${failed:-none})"
  else
    fail "$look: Cancel did not end on the batch's summary: '$(xdotool getwindowname "$gui_window" 2>/dev/null)' (the program ended: $(kill -0 "$gui_pid" 2>/dev/null || echo yes))"
  fi
  gui_close
  gui_end
  [ "$gui_status" = 0 ] || fail "$look: the window ended with $gui_status: $(cat "$gui_err")"
done
# The same line in Arabic and Chinese, for the eye.
while read -r appearance language; do
  gui_start "{\"close_when_done\": false, \"appearance\": \"$appearance\", \"language\": \"$language\"}" \
    --test "$work/good.zip" "$work/more.zip" || continue
  wait_for 30 eval '[[ "$(xdotool getwindowname "$gui_window")" == *more.zip* ]]'
  sleep 3
  gui_shot "joined-$appearance-$language"
  gui_close
  gui_end
done <<'CASES'
dark  ar
light zh_CN
CASES
finish
