#!/usr/bin/env bash
# kestrune-gui's window system. Without a display, or without OpenGL while
# Qt's renderer variable is set (even to nothing), it says why and ends with
# 1 instead of aborting. Without OpenGL and the variable absent, nothing is
# drawn, the program's own four-second check starts it again with the
# software renderer and ends with 0; the new process extracts every archive
# the first one had, also those other processes had handed to it.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools xvfb-run xauth zip pgrep
gui="${KESTRUNE_BUILD_DIR:?}/gui/kestrune-gui"
# xvfb-run keeps its authority file in the scratch folder (-f): its own
# temporary folder ends its run with status 5 when removing it fails.
export HOME="$work/home" XDG_CONFIG_DIRS=/nonexistent XDG_RUNTIME_DIR="$work/runtime"
unset XDG_CONFIG_HOME XDG_DATA_HOME QT_QPA_PLATFORM QT_QUICK_BACKEND QT_XCB_GL_INTEGRATION
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
queue="$HOME/.config/kestrune/queue"
started="kestrune-gui: starting the window system: "
restarting="kestrune-gui: OpenGL is not available; using the software renderer"

# No display at all, on the main window's road and a task's.
for args in "" "--extract-here $work/a.zip"; do
  # shellcheck disable=SC2086  # the words of the case
  run_cmd env -u DISPLAY -u WAYLAND_DISPLAY "$gui" $args
  [ "$status" -eq 1 ] || fail "no display, '$args': status $status"
  grep -q "^$started." "$err_file" || fail "no display, '$args' said: $err"
done

# No OpenGL and the variable set but empty: no restart, the failure told.
run_cmd env QT_QUICK_BACKEND= QT_XCB_GL_INTEGRATION=none xvfb-run -a -f "$work/xauthority" "$gui" --extract-here "$work/a.zip"
[ "$status" -eq 1 ] || fail "no OpenGL, the variable empty: status $status: $err"
[ -z "$out" ] || fail "no OpenGL, the variable empty: listed $out"
grep -q "^$started." "$err_file" || fail "no OpenGL, the variable empty, said: $err"
grep -qxF "$restarting" "$err_file" && fail "restarted although the variable was set"

# No OpenGL, the variable absent, and b.zip handed over before this process
# became the owner: the restarted process extracts a.zip and b.zip. The inner
# script notes the restarted process's arguments and environment and waits
# until it has ended.
for name in a b; do
  mkdir -p "$work/src/$name" && echo "$name" >"$work/src/$name/$name.txt"
  (cd "$work/src" && zip -qr "$work/$name.zip" "$name")
done
mkdir -p "$queue"
printf '%s\n' "$work/b.zip" >"$queue/here.000000000000000000000001-0-1.job"
cat >"$work/restart.sh" <<'INNER'
"$gui" --extract-here "$work/a.zip" </dev/null >"$work/restart.out" 2>"$work/restart.err"
echo $? >"$work/first.status"
program="$(readlink -f "$gui")"
for _ in $(seq 600); do
  child="$(pgrep -n -f -x -- "$program --extract-here $work/a.zip $work/b.zip")"
  if [ -n "$child" ]; then
    tr '\0' '\n' <"/proc/$child/cmdline" | tail -n +2 >"$work/child.args"
    tr '\0' '\n' <"/proc/$child/environ" | grep '^QT_QUICK_BACKEND=' >"$work/child.env"
    while kill -0 "$child" 2>/dev/null; do sleep 0.05; done
    exit 0
  fi
  sleep 0.05
done
INNER
gui="$gui" work="$work" QT_XCB_GL_INTEGRATION=none xvfb-run -a -f "$work/xauthority" bash "$work/restart.sh" </dev/null
[ "$(cat "$work/first.status" 2>/dev/null)" = 0 ] || fail "the first process ended with $(cat "$work/first.status" 2>/dev/null)"
[ "$(grep -cxF "$restarting" "$work/restart.err")" = 1 ] || fail "the restart notice: $(cat "$work/restart.err")"
for name in a b; do
  [ "$(cat "$work/$name/$name.txt" 2>/dev/null)" = "$name" ] && [ ! -e "$work/$name.zip" ] ||
    fail "$name.zip was not extracted after the restart"
done
[ "$(cat "$work/child.args" 2>/dev/null)" = "--extract-here"$'\n'"$work/a.zip"$'\n'"$work/b.zip" ] ||
  fail "the restarted process's arguments: $(cat "$work/child.args" 2>/dev/null)"
[ "$(cat "$work/child.env" 2>/dev/null)" = "QT_QUICK_BACKEND=software" ] ||
  fail "the restarted process's renderer: $(cat "$work/child.env" 2>/dev/null)"
[ -z "$(find "$queue" -name '*.job')" ] || fail "jobs left: $(ls "$queue")"

finish
