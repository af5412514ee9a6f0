#!/usr/bin/env bash
# `kestrune extract --salvage` on ZIPs cut short as a download that stopped:
# every complete entry comes back byte for byte, the cut one is named on
# standard error and in kestrune-damaged-entries.txt, the status is 6, the
# archive is never changed, and a second run writes nothing. Archives made by
# zip, zip -fd (data descriptors) and Python's zipfile streamed (sizes left
# out of the local headers); a local name "../x" writes nothing outside.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip unzip python3 sha256sum

mkdir -p src/sub
for i in 1 2 3 4 5; do head -c $((i * 40000)) /dev/urandom >"src/r$i.bin"; done
seq 1 40000 >src/sub/numbers.txt
seq 1 300 >src/small.txt
ln -s small.txt src/link
chmod 600 src/r2.bin

# The entries of an archive whose data lies wholly before byte CUT, one a
# line ("whole NAME"), and the one the cut goes through ("cut NAME OFFSET"),
# from the whole archive's index.
cat >layout.py <<'EOF'
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
cut = int(sys.argv[2])
infos = sorted(z.infolist(), key=lambda i: i.header_offset)
ends = [i.header_offset for i in infos[1:]] + [z.start_dir]
for i, end in zip(infos, ends):
    if end <= cut:
        print('whole', i.filename)
    elif i.header_offset < cut:
        print('cut', i.filename, i.header_offset)
EOF

# salvage_case NAME ARCHIVE PERCENT: cuts ARCHIVE, salvages it into NAME.out
# and checks the files, the messages, the report and the archive.
salvage_case() {
  local name="$1" whole="$2" percent="$3"
  local size cut before after entry off
  size="$(stat -c %s "$whole")"
  cut=$((size * percent / 100))
  head -c "$cut" "$whole" >"$name.zip"
  before="$(sha256sum <"$name.zip")"
  run extract "$name.zip" --salvage -o "$name.out"
  after="$(sha256sum <"$name.zip")"
  [ "$before" = "$after" ] || fail "$name: the archive changed"
  ls "$name.zip".kestrune* >/dev/null 2>&1 && fail "$name: side files beside the archive"
  [ "$status" -eq 6 ] || fail "$name: status $status: $err"
  [[ "$err" == *"The archive ends at byte $cut without its index (central directory), so entries stored after that point are not in the file."* ]] ||
    fail "$name: no end line: $err"
  [[ "$out" == *"The archive was not modified."* ]] || fail "$name: $out"
  [ -f "$name.out/kestrune-damaged-entries.txt" ] || fail "$name: no report"
  grep -q "^The archive ends at byte $cut without its index" "$name.out/kestrune-damaged-entries.txt" ||
    fail "$name: the report lacks the end line"
  local wanted=0
  while read -r kind entry off; do
    if [ "$kind" = whole ]; then
      [[ "$entry" == */ || "$entry" == *..* ]] && continue
      wanted=$((wanted + 1))
      if [ -n "${4:-}" ]; then
        cmp -s "$name.out/$entry" <(unzip -p "$whole" "$entry") || fail "$name: $entry differs"
      elif [ -L "src/$entry" ]; then
        [ "$(cat "$name.out/$entry")" = "$(readlink "src/$entry")" ] || fail "$name: $entry holds no link target"
      else
        cmp -s "$name.out/$entry" "src/$entry" || fail "$name: $entry differs"
      fi
    else
      grep -qxF "$entry (at byte $off): the archive ends inside it" "$name.out/kestrune-damaged-entries.txt" ||
        fail "$name: the report does not name $entry"
      [[ "$err" == *"  $entry (at byte $off): the archive ends inside it"* ]] || fail "$name: $entry not on stderr: $err"
    fi
  done < <(python3 layout.py "$whole" "$cut")
  [ "$wanted" -gt 0 ] || fail "$name: no entry lies before the cut"
  local got
  got="$(find "$name.out" -type f ! -name kestrune-damaged-entries.txt | wc -l)"
  [ "$got" -eq "$wanted" ] || fail "$name: $got files salvaged, $wanted complete"
}

