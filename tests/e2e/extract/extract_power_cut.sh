#!/usr/bin/env bash
# Cost: 20 seconds, roughly, on the slower of the release and checked builds.
# A power cut during the end of an extraction, or just after it: the
# extraction runs on a loop-mounted ext4 image whose journal commits only when
# asked, and the image is copied as it stands, without a flush, at a kill
# aimed at each file the end removes (or once the run exits). The copy,
# mounted where the original was, is what the disk would hold after the cut:
# the same command run there ends finished, with no progress file and no run
# record left.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace mkfs.ext4 unshare zip
[ "$(id -u)" -eq 0 ] || skip "needs root for loop mounts"
in_mount_namespace
mount --make-rprivate / || skip "no private mounts"
at_exit 'umount -q "$work/m" 2>/dev/null'
export XDG_STATE_HOME="$work/m/state"

mkdir -p src/docs m
echo one >src/a.txt
head -c 70000 /dev/urandom >src/docs/b.bin
chmod 750 src/docs
(cd src && zip -qr ../t.zip .)
truncate -s 64M clean.img && mkfs.ext4 -q -F clean.img || skip "mkfs.ext4 failed"
# commit=600: nothing reaches the image before its time unless flushed.
mount -o loop,commit=600 clean.img m || skip "no loop mount here"
cp t.zip m/a.zip
umount m

extract() { (cd m && "$bin" -q extract a.zip -y --keep-free 0 </dev/null >"$work/out" 2>"$work/err"); }

for cut in a.zip a.zip.kestrune-tail a.zip.kestrune-folders a.zip.kestrune record after; do
  cp clean.img run.img
  mount -o loop,commit=600 run.img m || { fail "$cut: mount"; continue; }
  case "$cut" in
    after) extract ;;
    record)
      # The record's name is known once the run has begun.
      (cd m && strace_count rename -q extract a.zip -y --keep-free 0)
      umount m
      cp clean.img run.img
      mount -o loop,commit=600 run.img m
      aim="$(grep -o '"[^"]*/outputs/[0-9a-f]*\.json"' "$work/trace" | tail -1 | tr -d '"')"
      (cd m && strace_fault -P "$aim" unlink:signal=KILL:when=1 -q extract a.zip -y --keep-free 0)
      ;;
    *)
      (cd m && strace_fault -P "$work/m/$cut" unlink:signal=KILL:when=1 -q extract a.zip -y --keep-free 0)
      ;;
  esac
  cp run.img cut.img  # the disk as the cut leaves it
  umount m
  mount -o loop cut.img m || { fail "$cut: the copy does not mount"; continue; }
  left="$(ls -d m/a.zip m/a.zip.kestrune* m/state/kestrune/outputs/*.json* 2>/dev/null)"
  if [ -n "$left" ] || [ ! -d m/a ]; then
    extract || fail "power cut at $cut, then again: $(cat "$work/err")"
  fi
  [ -z "$(diff -r src m/a 2>&1)" ] || fail "power cut at $cut: contents differ"
  [ "$(stat -c %a m/a/docs)" = 750 ] || fail "power cut at $cut: folder mode $(stat -c %a m/a/docs)"
  left="$(ls -d m/a.zip m/a.zip.kestrune* m/state/kestrune/outputs/*.json* 2>/dev/null)"
  [ -z "$left" ] || fail "power cut at $cut: left behind: $left"
  umount m
done

finish
