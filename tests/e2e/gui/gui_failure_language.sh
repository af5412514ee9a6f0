#!/usr/bin/env bash
# The engine's own sentence on the failure notice, in the window's language:
# a 7z with encrypted names opened in Arabic and in Chinese, its password
# question dismissed with Escape, says the table's "This archive is password
# protected." in that language, not the engine's English. An empty c.zip
# says "c.zip is empty (0 bytes)…": the name that starts the sentence is not
# capitalised. Screenshots in build/artefacts/gui_failure_language/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools 7zz
probe="$KESTRUNE_BUILD_DIR/tests/ui-probe"
[ -x "$probe" ] || { fail "no $probe: it is built with the tests"; finish; }

echo one >one.txt && 7zz a -bd -pright -mhe=on "$work/sealed.7z" one.txt >/dev/null || fail "could not make the archive"

# The notice's reason as the window lays it out (centred in the notice's
# column, 40 pixels in from each side): the ink's shape is compared, not its colour.
# A third argument "small": in the small font of a notice's detail.
# A fourth argument "left": as the task window sets a failure's detail, from its left edge.
render() {
  local size="" place="x: 40; y: 10; width: $((gui_width - 80)); horizontalAlignment: Text.AlignHCenter;"
  [ "${3:-}" = small ] && size="font.pixelSize: UiStyle.small_font_size;"
  [ "${4:-}" = left ] && place="x: 20; y: 10; width: $((gui_width - 40)); wrapMode: Text.Wrap;"
  cat >"$work/line.qml" <<QML
import QtQuick
import Kestrune.Ui
Rectangle {
    width: $gui_width; height: 40; color: "white"
    Text { $place text: "$2"; color: "black"; $size }
}
QML
  QT_QPA_PLATFORM=offscreen "$probe" --file "$work/line.qml" --size "${gui_width}x40" --png "$1" --tree /dev/null 2>/dev/null ||
    fail "ui-probe could not render '$2'"
}

