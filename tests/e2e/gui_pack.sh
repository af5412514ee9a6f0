#!/usr/bin/env bash
# kestrune-gui --pack with several folders: this process keeps the first,
# and starts one process of its own for each later folder, in order; files
# and missing paths are dropped. No window is built yet, so each ends saying
# so.
set -uo pipefail
source "$(dirname "$0")/common.bash"
# Its windows render offscreen with the software renderer: no display needed.
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
gui="${KESTRUNE_BUILD_DIR:?}/gui/kestrune-gui"
need_tools strace
export HOME="$work/home"
mkdir -p "$HOME" A B C
: >file

run_cmd strace -f -qq -e trace=execve -o "$work/trace" "$gui" --pack A B file missing C
[ "$status" -eq 1 ] || fail "--pack: status $status"
# strace follows the children to their end: three processes, three notes.
line="kestrune-gui: the main window is not built yet"
[ "$err" = "$line"$'\n'"$line"$'\n'"$line" ] || fail "--pack said: $err"
started="$(grep -F -- '"--pack"' "$work/trace" | grep -v -F '"A"' | sed -E 's/.*"--pack", "([^"]*)".*/\1/')"
[ "$started" = $'B\nC' ] || fail "processes started for: $started"$'\n'"$(cat "$work/trace")"

# Nothing to pack: no process is started; the window would ask for a folder.
run_cmd strace -f -qq -e trace=execve -o "$work/trace" "$gui" --pack file missing
[ "$status" -eq 1 ] || fail "--pack without folders: status $status"
[ "$(grep -c execve "$work/trace")" -eq 1 ] || fail "processes started without folders: $(cat "$work/trace")"
finish
