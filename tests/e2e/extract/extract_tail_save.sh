#!/usr/bin/env bash
# Cost: 13 seconds, roughly, on the slower of the release and checked builds.
# The saved end of the archive is written a piece at a time and is still one
# atomic save: a kill at each of its system calls (the archive's reads among
# them) leaves a run that the same command completes, and a full disk or a
# failing read, write or flush of it ends the run with the archive untouched,
# no temporary file left, and a next run that completes.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3 strace unzip

# A central directory of a few megabytes: long comments on a few small entries.
python3 - <<'PY'
import zipfile
with zipfile.ZipFile('src.zip', 'w', zipfile.ZIP_STORED) as z:
    for i in range(40):
        info = zipfile.ZipInfo(f'd{i % 4}/file-{i:02d}.txt', date_time=(2022, 3, 4, 5, 6, 8))
        info.comment = bytes([65 + i % 26]) * 60000
        z.writestr(info, b'entry %d\n' % i)
PY
mkdir src && (cd src && unzip -q ../src.zip)
tmp_name=a.zip.kestrune-tail.tmp

# The archive's reads made before its end is saved, and the writes of the save.
cp src.zip a.zip
run_cmd strace -f -qq -o "$work/trace" -P "$work/a.zip" -P "$work/$tmp_name" -e trace=pread64,openat,write \
  "$bin" -q extract a.zip --yes
[ "$status" -eq 0 ] || fail "plain run: status $status: $err"
before_save="$(awk -v tmp="$work/$tmp_name" 'index($0, tmp) { exit } / pread64\(/ { n++ } END { print n + 0 }' "$work/trace")"
writes="$(grep -c ' write(' "$work/trace")"
[ "$before_save" -gt 0 ] || fail "the archive was not read before its end was saved"
[ "$writes" -gt 0 ] || fail "the end of the archive was not saved"
rm -rf a

# Ends with what a completed extraction leaves: the files, nothing else.
check_done() {
  [ -z "$(diff -r src a 2>&1)" ] || fail "$1: contents differ"
  left="$(ls -d a.zip a.zip.kestrune* 2>/dev/null)"
  [ -z "$left" ] || fail "$1: left behind: $left"
  rm -rf a
}

kills=("$tmp_name" unlink:when=1 "$tmp_name" openat:when=1)
for ((n = 1; n <= writes; n++)); do
  kills+=(a.zip "pread64:when=$((before_save + n))" "$tmp_name" "write:when=$n")
done
kills+=("$tmp_name" fsync:when=1 "$tmp_name" close:when=1 "$tmp_name" rename:when=1 . fsync:when=1)
for ((i = 0; i < ${#kills[@]}; i += 2)); do
  aim="${kills[i]}" at="${kills[i + 1]}"
  cp src.zip a.zip
  strace_fault -P "$(realpath "$work/$aim")" "${at%%:*}:signal=KILL:${at#*:}" -q extract a.zip --yes
  [ "$status" -eq 137 ] || fail "kill at $at on $aim: status $status: $err"
  [ ! -e a.zip.kestrune ] || fail "kill at $at on $aim: the journal was saved before the end it names"
  cmp -s src.zip a.zip || fail "kill at $at on $aim: the archive changed"
  run -q extract a.zip --yes
  [ "$status" -eq 0 ] || fail "kill at $at on $aim, then again: status $status: $err"
  check_done "kill at $at on $aim"
done

faults=(
  "$tmp_name" write:error=ENOSPC:when=1
  "$tmp_name" "write:error=ENOSPC:when=$writes"
  "$tmp_name" "write:error=EIO:when=$writes"
  "$tmp_name" fsync:error=EIO:when=1
  a.zip "pread64:error=EIO:when=$((before_save + writes))"
)
for ((i = 0; i < ${#faults[@]}; i += 2)); do
  aim="${faults[i]}" at="${faults[i + 1]}"
  cp src.zip a.zip
  strace_fault -P "$work/$aim" "$at" -q extract a.zip --yes
  [ "$status" -ne 0 ] && [ "$status" -ne 137 ] || fail "$at on $aim: status $status: $err"
  cmp -s src.zip a.zip || fail "$at on $aim: the archive changed"
  [ ! -e "$tmp_name" ] || fail "$at on $aim: the temporary file stayed"
  [ ! -e a.zip.kestrune ] || fail "$at on $aim: a journal was saved"
  run -q extract a.zip --yes
  [ "$status" -eq 0 ] || fail "$at on $aim, then again: status $status: $err"
  check_done "$at on $aim"
done

# The archive's read fails and the temporary file cannot be removed either
# (its first removal is of a stale file): the program tells of the file left
# behind, and the next run removes it.
cp src.zip a.zip
run_cmd strace -f -qq -o /dev/null -P "$work/a.zip" -P "$work/$tmp_name" -e trace=pread64,unlink \
  -e inject="pread64:error=EIO:when=$((before_save + writes))" -e inject=unlink:error=EPERM:when=2 \
  "$bin" -q extract a.zip --yes
expected="kestrune: could not remove $work/$tmp_name: Operation not permitted
error: "
[[ "$err" == "$expected"* ]] || fail "read failure, removal refused: status $status: $err"
[ -e "$tmp_name" ] || fail "read failure, removal refused: the temporary file is not there"
cmp -s src.zip a.zip || fail "read failure, removal refused: the archive changed"
run -q extract a.zip --yes
[ "$status" -eq 0 ] || fail "read failure, removal refused, then again: status $status: $err"
check_done "read failure, removal refused"

finish
