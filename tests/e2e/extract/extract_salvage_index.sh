#!/usr/bin/env bash
# `kestrune extract --salvage` where the archive's index is intact or only
# just cut off: Python's streaming writer with an empty ZIP64 first entry
# (its data descriptor has 8-byte sizes that read as zeros in the 4-byte
# form too), whole and cut at its index; a ZIP appended to with a second
# entry of a name, whose later copy is the file, whole, cut at its index, and
# cut and salvaged again into the same folder; a plain ZIP with its index.
# Each case: the status, the first line on each output, the files.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3 zip

mkdir -p src
seq 1 3000 >src/numbers.txt
head -c 50000 /dev/urandom >src/random.bin

cat >make.py <<'EOF'
import sys, warnings, zipfile
import zip_records
warnings.simplefilter('ignore')  # the duplicate name is the point
kind, out = sys.argv[1], sys.argv[2]
numbers = open('src/numbers.txt', 'rb').read()
if kind == 'streamed64':
    with zip_records.streamed(out) as z:
        with z.open('empty.txt', 'w', force_zip64=True):
            pass
        with z.open('numbers.txt', 'w', force_zip64=True) as f:
            f.write(numbers)
elif kind == 'doubled':
    # The index holds a second record for the local entry k.bin, named k.biN.
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('k.bin', b'k' * 3000)
        z.writestr('numbers.txt', numbers)
    raw = open(out, 'rb').read()
    start = zipfile.ZipFile(out).start_dir
    end = raw.rindex(b'PK\x05\x06')
    first_len = 46 + int.from_bytes(raw[start + 28:start + 30], 'little') + \
        int.from_bytes(raw[start + 30:start + 32], 'little') + int.from_bytes(raw[start + 32:start + 34], 'little')
    second = raw[start:start + first_len].replace(b'k.bin', b'k.biN')
    index = raw[start:end] + second
    tail = bytearray(raw[end:])
    count = int.from_bytes(tail[10:12], 'little') + 1
    tail[8:10] = tail[10:12] = count.to_bytes(2, 'little')
    tail[12:16] = len(index).to_bytes(4, 'little')
    open(out, 'wb').write(raw[:start] + index + bytes(tail))
elif kind == 'appended':
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('notes.txt', b'old notes\n' * 50)
        z.writestr('numbers.txt', numbers)
    with zipfile.ZipFile(out, 'a', zipfile.ZIP_DEFLATED) as z:
        z.writestr('notes.txt', b'new notes\n' * 60)
EOF
# The offset of the index, and each name with the SHA-256 of the bytes a
# reader that takes the last entry of a name gives.
cat >facts.py <<'EOF'
import hashlib, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
if sys.argv[2] == 'index':
    print(z.start_dir)
else:
    for name in sorted(set(z.namelist())):
        print(name, hashlib.sha256(z.read(name)).hexdigest())
EOF
export PYTHONPATH="${KESTRUNE_SOURCE_DIR:?}/tests/e2e"
python3 make.py streamed64 streamed64.zip || fail "zipfile streamed"
python3 make.py appended appended.zip || fail "zipfile appended"
(cd src && zip -q ../plain.zip numbers.txt random.bin) || fail "zip"
head -c "$(python3 facts.py streamed64.zip index)" streamed64.zip >streamed64-cut.zip
head -c "$(python3 facts.py appended.zip index)" appended.zip >appended-cut.zip
ends() { echo "The archive ends at byte $(stat -c %s "$1") without its index (central directory), so entries stored after that point are not in the file."; }

# name|archive|made from|output folder|status|first line of standard output|first line of standard error
cases=(
  "streamed64|streamed64.zip|streamed64.zip|s64|0|Salvaged 2 files (13.9 KB) and 0 folders into $work/s64.|"
  "streamed64 cut at its index|streamed64-cut.zip|streamed64.zip|s64-cut|6|Salvaged 2 files (13.9 KB) and 0 folders into $work/s64-cut.|$(ends streamed64-cut.zip)"
  "appended, one name twice|appended.zip|appended.zip|app|0|Salvaged 2 files (14.5 KB) and 0 folders into $work/app.|"
  "appended, cut at its index|appended-cut.zip|appended.zip|app-cut|6|Salvaged 2 files (14.5 KB) and 0 folders into $work/app-cut.|$(ends appended-cut.zip)"
  "appended, cut, salvaged again|appended-cut.zip|appended.zip|app-cut|6|Salvaged 0 files (0 B) and 0 folders into $work/app-cut.|$(ends appended-cut.zip)"
  "zip with its index|plain.zip|plain.zip|plain|0|Salvaged 2 files (63.9 KB) and 0 folders into $work/plain.|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name archive whole dest want_status want_out want_err <<<"$c"
  run extract "$archive" --salvage -o "$dest"
  [ "$status" -eq "$want_status" ] || fail "$name: status $status: $err"
  [ "${out%%$'\n'*}" = "$want_out" ] || fail "$name: first line '${out%%$'\n'*}'"
  [ "${err%%$'\n'*}" = "$want_err" ] || fail "$name: standard error '$err'"
  # The index that was read is named; an archive read from the front says nothing of it.
  if [ "$archive" = "$whole" ]; then
    [[ "$out" == *$'\n'"The archive's index (central directory) is intact, so the entries were read as it lists them."$'\n'* ]] ||
      fail "$name: the index is not named: $out"
  elif [[ "$out" == *"index (central directory) is intact"* ]]; then
    fail "$name: an index named that is not there: $out"
  fi
  while read -r entry sum; do
    [ "$(sha256sum <"$dest/$entry" | cut -c1-64)" = "$sum" ] || fail "$name: $entry is not the archive's current copy"
  done < <(python3 facts.py "$whole" files)
done

# One local entry with two index records (k.bin, k.biN): the index is not
# read as it lists them, and the name no header gives is listed as lost.
python3 make.py doubled doubled.zip || fail "zipfile doubled"
run extract doubled.zip --salvage -o doubled
[ "$status" -eq 6 ] || fail "doubled: status $status: $err"
[ "${out%%$'\n'*}" = "Salvaged 2 files (16.9 KB) and 0 folders into $work/doubled." ] || fail "doubled: first line '${out%%$'\n'*}'"
[[ "$err" == *"k.biN (at byte 0): the index gives this name as well to the entry whose header names it 'k.bin', which was salvaged under that name only"* ]] ||
  fail "doubled: k.biN is not listed: $err"
[ "$(ls doubled | sort | tr '\n' ' ')" = "k.bin kestrune-damaged-entries.txt numbers.txt " ] || fail "doubled: wrote $(ls doubled)"

finish
