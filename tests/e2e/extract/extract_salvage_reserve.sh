#!/usr/bin/env bash
# `kestrune extract --salvage --keep-free` keeps its reserve while an entry
# is written, not only before: a deflate bomb whose local header leaves its
# size to a data descriptor (Python's streaming writer, 200 MB of zeros in
# 200 KB), cut off before its index, salvaged onto a 60 MB disk. Killed as
# the working file is removed, the disk still has the reserve free; the
# error names the entry, and nothing of it is left.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3 strace
private_disk 60m

cat >bomb.py <<'EOF'
import sys, zipfile
import zip_records
with zip_records.streamed(sys.argv[1], zipfile.ZIP_DEFLATED) as z:
    z.writestr('small.txt', b'small\n' * 100)
    with z.open('zeros.bin', 'w') as f:
        for _ in range(200):
            f.write(bytes(1 << 20))
    z.writestr('after.txt', b'after\n' * 100)
print(z.start_dir)
EOF
index="$(PYTHONPATH="${KESTRUNE_SOURCE_DIR:?}/tests/e2e" python3 bomb.py whole.zip)" || fail "zipfile"
head -c "$index" whole.zip >bomb.zip
reserve=10000000
avail() { df -B1 --output=avail "$work/disk" | tail -1 | tr -d ' '; }

# Killed at the removal of the working file, which holds what was written.
strace_fault unlink,unlinkat:signal=KILL:when=1 extract bomb.zip --salvage -o disk/out --keep-free 10MB
[ "$status" -eq 137 ] || fail "killed: status $status: $err"
[ -f disk/out/zeros.bin.kestrune-part ] || fail "killed: not at the working file's removal: $(ls disk/out)"
[ "$(avail)" -ge "$reserve" ] || fail "killed: $(avail) bytes free, less than the reserve"
rm -rf disk/out

run extract bomb.zip --salvage -o disk/out --keep-free 10MB
[ "$status" -eq 1 ] || fail "status $status: $err"
[[ "${err%%$'\n'*}" =~ ^"error: $work/disk/out has "[0-9.]+" MB free, and writing 'zeros.bin' would leave less than the 10.0 MB to keep free. 1 files were salvaged before it; the archive was not modified"$ ]] ||
  fail "message: $err"
[ "$(cat disk/out/small.txt)" = "$(python3 -c "import sys; sys.stdout.write('small\n' * 100)")" ] || fail "small.txt"
[ -e disk/out/zeros.bin ] || [ -e disk/out/zeros.bin.kestrune-part ] && fail "the bomb left a file: $(ls disk/out)"
[ "$(avail)" -ge 60000000 ] || fail "$(avail) bytes free after the run"

finish
