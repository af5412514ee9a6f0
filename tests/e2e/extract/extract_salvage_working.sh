#!/usr/bin/env bash
# The salvage report's working file (kestrune-damaged-entries.txt.kestrune-part):
# one an interrupted run left is taken over; a link or a file of the user's
# under that name is never written through or replaced; a write that fails
# leaves no working file behind.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip strace

mkdir src
for i in 1 2 3; do head -c $((i * 30000)) /dev/urandom >"src/r$i.bin"; done
(cd src && zip -q -0 ../whole.zip r1.bin r2.bin r3.bin) || fail "zip"
head -c $(($(stat -c %s whole.zip) * 70 / 100)) whole.zip >cut.zip
report=kestrune-damaged-entries.txt
part="$report.kestrune-part"

run extract cut.zip --salvage -o ref.out
[ "$status" -eq 6 ] || fail "reference: status $status: $err"
[ -f "ref.out/$report" ] || fail "reference: no report"
first="$(head -1 "ref.out/$report")"

# Columns: what is planted under the working file's name; whether the run
# takes it for its own.
while read -r planted own; do
  rm -rf dest target && mkdir dest && echo "the user's" >target
  case "$planted" in
    symlink) ln -s ../target "dest/$part" ;;
    hardlink) ln target "dest/$part" ;;
    file) echo "the user's" >"dest/$part" ;;
    leftover) printf '%s' "${first:0:10}" >"dest/$part" ;;
    empty) : >"dest/$part" ;;
  esac
  run extract cut.zip --salvage -o dest
  [ "$(cat target)" = "the user's" ] || fail "$planted: the file behind it was written: $(head -c 80 target)"
  if [ "$own" = yes ]; then
    [ "$status" -eq 6 ] || fail "$planted: status $status: $err"
    [ ! -e "dest/$part" ] || fail "$planted: the working file is left"
    cmp -s "dest/$report" "ref.out/$report" || fail "$planted: the report differs"
  else
    [ "$status" -ne 0 ] && [ "$status" -ne 6 ] || fail "$planted: status $status"
    [[ "$err" == *"$work/dest/$part already exists, and Kestrune does not replace a file it did not create"* ]] ||
      fail "$planted: $err"
    [ -L "dest/$part" ] || [ "$(cat "dest/$part")" = "the user's" ] || fail "$planted: it was replaced"
    [ ! -e "dest/$report" ] || fail "$planted: a report was written"
  fi
done <<'EOF'
symlink no
hardlink no
file no
leftover yes
empty yes
EOF

# A full disk while the report is written: no working file is left, and
# the next run writes the report.
for call in write fsync; do
  rm -rf dest && mkdir dest
  strace_fault -P "$work/dest/$part" "$call:error=ENOSPC" extract cut.zip --salvage -o dest
  [ "$status" -ne 0 ] && [ "$status" -ne 6 ] || fail "$call fails: status $status"
  [ ! -e "dest/$part" ] || fail "$call fails: the working file is left"
  [ ! -e "dest/$report" ] || fail "$call fails: a report was written"
  run extract cut.zip --salvage -o dest
  [ "$status" -eq 6 ] || fail "after $call failed: status $status: $err"
  cmp -s "dest/$report" "ref.out/$report" || fail "after $call failed: the report differs"
done

finish
