#!/usr/bin/env bash
# On a file system that gives no birth times, a file `extract -` wrote is
# known again only by a descriptor that pins it; once the descriptors run out,
# a hard link to it is made as a copy, checked against the digest of what was
# written: the copy holds the target's bytes.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools tar mkfs.ext4 python3
[ "$(id -u)" -eq 0 ] || skip "needs root to mount an ext4 image"
in_mount_namespace
truncate -s 64M img
mkfs.ext4 -q -F -I 128 img >/dev/null 2>&1 || fail "mkfs.ext4 failed"
mkdir disk
mount -o loop img disk || skip "cannot mount a loop device here"
at_exit "umount '$work/disk'"
touch disk/probe
[ "$(stat -c %W disk/probe)" = 0 ] || skip "this ext4 gives birth times with 128-byte inodes"

mkdir -p src/d
python3 - src/d <<'PY'
import os, random, sys
random.seed(3)
for i in range(60):
    with open(os.path.join(sys.argv[1], f"f{i:03}"), "wb") as f:
        f.write(random.randbytes(random.randint(1, 5000)))
PY
ln src/d/f040 src/d/link
tar -C src -cf a.tar $(cd src && printf 'd/f%03d ' $(seq 0 59)) d/link

# 64 descriptors pin only the first files.
run_cmd sh -c 'ulimit -n 64 && exec "$0" extract - -o disk/out --keep-free 0 <a.tar' "$bin"
[ "$status" -eq 0 ] || fail "status $status: $err"
echo "$out" | grep -q "Made 1 hard link as copies of their target, checked byte for byte" || fail "no copy told: $out"
cmp -s src/d/f040 disk/out/d/link || fail "the copy differs from its target"
[ "$(stat -c %h disk/out/d/link)" = 1 ] || fail "the link was made as a link: $(stat -c %h disk/out/d/link)"
for i in $(seq -f '%03g' 0 59); do cmp -s "src/d/f$i" "disk/out/d/f$i" || fail "f$i differs"; done
finish