# translated SHOT LEAST MARGIN SAID.png ENGLISH.png X0 Y0 X1 Y1: the region's line is
# like the table's sentence (at least LEAST), and more than MARGIN nearer it than the
# English; the likenesses are left in said and english.
translated() {
  local shot="$1" least="$2" margin="$3" said_png="$4" english_png="$5"
  shift 5
  read -r said english <<<"$(gui_likeness "$shot" "$@" "$said_png" "$english_png" | tr '\n' ' ')"
  awk -v s="${said:-0}" -v e="${english:-1}" -v l="$least" -v m="$margin" 'BEGIN { exit !(s > l && s > e + m) }'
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
  seen() { translated "notice-$language" 0.8 0 "$work/said-$language.png" "$work/english-$language.png" 40 318 "$((gui_width - 40))" 348; }
  wait_for 10 eval 'gui_shot "notice-$language" && seen' ||
    fail "$language: the notice does not say \"$sentence\" (likeness ${said:-none}, of the English ${english:-none})"
  gui_key ctrl+q
  gui_stop
done <<'CASES'
ar|هذا الأرشيف محمي بكلمة مرور.
zh_CN|此压缩包受密码保护。
CASES

# A name that would land outside the destination, refused as the archive opens.
python3 - "$work/out.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("../外.txt", b"x")
PY
# Three stored entries, one byte of the second flipped: its checksum fails.
python3 - "$work/dmg.zip" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for n in ("d1.bin", "d2.bin", "d3.bin"):
        z.writestr(n, os.urandom(200000))
d = bytearray(open(sys.argv[1], "rb").read())
d[d.find(b"d2.bin") + 6 + 1000] ^= 1
open(sys.argv[1], "wb").write(d)
PY
# A copy to test, which no extraction below cuts.
cp "$work/dmg.zip" "$work/tested.zip"
# language|archive|the table's sentence|the engine's English
while IFS='|' read -r language archive sentence engine; do
  settings="{\"appearance\": \"light\", \"language\": \"$language\"}"
  if [ "$archive" = out.zip ]; then
    gui_start "$settings" "$work/out.zip" || continue
    # The failure page's reason, where the password notice's is.
    box=(40 318 "$((gui_width - 40))" 348)
    render "$work/said.png" "$sentence" small
    render "$work/english.png" "$engine" small
  else
    gui_start "$settings" --extract-here "$work/$archive" || continue
    # The task window's detail under the stop's sentence, in the small font.
    box=(20 100 "$((gui_width - 20))" 119)
    render "$work/said.png" "$sentence" small left
    render "$work/english.png" "$engine" small left
  fi
  # A name in quotes before CJK text draws a little apart from ui-probe's render: clearly nearer is enough.
  told() { translated "told-$language-$archive" 0.45 0.2 "$work/said.png" "$work/english.png" "${box[@]}"; }
  wait_for 30 eval 'gui_shot "told-$language-$archive" && told' ||
    fail "$language: $archive does not say \"$sentence\" (likeness ${said:-none}, of the English ${english:-none})"
  gui_key ctrl+q
  gui_stop
done <<'CASES'
ar|out.zip|سيُكتب '⁨../外.txt⁩' خارج مجلد الوجهة؛ رُفض الاستخراج.|'../外.txt' would be written outside the destination folder; extraction refused.
zh_CN|out.zip|'../外.txt' 将被写到目标文件夹之外；已拒绝解压。|'../外.txt' would be written outside the destination folder; extraction refused.
ar|dmg.zip|عند استخراج '⁨d2.bin⁩': بياناته لا تطابق مجموعها الاختباري (عدم تطابق CRC).|Extracting 'd2.bin': its data does not match its checksum (CRC mismatch).
zh_CN|dmg.zip|解压 'd2.bin' 时：其数据与校验和不符（CRC 不匹配）。|Extracting 'd2.bin': its data does not match its checksum (CRC mismatch).
CASES

# A test of a copy of dmg.zip in the task window: the sentence that lists the damaged
# entries, head and entry, is the tables', not the engine's English; its last
# line, the entry, is compared with the render's last line.
while IFS='|' read -r language sentence; do
  gui_start "{\"appearance\": \"dark\", \"language\": \"$language\", \"close_when_done\": false}" --test "$work/tested.zip" || continue
  # As the task window draws a failed run's sentence.
  list_render() {
    QT_QPA_PLATFORM=offscreen "$probe" --component ResultSummary --size 440x100 --png "$1" --tree /dev/null \
      --properties "{\"width\": 440, \"status\": {\"state\": 7, \"message\": \"$2\"}}" 2>/dev/null ||
      fail "ui-probe could not render '$2'"
  }
  list_render "$work/list-said.png" "$sentence"
  list_render "$work/list-english.png" "The archive is damaged: 1 damaged:\\n  'd2.bin': its data does not match its checksum (CRC mismatch)."
  listed() {
    read -r said english <<<"$(gui_likeness_last "tested-$language" 20 62 "$((gui_width - 20))" 200 \
      "$work/list-said.png" "$work/list-english.png" | tr '\n' ' ')"
    awk -v s="${said:-0}" -v e="${english:-1}" 'BEGIN { exit !(s > 0.45 && s > e + 0.2) }'
  }
  wait_for 30 eval 'gui_shot "tested-$language" && listed' ||
    fail "$language: the failed test does not say \"$sentence\" (likeness ${said:-none}, of the English ${english:-none})"
  gui_close
  gui_stop
done <<'CASES'
zh_CN|归档已损坏：1 个条目已损坏：\n  'd2.bin'：其数据与校验和不符（CRC 不匹配）。
ar|الأرشيف تالف: عنصر واحد تالف:\n  '⁨d2.bin⁩': بياناته لا تطابق مجموعها الاختباري (عدم تطابق CRC).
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