(cd src && zip -qry ../t.zip .) || fail "zip"
salvage_case cut t.zip 60
# An ordinary extraction refuses the cut archive and points to the salvage
# that has just worked on it.
before="$(sha256sum <cut.zip)"
run extract cut.zip --keep-archive -o refused.out
[ "$status" -eq 4 ] || fail "plain extraction of the cut archive: status $status"
[[ "$err" == *"\`kestrune extract --salvage\` recovers the entries that are complete without modifying it"* ]] ||
  fail "no salvage advice: $err"
[ "$(sha256sum <cut.zip)" = "$before" ] || fail "the refused extraction changed the archive"

# A second run counts every file as already there and writes nothing.
snapshot() { find cut.out -printf '%p %i %s %T@\n' | sort; }
first="$(snapshot)"
count="$(find cut.out -type f ! -name kestrune-damaged-entries.txt | wc -l)"
run extract cut.zip --salvage -o cut.out
[ "$status" -eq 6 ] || fail "second run: status $status"
if [ "$count" -eq 1 ]; then words="1 file was"; else words="$count files were"; fi
[[ "$out" == *"Salvaged 0 files (0 B) and 0 folders into $work/cut.out."* ]] || fail "second run: $out"
[[ "$out" == *"$words already there from an earlier salvage, with the same size and CRC-32."* ]] ||
  fail "second run: $out"
[ "$(snapshot)" = "$first" ] || fail "second run: the output folder changed: $(diff <(echo "$first") <(snapshot))"

# Killed while its second file is flushed: the archive is as it was, and
# the working file stays; the next run takes it for its own (it holds the
# start of the entry) and salvages that entry and the rest. A working file
# that holds something else is named and left.
if have_tools strace; then
  before="$(sha256sum <cut.zip)"
  strace_fault fsync:signal=KILL:when=2 extract cut.zip --salvage -o killed.out
  [ "$status" -eq 137 ] || fail "killed: status $status"
  [ "$(sha256sum <cut.zip)" = "$before" ] || fail "killed: the archive changed"
  part="$(find killed.out -name '*.kestrune-part')"
  [ -n "$part" ] || fail "killed: no working file left"
  run extract cut.zip --salvage -o killed.out
  [ "$status" -eq 6 ] || fail "after the kill: status $status"
  [[ "$err" == *"a part file left by an interrupted salvage"* ]] && fail "after the kill: its own part file is named: $err"
  [ -z "$(find killed.out -name '*.kestrune-part')" ] || fail "after the kill: left $(find killed.out -name '*.kestrune-part')"
  [ -z "$(diff -r cut.out killed.out)" ] || fail "after the kill: $(diff -r cut.out killed.out)"
  # The same name, holding other bytes.
  rm -rf killed.out && mkdir -p "$(dirname "$part")" && echo "not the entry" >"$part"
  run extract cut.zip --salvage -o killed.out
  [ "$status" -eq 6 ] || fail "a foreign part file: status $status"
  [[ "$err" == *"a part file left by an interrupted salvage is at $work/$part: delete it and run again"* ]] ||
    fail "a foreign part file: $err"
  [ "$(cat "$part")" = "not the entry" ] || fail "a foreign part file was changed"
fi

# Data descriptors, sizes unknown in the local headers.
(cd src && zip -q -fd ../fd.zip r1.bin sub/numbers.txt r3.bin small.txt r4.bin r5.bin) || fail "zip -fd"
salvage_case fd-cut fd.zip 50
cat >streamed.py <<'EOF'
import os, sys, zipfile
import zip_records
with zip_records.streamed(sys.argv[1]) as z:
    for name, method in (('r1.bin', zipfile.ZIP_STORED), ('sub/numbers.txt', zipfile.ZIP_DEFLATED),
                         ('r3.bin', zipfile.ZIP_STORED), ('small.txt', zipfile.ZIP_DEFLATED),
                         ('r5.bin', zipfile.ZIP_STORED)):
        z.writestr(name, open(os.path.join('src', name), 'rb').read(), method)
EOF
PYTHONPATH="${KESTRUNE_SOURCE_DIR:?}/tests/e2e" python3 streamed.py py.zip || fail "zipfile"
salvage_case py-cut py.zip 50

