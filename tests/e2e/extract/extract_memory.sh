#!/usr/bin/env bash
# Cost: 70 seconds, roughly, on the slower of the release and checked builds.
# Memory grows by a compact record per entry and no more: a ZIP of 50,000
# small files, tested and then extracted in place, peaks at most a few
# hundred bytes per entry above a ZIP of 1,000 such files (both start the
# same threads and buffers). A list of strings or a map node per entry, kept
# for the run or made at its start or end, costs more than that.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools python3
# A sanitizer's shadow memory and quarantine grow with what the program
# allocates and frees: they say nothing of its own.
if grep -qE '^KESTRUNE_SANITIZE:STRING=.' "$KESTRUNE_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
  skip "a sanitizer build does not measure the program's own memory"
fi

python3 - <<'EOF'
import zipfile
def make(path, n):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED) as z:
        for i in range(n):
            z.writestr(f'folder-{i // 1000:03d}/file-{i:06d}.txt', b'x' * (5 + i % 60))
make('small.zip', 1000)
make("large.zip", 50000)
EOF

# The peak resident size of one run, in kilobytes, as the kernel counts it.
peak_kb() {
  python3 - "$@" <<'EOF'
import os, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(p.pid, 0)
print(usage.ru_maxrss if os.waitstatus_to_exitcode(status) == 0 else -1)
EOF
}

# Decoding every entry without writing any (`test`, and --verify-first)
# keeps less still: nothing per entry but the table.
small="$(peak_kb "$bin" -q test small.zip)"
large="$(peak_kb "$bin" -q test large.zip)"
if [ "$small" -gt 0 ] && [ "$large" -gt 0 ]; then
  per_entry=$(((large - small) * 1024 / 49000))
  [ "$per_entry" -le 300 ] || fail "test: peak resident size grows by $per_entry bytes per entry ($small KB, then $large KB)"
else
  fail "test failed"
fi

small="$(peak_kb "$bin" -q extract small.zip -o small --yes)"
large="$(peak_kb "$bin" -q extract large.zip -o large --yes)"
[ "$small" -gt 0 ] || fail "the small extraction failed"
[ "$large" -gt 0 ] || fail "the large extraction failed"
[ "$(find large -type f | wc -l)" -eq 50000 ] || fail "the large extraction did not write every file"
[ -e large.zip ] && fail "the large archive was not removed"
if [ "$small" -gt 0 ] && [ "$large" -gt 0 ]; then
  per_entry=$(((large - small) * 1024 / 49000))
  [ "$per_entry" -le 600 ] || fail "peak resident size grows by $per_entry bytes per entry ($small KB, then $large KB)"
fi

finish
