#!/usr/bin/env bash
# kestrune-gui on folders, through the whole window under its own X server.
# --pack with several folders: this process keeps the first, and starts one
# process of its own for each later folder, in order, each showing its
# folder's pack view; files and missing paths are dropped. With no folder
# left no process is started and the window asks for one, whose answer opens
# its pack view. A folder given alone opens its pack view, named after it,
# and a click on Pack writes a zip that unzip tests, the folder left as it
# was. The screenshots are kept under build/artefacts/gui_pack/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace unzip sha256sum
source "$(dirname "$0")/../xwindow.bash"
settings='{"keep_free": 0}'
mkdir -p A B C
: >file

# wait_window TITLE: `window`, the id of the visible window of that exact
# title once it shows (thirty seconds at most), else empty; its process is
# ended with the script. A search that meets a window as it goes finds
# nothing, so it is asked again.
wait_window() {
  local tries
  window=""
  for tries in $(seq 300); do
    window="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)"
    if [ -n "$window" ]; then
      local pid
      pid="$(xdotool getwindowpid "$window" 2>/dev/null)"
      # Only while that number is still the program's.
      [ -n "$pid" ] && at_exit "grep -qx kestrune-gui /proc/$pid/comm 2>/dev/null && kill $pid"
      return 0
    fi
    sleep 0.1
  done
}
# close_window TITLE: closes the visible window of that title, and asks again
# every two seconds while it stays (thirty seconds at most): under load Qt's X
# connection was seen to hold a close unhandled until the next one came, and
# strace, which gui_end waits for, lasts as long as any process it follows.
close_window() {
  local tries id
  for tries in $(seq 300); do
    id="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)"
    [ -n "$id" ] || return 0
    [ $((tries % 20)) = 1 ] && "$gui_python" "$gui_tool" close "$id" 2>/dev/null
    sleep 0.1
  done
  fail "$1 stayed open"
}
# traced ARGS...: kestrune-gui under strace, which follows every process it
# starts, in the background as gui_start's; strace lets a plain kill end it (-I1).
traced() {
  gui_display
  printf '%s\n' "$settings" >"$HOME/.config/kestrune/settings.json"
  strace -I1 -f -qq -e trace=execve -o "$work/trace" "$gui_bin" "$@" >"$gui_out" 2>"$gui_err" </dev/null &
  gui_pid=$!
  at_exit "kill_own $gui_pid"
}

traced --pack A B file missing C
for name in A B C; do
  wait_window "$name - Kestrune"
  [ -n "$window" ] || { fail "no pack view of $name: $(cat "$gui_err")"; continue; }
  close_window "$name - Kestrune"
done
gui_end
[ "$gui_status" = 0 ] || fail "--pack: status $gui_status: $(cat "$gui_err")"
started="$(grep -F -- '"--pack"' "$work/trace" | grep -v -F '"A"' | sed -E 's/.*"--pack", "([^"]*)".*/\1/')"
[ "$started" = $'B\nC' ] || fail "processes started for: $started"$'\n'"$(cat "$work/trace")"

# Nothing to pack: the folder dialog, answered with its first folder, clicked.
traced --pack file missing
wait_window "Kestrune"
if [ -n "$window" ]; then
  gui_window="$window" gui_width=980 gui_height=660
  for tries in $(seq 100); do
    gui_shot picker
    # "Open" of the dialog, over its frame.
    [ "$(gui_count picker 600 495 700 525 dark)" -ge 20 ] && break
    sleep 0.05
  done
  gui_click 300 237
  gui_click 650 510
  wait_window "A - Kestrune"
  [ -n "$window" ] || fail "the answer showed no pack view: $(cat "$gui_err")"
  gui_window="${window:-$gui_window}"
  gui_close
else
  fail "no window asking for a folder: $(cat "$gui_err")"
fi
gui_end
[ "$gui_status" = 0 ] || fail "--pack without folders: status $gui_status: $(cat "$gui_err")"
[ "$(grep -c execve "$work/trace")" -eq 1 ] || fail "processes started without folders: $(cat "$work/trace")"

# A folder alone: its pack view, and Pack keeping its files.
mkdir -p d/sub && head -c 300000 /dev/urandom >d/a.bin && echo b >d/sub/b.txt
before="$(tree_manifest "$work/d")"
gui_title='^d - Kestrune$'
gui_start "$settings" "$work/d/" || finish
xprop -id "$gui_window" WM_NAME >"$work/xprop"
grep -qxF 'WM_NAME(STRING) = "d - Kestrune"' "$work/xprop" ||
  grep -qxF 'WM_NAME(UTF8_STRING) = "d - Kestrune"' "$work/xprop" || fail "title: $(cat "$work/xprop")"
gui_shot pack-view
[ -e d.zip ] && fail "d.zip written before Pack"
gui_click 919 627
for tries in $(seq 600); do
  unzip -tq d.zip >/dev/null 2>&1 && break
  sleep 0.05
done
unzip -tq d.zip >"$work/unzip" 2>&1 || fail "unzip -t d.zip: $(cat "$work/unzip")"
[ "$(unzip -Z1 d.zip | grep -v '/$' | sort)" = $'a.bin\nsub/b.txt' ] || fail "d.zip holds: $(unzip -Z1 d.zip)"
[ "$(tree_manifest "$work/d")" = "$before" ] || fail "the folder changed"
gui_shot packed
gui_key ctrl+q
gui_end
[ "$gui_status" = 0 ] || fail "ended with $gui_status: $(cat "$gui_err")"
finish
