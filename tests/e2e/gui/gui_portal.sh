#!/usr/bin/env bash
# Appearance "system" follows the desktop's settings portal, here a stand-in
# on a private session bus: color-scheme 1 gives the dark start page, 2 the
# light one (no portal at all: gui_look); a change to 1 while the window is
# open turns it dark; the desktop's accent colours the highlighted button.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools dbus-daemon python3
source "$(dirname "$0")/../xwindow.bash"
need_python "dbus, gi" python3-dbus python3-gi

mkfifo "$work/bus.fifo"
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus.fifo" >"$work/bus.log" 2>&1 &
bus_pid=$!
at_exit "kill_own $bus_pid"
read -r -t 30 DBUS_SESSION_BUS_ADDRESS <"$work/bus.fifo" || { fail "no session bus: $(cat "$work/bus.log")"; finish; }
export DBUS_SESSION_BUS_ADDRESS

portal_pid=""
# portal_start KEY=VALUE...: the stand-in, told its later changes through a pipe.
portal_start() {
  rm -f "$work/portal.in" "$work/portal.out"
  mkfifo "$work/portal.in"
  # Made before the stand-in starts: tail ends at once on a file not there yet.
  : >"$work/portal.out"
  "$gui_python" "$(dirname "$script")/../portal.py" "$@" <"$work/portal.in" >>"$work/portal.out" 2>&1 &
  portal_pid=$!
  exec {portal_fd}>"$work/portal.in"
  at_exit "kill_own $portal_pid"
  # Its first line comes once it owns its bus name.
  read -r -t 30 line < <(tail -f "$work/portal.out" 2>/dev/null | head -n 1)
  [ "${line:-}" = ready ] || fail "the portal did not start: $(cat "$work/portal.out")"
}
# Other children hold the pipe open too: the stand-in is ended, not left to see its end.
portal_stop() {
  exec {portal_fd}>&-
  kill "$portal_pid" 2>/dev/null
  wait "$portal_pid" 2>/dev/null
}

# color-scheme  the page's background
while read -r scheme background; do
  portal_start "color-scheme=$scheme"
  gui_start '{"appearance": "system"}' || { portal_stop; continue; }
  gui_shot "scheme-$scheme"
  got="$(gui_pixel "scheme-$scheme" 6 330)"
  [ "$got" = "$background" ] || fail "color-scheme $scheme: background $got, not $background"
  gui_stop
  portal_stop
done <<'CASES'
1 28,28,28
2 250,250,250
0 250,250,250
CASES

# A change while the window is open; the page turns dark at its next frame.
portal_start "color-scheme=2"
if gui_start '{"appearance": "system"}'; then
  echo "color-scheme=1" >&"$portal_fd"
  for tries in $(seq 100); do
    gui_shot turned-dark
    got="$(gui_pixel turned-dark 6 330)"
    [ "$got" = 28,28,28 ] && break
    sleep 0.05
  done
  [ "$got" = 28,28,28 ] || fail "SettingChanged to 1: background $got"
  gui_stop
fi
portal_stop

# A red desktop accent: the highlighted button's frame turns red at the
# light accent's lightness; with no accent it is the blue default.
for accent in "" "1,0,0"; do
  portal_start "color-scheme=2" ${accent:+"accent-color=$accent"}
  gui_start '{"appearance": "light"}' || { portal_stop; continue; }
  gui_shot "accent-${accent:-none}"
  reddish="$(gui_count "accent-${accent:-none}" 360 360 620 405 red)"
  bluish="$(gui_count "accent-${accent:-none}" 360 360 620 405 accent)"
  if [ -n "$accent" ]; then
    [ "$reddish" -ge 4 ] && [ "$bluish" -eq 0 ] || fail "accent red: $reddish red and $bluish blue pixels"
  else
    [ "$reddish" -eq 0 ] && [ "$bluish" -ge 4 ] || fail "no accent: $reddish red and $bluish blue pixels"
  fi
  gui_stop
  portal_stop
done
finish