# A local name that climbs out of the output folder is refused; nothing is
# written beside the folder, and the entries after it are salvaged.
mkdir -p deep
cat >dotdot.py <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('first.txt', b'first\n' * 3000, zipfile.ZIP_DEFLATED)
    z.writestr('../x', b'outside\n' * 3000, zipfile.ZIP_STORED)
    z.writestr('after.txt', b'after\n' * 3000, zipfile.ZIP_DEFLATED)
    z.writestr('last.bin', bytes(range(256)) * 400, zipfile.ZIP_STORED)
EOF
python3 dotdot.py dotdot-whole.zip || fail "zipfile"
salvage_case dotdot dotdot-whole.zip 70 from-archive
[ -e x ] && fail "dotdot: ../x was written beside the output folder"
[[ "$err" == *"../x (at byte "*"): its name would be written outside the output folder"* ]] || fail "dotdot: $err"
grep -q "^\.\./x (at byte [0-9]*): its name would be written outside the output folder$" \
  dotdot.out/kestrune-damaged-entries.txt || fail "dotdot: the report does not name ../x"

# An archive with its index: links and modes from the index, no report, status 0.
run extract t.zip --salvage -o whole.out
[ "$status" -eq 0 ] || fail "whole: status $status: $err"
[ -z "$err" ] || fail "whole: $err"
[ "$(readlink whole.out/link)" = small.txt ] || fail "whole: the link was not made"
[[ "$out" == *"Made 1 symbolic link the archive's index records."* ]] || fail "whole: $out"
[ "$(stat -c %a whole.out/r2.bin)" = 600 ] || fail "whole: mode $(stat -c %a whole.out/r2.bin)"
[ -e whole.out/kestrune-damaged-entries.txt ] && fail "whole: a report without losses"
[ -z "$(diff -r --no-dereference src whole.out)" ] || fail "whole: contents differ"
run --quiet extract t.zip --salvage -o quiet.out
[ "$status" -eq 0 ] && [ -z "$out$err" ] || fail "quiet: status $status, '$out' '$err'"
# Stopped at each flush of a file and at the link, then run again: the
# link, the modes and every file as the whole run gives them, nothing left
# over, status 0; and a run again over a finished salvage changes nothing.
if have_tools strace; then
  for at in fsync:1 fsync:3 fsync:6 symlinkat:1 none; do
    rm -rf stopped.out
    if [ "$at" = none ]; then run extract t.zip --salvage -o stopped.out
    else strace_fault "${at%%:*}:signal=KILL:when=${at##*:}" extract t.zip --salvage -o stopped.out; fi
    run extract t.zip --salvage -o stopped.out
    [ "$status" -eq 0 ] || fail "stopped at $at: status $status: $err"
    [ "$(readlink stopped.out/link)" = small.txt ] || fail "stopped at $at: the link is $(stat -c %F stopped.out/link)"
    [ "$(stat -c %a stopped.out/r2.bin)" = 600 ] || fail "stopped at $at: mode $(stat -c %a stopped.out/r2.bin)"
    [ -z "$(diff -r --no-dereference whole.out stopped.out)" ] ||
      fail "stopped at $at: $(diff -r --no-dereference whole.out stopped.out)"
  done
fi

# The default folder is named after the archive, beside it.
run extract cut.zip --salvage
[ "$status" -eq 6 ] && [ -f cut/r1.bin ] || fail "default folder: status $status: $(ls)"

# Refusals before anything is written.
echo "not a zip at all" >plain.zip
run extract plain.zip --salvage -o plain.out
[ "$status" -eq 1 ] || fail "plain: status $status"
[ "$err" = "error: $work/plain.zip holds no ZIP entry that salvage can read: it is not a ZIP archive, or it ends before its first entry's header. Nothing was written" ] ||
  fail "plain: $err"
[ -e plain.out ] && fail "plain: the output folder was made"
touch cut.zip.kestrune
run extract cut.zip --salvage -o journal.out
[ "$status" -eq 1 ] || fail "journal: status $status"
[[ "$err" == "error: $work/cut.zip is being extracted in place, so it is not the archive as it was downloaded."* ]] ||
  fail "journal: $err"
rm cut.zip.kestrune

# Two archives: each under its path, the first status that is not 0.
run extract t.zip cut.zip --salvage -o two.out
[ "$status" -eq 6 ] || fail "two: status $status"
[[ "$out" == "t.zip"$'\n'* ]] || fail "two: $out"
[[ "$out" == *$'\n\n'"cut.zip"$'\n'* ]] || fail "two: $out"

finish
