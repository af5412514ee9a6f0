#!/usr/bin/env bash
# The engine's own sentence on the failure notice, in the window's language:
# a 7z with encrypted names opened in Arabic and in Chinese, its password
# question dismissed with Escape, says the table's "This archive is password
# protected." in that language, not the engine's English. An empty c.zip
# says "c.zip is empty (0 bytes)…": the name that starts the sentence is not
# capitalised. Screenshots in build/artefacts/gui_failure_language/.
set -uo pipefail
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/xwindow.bash"
need_tools 7zz
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }

echo one >one.txt && 7zz a -bd -pright -mhe=on "$work/sealed.7z" one.txt >/dev/null || fail "could not make the archive"

# The notice's reason as the window lays it out (centred in the notice's
# column, 40 pixels in from each side): the ink's shape is compared, not its colour.
# A third argument "small": in the small font of a notice's detail.
render() {
  local size=""
  [ "${3:-}" = small ] && size="font.pixelSize: UiStyle.small_font_size;"
  cat >"$work/line.qml" <<QML
import QtQuick
import Kestrune.Ui
Rectangle {
    width: $gui_width; height: 40; color: "white"
    Text { x: 40; y: 10; width: $((gui_width - 80)); text: "$2"; color: "black"; horizontalAlignment: Text.AlignHCenter; $size }
}
QML
  QT_QPA_PLATFORM=offscreen "$probe" --file "$work/line.qml" --size "${gui_width}x40" --png "$1" --tree /dev/null 2>/dev/null ||
    fail "ui-probe could not render '$2'"
}

# language  the table's sentence
while IFS='|' read -r language sentence; do
  gui_start "{\"appearance\": \"light\", \"language\": \"$language\"}" "$work/sealed.7z" || continue
  render "$work/said-$language.png" "$sentence"
  render "$work/english-$language.png" "This archive is password protected."
  # The question dims the page's top left corner; Escape dismisses it.
  wait_for 20 eval 'gui_shot "asked-$language" && [ "$(gui_pixel "asked-$language" 4 40)" != 250,250,250 ]' ||
    fail "$language: no password question"
  sleep 0.5
  gui_key Escape
  # The notice's reason, the line under its title, most like the table's sentence.
  seen() {
    read -r said english <<<"$(gui_likeness "notice-$language" 40 318 "$((gui_width - 40))" 348 \
      "$work/said-$language.png" "$work/english-$language.png" | tr '\n' ' ')"
    awk -v s="${said:-0}" -v e="${english:-1}" 'BEGIN { exit !(s > 0.8 && s > e) }'
  }
  wait_for 10 eval 'gui_shot "notice-$language" && seen' ||
    fail "$language: the notice does not say \"$sentence\" (likeness ${said:-none}, of the English ${english:-none})"
  gui_key ctrl+q
  gui_stop
done <<'CASES'
ar|هذا الأرشيف محمي بكلمة مرور.
zh_CN|此压缩包受密码保护。
CASES

# The name as written at the sentence's start, in English.
: >"$work/c.zip"
empty="is empty (0 bytes), so there is nothing to extract; download it again. Nothing was modified."
if gui_start '{"appearance": "light", "language": "en"}' "$work/c.zip"; then
  render "$work/as-named.png" "c.zip $empty" small
  render "$work/capitalised.png" "C.zip $empty" small
  named() {
    read -r kept raised <<<"$(gui_likeness empty 40 318 "$((gui_width - 40))" 348 \
      "$work/as-named.png" "$work/capitalised.png" | tr '\n' ' ')"
    awk -v k="${kept:-0}" -v r="${raised:-1}" 'BEGIN { exit !(k > 0.8 && k > r) }'
  }
  wait_for 20 eval 'gui_shot empty && named' ||
    fail "the notice of c.zip does not start with \"c.zip\" (likeness ${kept:-none}, of \"C.zip\" ${raised:-none})"
  gui_stop
fi
finish
