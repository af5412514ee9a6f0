#!/usr/bin/env bash
# scripts/check-includes keeps gui/ in its layers: on a copy of the tree it
# finds nothing in gui/ as it is, and fails on each planted include that
# breaks them (what it finds elsewhere belongs to other checks) —
# a Qt Quick or Gui header below the windows, the state folder reaching up
# into the windows or the process folder into the state.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3
root="$(cd "$(dirname "$script")/../../.." && pwd)"
[ -d /usr/include/x86_64-linux-gnu/qt6/QtQuick ] || [ -d /usr/include/qt6/QtQuick ] || skip "no Qt 6 Quick headers"

copy() {
  rm -rf "$work/tree" && mkdir "$work/tree"
  cp -r "$root/core" "$root/cli" "$root/gui" "$root/tests" "$work/tree" ||
    { fail "copying the tree"; finish; }
}
copy
python3 "$root/scripts/check-includes" "$work/tree" >"$work/clean"
# Past the folder edges, every line that names gui/ is a problem.
sed -n '/^$/,$p' "$work/clean" | grep -q '^ *gui/' && fail "gui/ itself: $(grep '^ *gui/' "$work/clean" | head -3)"

# file  planted line  what the report names
while IFS='|' read -r file line says; do
  copy
  printf '%s\n' "$line" >>"$work/tree/$file"
  python3 "$root/scripts/check-includes" "$work/tree" >"$work/report"
  status=$?
  [ "$status" -eq 1 ] || fail "$file with $line: status $status"
  grep -qF "$says" "$work/report" || fail "$file with $line: $(tail -4 "$work/report")"
done <<'CASES'
gui/model/texts.cpp|#include <QQuickItem>|gui/model/texts.cpp:
gui/model/progress.hpp|#include <QtGui/QColor>|(QtGui; below gui/qt only QtCore)
gui/process/settings.cpp|#include <QGuiApplication>|(QtGui; below gui/qt only QtCore)
gui/model/work.cpp|#include "gui/qt/main_window.hpp"|(gui/model is below gui/qt)
gui/process/app.cpp|#include "gui/model/texts.hpp"|(gui/process is below gui/model)
CASES
finish
