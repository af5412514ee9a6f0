#!/usr/bin/env bash
# The hand-over between kestrune-gui processes of one right-click action:
# the first owns the action and takes what later ones hand it; "here" and
# "here-keep" never meet; stale temporary job files go after a minute. No
# window is built yet: the task window's stand-in lists each archive it gets
# on standard output and ends when its standard input does.
set -uo pipefail
source "$(dirname "$0")/common.bash"
# Its windows render offscreen with the software renderer: no display needed.
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
gui="${KESTRUNE_BUILD_DIR:?}/gui/kestrune-gui"
export HOME="$work/home" XDG_CONFIG_DIRS=/nonexistent
unset XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$HOME"
queue="$HOME/.config/kestrune/queue"

# wait_for FILE LINE: until the line is in the file, or the owner has ended.
wait_for() {
  local _
  for _ in $(seq 1200); do
    grep -qxF "$2" "$1" && return 0
    kill -0 "$owner" 2>/dev/null || break
    sleep 0.05
  done
  grep -qxF "$2" "$1"
}

mkfifo "$work/input"
"$gui" --extract-here "$work/a.zip" <"$work/input" >"$work/owner.out" 2>"$work/owner.err" &
owner=$!
exec 3>"$work/input"  # the owner's input stays open until this closes
wait_for "$work/owner.out" "here: $work/a.zip" || fail "the first process did not start its task: $(cat "$work/owner.err")"

started=$(date +%s%N)
run_cmd "$gui" --extract-here "$work/b.zip"
took=$((($(date +%s%N) - started) / 1000000))
[ "$status" -eq 0 ] || fail "the second process: status $status: $err"
[ -z "$out$err" ] || fail "the second process printed: $out$err"
echo "the second process handed over and ended after $took ms"
wait_for "$work/owner.out" "here: $work/b.zip" || fail "the owner did not get b.zip: $(cat "$work/owner.out")"

run_cmd "$gui" --keep-archive --extract-here "$work/c.zip"
[ "$status" -eq 1 ] || fail "here-keep: status $status"
[ "$out" = "here-keep: $work/c.zip" ] || fail "here-keep ran: $out"
[ "$err" = "kestrune-gui: the task window is not built yet; nothing was extracted or tested" ] || fail "here-keep said: $err"

exec 3>&-
wait "$owner"
owner_status=$?
[ "$owner_status" -eq 1 ] || fail "the owner ended with $owner_status"
[ "$(cat "$work/owner.out")" = "here: $work/a.zip"$'\n'"here: $work/b.zip" ] || fail "the owner listed: $(cat "$work/owner.out")"
[ -z "$(find "$queue" -name '*.job' -o -name '*.tmp')" ] || fail "jobs left: $(ls "$queue")"

# Temporary job files of writers that died: gone after more than a minute,
# and only those of the owner's action.
touch -d "61 seconds ago" "$queue/here.000000000000000000000001-0-1.tmp"
touch -d "59 seconds ago" "$queue/here.000000000000000000000002-0-2.tmp"
touch -d "61 seconds ago" "$queue/here-keep.000000000000000000000003-0-3.tmp"
run_cmd "$gui" --extract-here "$work/d.zip"
[ "$out" = "here: $work/d.zip" ] || fail "the next owner listed: $out"
[ ! -e "$queue/here.000000000000000000000001-0-1.tmp" ] || fail "a .tmp 61 s old was kept"
[ -e "$queue/here.000000000000000000000002-0-2.tmp" ] || fail "a .tmp 59 s old was removed"
[ -e "$queue/here-keep.000000000000000000000003-0-3.tmp" ] || fail "another action's .tmp was removed"
finish
