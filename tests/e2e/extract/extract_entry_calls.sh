#!/usr/bin/env bash
# Cost: 25 seconds, roughly, on the slower of the release and checked builds.
# System calls that an entry does not need: opening a ZIP whose entries share
# a DOS time looks at the time zone once, not once per entry; the read-back
# of a whole file reads it from where it was opened; no thread spins while it
# waits for the others; a resumed run does not look for what a stopped run
# left in folders it never made; and the read-back of a batch opens each file
# beneath the destination it holds open and the folder it is in, not by its
# whole path from the top.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3 strace

# The time zone the system gives, as a user without TZ has it.
unset TZ
python3 - <<'EOF'
import zipfile
with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(2000):
        info = zipfile.ZipInfo(f'folder-{i // 500}/file-{i:04d}.txt', date_time=(2021, 6, 1, 12, 30, 0))
        z.writestr(info, b'small file %d\n' % i)
EOF
cp a.zip b.zip
cp a.zip c.zip
cp a.zip d.zip

strace_count -P /etc/localtime newfstatat,stat,statx list a.zip
[ "$status" -eq 0 ] || fail "list: status $status: $err"
[ "$calls" -le 10 ] || fail "opening 2,000 entries of one time looked at the time zone $calls times"

strace_count lseek extract b.zip --yes
[ "$status" -eq 0 ] || fail "extract: status $status: $err"
[ "$(find b -type f | wc -l)" -eq 2000 ] || fail "extract: not every file was written"
[ "$calls" -le 100 ] || fail "extracting 2,000 files moved a file position $calls times"

# Small batches, so that the threads wait for each other many times. The
# checked build's runtime yields in locks of its own (its stack depot, when
# a thread's state is freed); those calls are not the program's, so there the
# stack of each call tells them apart.
export KESTRUNE_TEST_THRESHOLDS=batch_units=250
if [ -n "${KESTRUNE_SANITIZED:-}" ]; then
  run_cmd strace -f -qq -k -o "$work/trace" -e trace=sched_yield "$bin" extract d.zip --yes
  calls="$(awk '/sched_yield\(/ { n++; getline; if ($0 ~ /__sanitizer::/) n-- } END { print n + 0 }' "$work/trace")"
else
  strace_count sched_yield extract d.zip --yes
fi
unset KESTRUNE_TEST_THRESHOLDS
[ "$status" -eq 0 ] || fail "extract: status $status: $err"
[ "$(find d -type f | wc -l)" -eq 2000 ] || fail "extract: not every file was written"
[ "$calls" -eq 0 ] || fail "extracting 2,000 files gave the processor up $calls times: a thread spins while it waits"

# A compressed tar in place, 2,000 tiny files three folders deep: a file
# costs the open of its working file and the open of its read-back, a look
# at it before that and one at what was opened, and their closes.
python3 - <<'EOF'
import io, tarfile
with tarfile.open('t.tar.gz', 'w:gz') as t:
    for i in range(2000):
        data = b'tiny %d\n' % i
        info = tarfile.TarInfo(f'top/{i // 500}/mid/file-{i:04d}.txt')
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
EOF
strace_count openat,open,close,newfstatat,lstat,stat,statx extract t.tar.gz --yes --keep-free 0
[ "$status" -eq 0 ] || fail "tar.gz in place: status $status: $err"
[ "$(find t -type f | wc -l)" -eq 2000 ] || fail "tar.gz in place: not every file was written"
count_of() { grep -cE "(^|[[:space:]])($1)\(" "$work/trace"; }
[ "$(count_of 'openat|open')" -le 5000 ] || fail "tar.gz in place: $(count_of 'openat|open') opens for 2,000 files"
[ "$(count_of close)" -le 5000 ] || fail "tar.gz in place: $(count_of close) closes for 2,000 files"
[ "$(count_of 'newfstatat|lstat|stat|statx')" -le 5000 ] ||
  fail "tar.gz in place: $(count_of 'newfstatat|lstat|stat|statx') looks for 2,000 files"
by_path="$(grep -cF "\"$PWD/t\"" "$work/trace")"
[ "$by_path" -le 50 ] || fail "tar.gz in place: the destination was looked up by its path $by_path times"

# Killed as its first batch is saved, with one batch decoded ahead, the run
# has made the last folder only; the first (extracted last) is not there for
# the resumed run to look into.
export KESTRUNE_TEST_THRESHOLDS=batch_units=100,ahead_batches=1
strace_fault -P "$PWD/c.zip.kestrune.tmp" rename:signal=KILL:when=2 extract c.zip --yes
[ -f c.zip.kestrune ] || fail "the stopped run left no journal"
[ -e c/folder-0 ] && fail "the stopped run made the folder extracted last"
strace_count -P "$PWD/c/folder-0/file-0000.txt.kestrune-part" newfstatat,lstat,stat,statx extract c.zip --yes
[ "$status" -eq 0 ] || fail "resume: status $status: $err"
[ "$(find c -type f | wc -l)" -eq 2000 ] || fail "resume: not every file was written"
# The identity of the working file it made, asked of the file it holds open,
# is no look-up.
calls="$(grep -E '(^|[[:space:]])(newfstatat|lstat|stat|statx)\(' "$work/trace" | grep -cv 'AT_EMPTY_PATH')"
[ "$calls" -eq 0 ] || fail "the resumed run looked for a working file in a folder the stopped run never made"

finish
