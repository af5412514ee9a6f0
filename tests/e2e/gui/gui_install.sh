#!/usr/bin/env bash
# cmake --install puts kestrune-gui, its desktop entry and its icon under the
# prefix, where a desktop finds them.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
# Its windows render offscreen with the software renderer: no display needed.
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
need_tools xmllint
build="${KESTRUNE_BUILD_DIR:?}"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || { cat "$work/log"; echo "FAIL: install"; exit 1; }
[ -x "$prefix/bin/kestrune-gui" ] || fail "no bin/kestrune-gui"
entry="$(find "$prefix" -path '*/share/applications/org.kestrune.Kestrune.desktop')"
icon="$(find "$prefix" -path '*/share/icons/hicolor/scalable/apps/org.kestrune.Kestrune.svg')"
[ -n "$entry" ] || fail "no desktop entry: $(find "$prefix")"
[ -n "$icon" ] || fail "no icon: $(find "$prefix")"
if [ -n "$entry" ]; then
  grep -qx 'Exec=kestrune-gui %f' "$entry" || fail "the entry does not start kestrune-gui"
  grep -qx 'Icon=org.kestrune.Kestrune' "$entry" || fail "the entry names another icon"
fi
[ -z "$icon" ] || xmllint --noout "$icon" || fail "the icon is not well-formed"
run_cmd "$prefix/bin/kestrune-gui" --version
[ "$status" -eq 0 ] && [ "$out" = "kestrune-gui 0.2.0" ] || fail "the installed program: $status $out $err"
finish
