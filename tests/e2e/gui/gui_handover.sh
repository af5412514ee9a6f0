#!/usr/bin/env bash
# The hand-over between kestrune-gui processes of one right-click action:
# the first owns the action and takes what later ones hand it; "here" and
# "here-keep" never meet; stale temporary job files go after a minute.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
# Its windows render offscreen with the software renderer: no display needed.
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
gui="${KESTRUNE_BUILD_DIR:?}/gui/kestrune-gui"
export HOME="$work/home" XDG_CONFIG_DIRS=/nonexistent
unset XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$HOME"
queue="$HOME/.config/kestrune/queue"

need_tools zip
# zip_of NAME: NAME.zip holding the folder NAME with one file.
zip_of() {
  mkdir -p "$work/src/$1" && echo "$1" >"$work/src/$1/$1.txt"
  (cd "$work/src" && zip -qr "$work/$1.zip" "$1")
}
for name in a b c d; do zip_of "$name"; done

# The owner's first archive waits for its replace question, which nobody
# answers here, so the owner stays busy and takes what is handed to it.
mkdir -p "$work/a" && echo old >"$work/a/a.txt"
"$gui" --extract-here "$work/a.zip" </dev/null >"$work/owner.out" 2>"$work/owner.err" &
owner=$!
for _ in $(seq 200); do
  [ -n "$(find "$queue" -name 'here.lock' 2>/dev/null)" ] && break
  sleep 0.05
done

started=$(date +%s%N)
run_cmd "$gui" --extract-here "$work/b.zip"
took=$((($(date +%s%N) - started) / 1000000))
[ "$status" -eq 0 ] || fail "the second process: status $status: $err"
[ -z "$out$err" ] || fail "the second process printed: $out$err"
echo "the second process handed over and ended after $took ms"
[ -z "$(find "$queue" -name 'here.*.job')" ] || fail "the owner did not take b.zip: $(ls "$queue")"
[ -e "$work/b.zip" ] || fail "b.zip ran before the question of a.zip was answered"

# Another action: an owner of its own, which extracts and closes.
run_cmd "$gui" --keep-archive --extract-here "$work/c.zip"
[ "$status" -eq 0 ] || fail "here-keep: status $status: $err"
[ "$(cat "$work/c/c.txt" 2>/dev/null)" = c ] && [ -e "$work/c.zip" ] || fail "here-keep did not extract c.zip and keep it"

kill -0 "$owner" 2>/dev/null || fail "the owner ended: $(cat "$work/owner.err")"
kill "$owner"
wait "$owner"
[ -z "$(find "$queue" -name '*.job' -o -name '*.tmp')" ] || fail "jobs left: $(ls "$queue")"

# Temporary job files of writers that died: gone after more than a minute,
# and only those of the owner's action.
touch -d "61 seconds ago" "$queue/here.000000000000000000000001-0-1.tmp"
touch -d "50 seconds ago" "$queue/here.000000000000000000000002-0-2.tmp"
touch -d "61 seconds ago" "$queue/here-keep.000000000000000000000003-0-3.tmp"
run_cmd "$gui" --extract-here "$work/d.zip"
[ "$status" -eq 0 ] && [ "$(cat "$work/d/d.txt" 2>/dev/null)" = d ] || fail "the next owner: status $status: $err"
[ ! -e "$queue/here.000000000000000000000001-0-1.tmp" ] || fail "a .tmp 61 s old was kept"
[ -e "$queue/here.000000000000000000000002-0-2.tmp" ] || fail "a .tmp 50 s old was removed"
[ -e "$queue/here-keep.000000000000000000000003-0-3.tmp" ] || fail "another action's .tmp was removed"
finish
