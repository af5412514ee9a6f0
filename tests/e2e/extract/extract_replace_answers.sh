#!/usr/bin/env bash
# Cost: 40 seconds, roughly, on the slower of the release and checked builds.
# An extraction started with an answer per file in the way (replace some,
# skip or keep both for others, as the desktop program asks) is killed at
# each rename, flush and write until it completes, and resumed by the
# command line after each kill: every file answered Replace ends up with the
# archive's bytes, every file answered Skip keeps the user's, and one kept
# beside the archive's copy has both.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip
answers="${KESTRUNE_BUILD_DIR:?}/tests/extract_with_answers"
out_file="$work/stdout" err_file="$work/stderr"

mkdir src && for i in 1 2 3 4 5; do echo "archive's f$i" >"src/f$i.txt"; done
(cd src && zip -q ../master.zip f*.txt)

setup() {
  rm -rf d state a.zip a.zip.*
  cp master.zip a.zip
  mkdir d && for i in 1 2 3 4; do echo "user's f$i" >"d/f$i.txt"; done
}

# check ANSWER POINT: the destination after the run and its resume.
check() {
  local answer="$1" at="$2" i files
  [ "$status" -eq 0 ] || { fail "$answer, $at: resume status $status: $err"; return; }
  for i in 1 3 5; do
    [ "$(cat "d/f$i.txt")" = "archive's f$i" ] || fail "$answer, $at: f$i.txt (Replace) holds '$(cat "d/f$i.txt")'"
  done
  for i in 2 4; do
    [ "$(cat "d/f$i.txt")" = "user's f$i" ] || fail "$answer, $at: f$i.txt holds '$(cat "d/f$i.txt")'"
    if [ "$answer" = both ]; then
      [ "$(cat "d/f$i (2).txt" 2>/dev/null)" = "archive's f$i" ] || fail "$answer, $at: no archive's copy beside f$i.txt"
    else
      [ ! -e "d/f$i (2).txt" ] || fail "$answer, $at: a copy beside f$i.txt"
    fi
  done
  files=5
  [ "$answer" = skip ] || files=7
  [ "$(find d -type f | wc -l)" -eq "$files" ] || fail "$answer, $at: $(find d -type f | sort | tr '\n' ' ')"
  [ ! -e d/.kestrune-replaced ] || fail "$answer, $at: the holding folder is left"
  [ ! -e a.zip ] || fail "$answer, $at: the archive is left"
}

# After each kill, the way on: killed before its journal was begun, it
# starts again as it did; once the archive and its journal are gone, nothing
# is left to resume.
resume() {
  status=3
  if [ -e a.zip.kestrune ]; then :
  elif [ -e a.zip ]; then bin="$answers" run a.zip d "$answer:f2.txt" "$answer:f4.txt"
  elif [ -z "$(find state -name "*.json")" ]; then status=0
  fi
  [ "$status" -ne 3 ] || run extract a.zip -o d
}
checked() { check "$answer" "$1"; }
points=0
for answer in skip both; do
  each_kill_point -a resume -b "$answers" setup checked renameat2 rename fsync fdatasync syncfs write -- \
    a.zip d "$answer:f2.txt" "$answer:f4.txt"
  points=$((points + killed))
  check "$answer" "no kill"
done
[ "$points" -gt 10 ] || fail "only $points kill points"

finish "ok ($points kill points)"
