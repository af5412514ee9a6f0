#!/usr/bin/env bash
# pack --restore of a pack killed after a commit, before the removals of that
# batch: the files still in the folder as they were packed are left as they
# are (same inode, extended attributes kept), the removed ones come back. On
# a disk too full to put anything back, nothing of the folder is removed.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
# c, committed in the second batch, as a stopped removal may leave it: under
# its name or under the name the pack took it by.
c_there() { [ -e "$1/c" ] || [ -e "$1/.kestrune-removing-2" ]; }
need_tools strace setfattr getfattr sha256sum
private_disk 4m

# Files in name order a b c d; batches of two; the link goes last.
make_folder() {
  mkdir -p "$1/sub"
  for f in a b c d sub/e; do head -c 300000 /dev/urandom >"$1/$f"; done
  ln -s a "$1/z-link"
  touch -d @1600000000 "$1"/[a-d] "$1/sub/e"
  touch -d @1500000000 "$1/sub"
}
# By inode: a file the stopped pack was removing is under its taken name.
inodes() { (cd "$1" && find . -mindepth 1 -printf '%P %i\n' | sed 's/^\.kestrune-removing-2 /c /' | sort); }
side_files() { ls -d disk/d.zip* 2>/dev/null; }

make_folder template
before="$(tree_manifest template modes times links)"
# Stopped at the first removal of the second batch: a and b are gone, c and
# d are in the folder, committed.
stopped() {
  rm -rf disk/d disk/d.zip* state
  cp -a template disk/d
  KESTRUNE_TEST_THRESHOLDS="batch_units=2" strace_fault unlinkat:signal=KILL:when=3 \
    pack --remove-sources --store --keep-free 0 --yes disk/d -o disk/d.zip
  [ "$status" -eq 137 ] && c_there disk/d && [ ! -e disk/d/a ] || fail "could not stop the pack: $status $err"
}

stopped
for c in disk/d/c disk/d/.kestrune-removing-2; do [ ! -e "$c" ] || setfattr -n user.note -v kept "$c"; done
in_place="$(inodes disk/d)"
run pack --restore disk/d.zip --keep-free 0 --yes
[ "$status" -eq 0 ] || fail "restore: status $status: $err"
[ "$(tree_manifest disk/d modes times links)" = "$before" ] || fail "restore: $(diff <(echo "$before") <(tree_manifest disk/d modes times links) | head -5)"
[ "$(getfattr --only-values -n user.note disk/d/c 2>/dev/null)" = kept ] || fail "restore: c lost its attribute"
kept_inodes="$(join <(echo "$in_place") <(inodes disk/d) | awk '$2 != $3')"
[ -z "$kept_inodes" ] || fail "restore: files in place were made again: $kept_inodes"
[ -z "$(side_files)" ] || fail "restore: left $(side_files)"

# Room for the journal, not for putting a and b back: nothing in the folder changes.
stopped
in_place="$(inodes disk/d)"
head -c $(($(df --output=avail -B1 disk | tail -1) - 150000)) /dev/zero >disk/filler
run pack --restore disk/d.zip --keep-free 0 --yes
rm -f disk/filler
[ "$status" -ne 0 ] || fail "full disk: status 0"
[ "$(inodes disk/d)" = "$in_place" ] || fail "full disk: the folder changed: $(diff <(echo "$in_place") <(inodes disk/d))"
run pack --restore disk/d.zip --keep-free 0 --yes
[ "$status" -eq 0 ] && [ "$(tree_manifest disk/d modes times links)" = "$before" ] || fail "after the full disk: $status $err"
finish
