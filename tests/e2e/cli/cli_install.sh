#!/usr/bin/env bash
# cmake --install puts kestrune and its man page, written by the program
# itself at build time, under the prefix.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
build="${KESTRUNE_BUILD_DIR:?}"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || { cat "$work/log"; echo "FAIL: install"; exit 1; }
[ -x "$prefix/bin/kestrune" ] || { echo "FAIL: no bin/kestrune"; exit 1; }
page="$(find "$prefix" -path '*/man1/kestrune.1' | head -1)"
[ -n "$page" ] || { echo "FAIL: no man1/kestrune.1"; find "$prefix"; exit 1; }
cmp -s "$page" <("$prefix/bin/kestrune" man) || { echo "FAIL: the installed page is not what the program prints"; exit 1; }
finish
