#!/usr/bin/env bash
# A split ZIP whose second part lies elsewhere, opened by argument: the part's
# dialog opens without a word on standard error (the part it proposes is not
# there to select), its highlighted row readable (4.5:1); a wrong file chosen is said in red, with what a renamed
# part needs, and the dialog asks again; the part chosen from its folder opens the archive. Screenshots go
# to build/artefacts/gui_part_dialog/.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
source "$(dirname "$0")/../xwindow.bash"
need_tools zip split
mkdir set && cd set && head -c 2500000 /dev/urandom >big.bin && zip -q -0 t.zip big.bin && split -b 1M -a 3 --numeric-suffixes=1 t.zip t.zip. &&
  rm t.zip big.bin && mkdir away && mv t.zip.002 away/ && echo x >x.zip && cd "$work" || fail "could not make the parts"
# The folder dialog shows times in the local zone: one zone, one picture.
export TZ=UTC

# The dialog's buttons at the window's 980 x 660: Open, then Cancel.
dialog_open() { gui_shot "$1" && [ "$(gui_count "$1" 597 495 677 519 ink)" -gt 20 ]; }
# The rows of the list, by name: away, t.zip.001, t.zip.003, x.zip.
row_y() { echo $((237 + 40 * $1)); }

if gui_start '{"appearance": "light"}' "$work/set/t.zip.001"; then
  wait_for 30 dialog_open asked || fail "no dialog for the missing part"
  grep -v '^$' "$gui_err" >"$work/said" && fail "the dialog's opening said: $(cat "$work/said")"
  # The highlighted row (away) reads: its name against its ground at 4.5:1 or more, measured.
  contrast="$(gui_contrast asked 600 240 245 230 290 246)"
  awk -v c="$contrast" 'BEGIN { exit !(c >= 4.5) }' || fail "the highlighted row's name stands at $contrast:1 against its ground"
  gui_click 300 "$(row_y 3)"
  gui_click 637 507
  wait_for 20 eval 'dialog_open again && [ "$(gui_bbox again 0 530 "$gui_width" "$gui_height" red)" != none ]' ||
    fail "a wrong file did not ask again with its reason in red"
  # The reason goes on to say what a renamed part needs ("…name it t.zip.002
  # again first."): a line of some 660 px, where "…Select that part." alone is 300.
  read -r red0 _ red1 _ <<<"$(gui_bbox again 0 530 "$gui_width" "$gui_height" red)"
  [ "${red0:-0}" != none ] && [ $((red1 - red0)) -ge 600 ] ||
    fail "the wrong file's reason (x ${red0:-?}..${red1:-?}) does not say what a renamed part needs"
  # Into away/, its one file, then Open.
  xdotool mousemove --window "$gui_window" --sync 300 "$(row_y 0)" click --repeat 2 --delay 80 1
  sleep 1
  gui_click 300 "$(row_y 0)"
  gui_click 637 507
  wait_for 30 eval 'gui_shot opened && [ "$(gui_count opened 0 135 700 160 ink)" -gt 20 ] && ! dialog_open opened' ||
    fail "the part chosen did not open the archive"
  gui_key ctrl+q
  gui_end
  [ "$gui_status" = 0 ] || fail "ended with $gui_status: $(cat "$gui_err")"
fi
finish
