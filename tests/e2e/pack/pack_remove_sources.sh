#!/usr/bin/env bash
# pack --remove-sources on a disk that cannot hold the folder twice: 48 MiB
# of random files in a 64 MiB tmpfs go into the archive and leave the disk
# one by one; the archive tests and holds exactly what the folder held.
# Without a terminal and without --yes a new pack is refused, nothing changed.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools unzip sha256sum
private_disk 64m

cd disk || exit 1
mkdir -p d/sub/deeper d/empty
for i in $(seq 1 40); do head -c 1048576 /dev/urandom >"d/f$i"; done
for i in $(seq 1 6); do head -c 1048576 /dev/urandom >"d/sub/g$i"; done
head -c 2097152 /dev/urandom >d/sub/deeper/big
: >d/sub/deeper/none
tree() { (cd "$1" && find . -printf '%p %y %m %s %T@\n' | sort); }
before="$(tree_manifest d)"
tree_before="$(tree .)"

# No terminal, no --yes: refused before anything changes.
run pack --remove-sources --store --keep-free 0 d -o d.zip
[ "$status" -eq 1 ] || fail "no terminal: status $status"
[[ "$err" == *"pack --remove-sources removes the folder's files as they go into the archive; pass --yes to confirm, or --keep-source to keep them"* ]] ||
  fail "no terminal: '$err'"
[ "$tree_before" = "$(tree .)" ] || fail "no terminal: something changed"

run pack --remove-sources --store --keep-free 0 --yes d -o d.zip
[ "$status" -eq 0 ] || fail "status $status: $err"
[ ! -e d ] || fail "d is still there: $(ls -R d)"
[ "$(ls -A)" = d.zip ] || fail "left beside the archive: $(ls -A)"
[[ "$out" == *"Packed 48 files, 3 folders and 0 links into "*"The folder was left empty and was removed."* ]] || fail "out: '$out'"
unzip -tq d.zip >/dev/null || fail "unzip -t fails"
mkdir ../back && unzip -q d.zip -d ../back || fail "unzip fails"
[ "$before" = "$(tree_manifest ../back)" ] || fail "the archive does not hold what the folder held"
finish
