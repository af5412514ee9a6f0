#!/usr/bin/env bash
# pack --keep-source on a disk that fills: status 3, the disk-full sentence,
# no working file and no archive left, the folder unchanged. A run killed
# before its rename leaves only the working name, which the next run removes.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace
private_disk 2m

mkdir src
for i in 1 2 3; do head -c 1048576 /dev/urandom >"src/noise$i"; done
seq 1 1000 >src/text
digest() { (cd src && find . -printf '%p %m %T@ %s\n' | sort && sha256sum noise* text); }
before="$(digest)"

# --check compares the bound with the free space and writes nothing.
run pack --keep-source src -o disk/src.zip --check --quiet
[ "$status" -eq 3 ] || fail "--check: status $status: $err"
[[ "$out" =~ ^The\ archive\ may\ not\ fit:\ at\ most\ 3\.[0-9]\ MB\ is\ required\ and\ [0-9.]+\ [KM]B\ is\ available\.\ Compressible\ files\ need\ less\;\ if\ the\ disk\ fills,\ the\ partial\ archive\ is\ removed\.\ Nothing\ was\ written\.$ ]] ||
  fail "--check: '$out'"
[ -z "$(ls -A disk)" ] || fail "--check: wrote $(ls -A disk)"

run pack --keep-source src -o disk/src.zip
[ "$status" -eq 3 ] || fail "full disk: status $status: $err"
[[ "$err" == "warning: the archive may not fit. If the disk fills, the partial archive is removed and the folder is unchanged."$'\n'"error: the disk is full. The partial archive was removed and the folder is unchanged; free up space and run the command again: adding $work/src/noise"*"No space left on device" ]] ||
  fail "full disk: '$err'"
[ -z "$(ls -A disk)" ] || fail "full disk: left $(ls -A disk)"
[ "$before" = "$(digest)" ] || fail "full disk: the folder changed"

# With room, a kill at the rename leaves the complete archive under its
# working name only; the next run names it as left over and removes it first.
umount disk && mount -t tmpfs -o size=8m tmpfs disk || fail "remount"
strace_fault -P "$work/disk/src.zip.kestrune-pack-part" rename,renameat,renameat2,link,linkat:signal=KILL pack --keep-source src -o disk/src.zip
[ "$status" -ne 0 ] || fail "killed run: status 0"
[ ! -e disk/src.zip ] || fail "killed run: the archive's name was taken"
[ -e disk/src.zip.kestrune-pack-part ] || fail "killed run: no working file"
run pack --keep-source src -o disk/src.zip
[ "$status" -eq 0 ] || fail "after the kill: status $status: $err"
[[ "$out" == *"note: $work/disk/src.zip.kestrune-pack-part is left from an earlier run that stopped, and is removed first"* ]] ||
  fail "after the kill: no note: $out"
[ "$(ls -A disk)" = src.zip ] || fail "after the kill: $(ls -A disk)"
python3 -m zipfile -t disk/src.zip >/dev/null || fail "after the kill: the archive does not test"
[ "$before" = "$(digest)" ] || fail "the folder changed"
finish
