#!/usr/bin/env bash
# Cost: 24 seconds, roughly, on the slower of the release and checked builds.
# Opening archives in the whole window: one given on the command line names
# the window (the seconds it took are printed), one dropped on the start page through XDND
# opens too, and the start page's context-menu box says whether the menus
# are installed, both ways. The screenshots are kept under build/artefacts/gui_open/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip
need_python Xlib python3-xlib

(cd "$work" && echo hello >t.txt && zip -q tiny.zip t.txt && rm t.txt)

# Waits at most $2 seconds for the window's title to read $1; prints the last title read.
title_within() {
  local name="" deadline=$((SECONDS + $2))
  while :; do
    name="$(xdotool getwindowname "$gui_window" 2>/dev/null)"
    [ "$name" = "$1" ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && break
    sleep 0.05
  done
  echo "$name"
  return 1
}

# Started by hand: the archive page is not drawn here, so gui_start's wait
# for a drawn window does not apply; the title is looked for from the start.
printf '{}\n' >"$HOME/.config/kestrune/settings.json"
gui_display
started="$(date +%s%N)"
"$gui_bin" "$work/tiny.zip" >"$gui_out" 2>"$gui_err" </dev/null &
gui_pid=$!
at_exit "kill_own $gui_pid"
gui_window="$(timeout 120 xdotool search --all --sync --onlyvisible --pid "$gui_pid" --name '^tiny\.zip - Kestrune$' 2>/dev/null | head -n 1)"
ms=$(( ($(date +%s%N) - started) / 1000000 ))
if [ -z "$gui_window" ]; then
  fail "command line: no window named 'tiny.zip - Kestrune': $(cat "$gui_err")"
else
  # How long it took is told, not judged: a busy machine is no fault of the
  # program's, and time is measured beside the peers, not in a test.
  echo "command line: the title came after $ms ms"
  gui_size
  gui_shot command-line
fi
gui_stop

# "Open archive…" asks with a file dialog (Qt Quick's own here, with no
# desktop dialog to hand), which starts in the current folder: picking
# tiny.zip and "Open" opens it.
if gui_start '{}'; then
  gui_click 437 383
  for tries in $(seq 100); do
    gui_shot open-dialog
    # The dialog's file list: tiny.zip's row is the third.
    [ "$(gui_count open-dialog 240 310 300 325 dark)" -gt 20 ] && break
    sleep 0.05
  done
  gui_click 267 317
  gui_click 636 507
  got="$(title_within "tiny.zip - Kestrune" 120)" || fail "Open archive…: the title is '$got'"
  gui_stop
fi

if gui_start '{}'; then
  out="$(gui_drop 490 330 "file://$work/tiny.zip")"
  grep -q "finished" <<<"$out" || fail "drop: $out"
  got="$(title_within "tiny.zip - Kestrune" 120)" || fail "drop: the title is '$got'"
  gui_shot dropped
  gui_stop
fi

# Quit as soon as a zip of a million entries shows, while its space plan is
# still being made on its thread: the program ends at once with status 0.
"$gui_python" - "$work/big.zip" <<'PY'
import struct, sys, zlib
out = open(sys.argv[1], "wb")
central, offset = [], 0
for i in range(1000000):
    name = b"top/dir%03d/file%d.txt" % (i % 500, i)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0, 0, 0, 0, len(name), 0) + name
    central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, 0, 0, 0, 0, len(name), 0, 0, 0, 0,
                               0, offset) + name)
    out.write(local)
    offset += len(local)
directory = b"".join(central)
out.write(directory)
# More entries than the classic end record counts: the zip64 end record and its locator.
end64 = offset + len(directory)
out.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, len(central), len(central), len(directory), offset))
out.write(struct.pack("<IIQI", 0x07064B50, 0, end64, 1))
out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(directory), offset, 0))
out.close()
PY
PY_STATUS=$?
[ "$PY_STATUS" -eq 0 ] || fail "could not write big.zip"
"$gui_bin" "$work/big.zip" >"$gui_out" 2>"$gui_err" </dev/null &
gui_pid=$!
gui_window="$(timeout 60 xdotool search --all --sync --onlyvisible --pid "$gui_pid" --name '^big\.zip - Kestrune$' 2>/dev/null | head -n 1)"
if [ -z "$gui_window" ]; then
  fail "big.zip never opened: $(cat "$gui_err")"
  gui_stop
else
  gui_key ctrl+q
  gui_end
  [ "$gui_status" = 0 ] || fail "quit during the plan: status $gui_status: $(cat "$gui_err")"
fi
rm -f "$work/big.zip"

# The dark pixels inside the check box (its tick), once the start-up check
# has had its say: with the menus installed the tick comes, without it never does.
box_ink() {
  gui_start '{}' || return 1
  local tries n=0
  for tries in $(seq 100); do
    gui_shot "menus-$1"
    n="$(gui_count "menus-$1" 359 621 369 632 dark)"
    [ "$2" = ticked ] && [ "$n" -gt 5 ] && break
    [ "$2" = empty ] && [ "$tries" -ge 20 ] && break
    sleep 0.05
  done
  gui_stop
  echo "$n"
}
without="$(box_ink absent empty)"
"$gui_bin" --register-shell >"$work/register.out" 2>&1 || fail "register: $(cat "$work/register.out")"
with="$(box_ink installed ticked)"
[ "${with:-0}" -gt $((${without:-0} + 5)) ] || fail "the box shows the same with the menus installed ($with) as without ($without)"
"$gui_bin" --unregister-shell >"$work/register.out" 2>&1 || fail "unregister: $(cat "$work/register.out")"
again="$(box_ink absent-again empty)"
[ "${again:-0}" -le $((${without:-0} + 5)) ] || fail "the box stays ticked once the menus are removed ($again, $without before)"

finish
