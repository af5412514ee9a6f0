#!/usr/bin/env bash
# A stopped pack that lost its journal, or whose folder was moved: every
# refusal changes nothing and says where the removed files are and the
# command that gets them back, and that command does.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
# c, committed in the second batch, as a stopped removal may leave it: under
# its name or under the name the pack took it by.
c_there() { [ -e "$1/c" ] || [ -e "$1/.kestrune-removing-2" ]; }
need_tools strace sha256sum

mkdir -p template/sub
for f in a b c d sub/e; do head -c 100000 /dev/urandom >"template/$f"; done
touch -d @1600000000 template/[a-d] template/sub/e
touch -d @1500000000 template/sub
before="$(tree_manifest template modes times)"
side() { sha256sum d.zip.* 2>/dev/null; }

# Killed at the first removal of the second batch: a and b are only in the archive.
stopped() {
  rm -rf d moved salvaged d.zip* state
  cp -a template d
  KESTRUNE_TEST_THRESHOLDS="batch_units=2" strace_fault unlinkat:signal=KILL:when=3 \
    pack --remove-sources --store --keep-free 0 --yes d -o d.zip
  [ "$status" -eq 137 ] && [ ! -e d/a ] && c_there d || fail "could not stop the pack: $status $err"
}

# The journal is lost.
stopped
mv d.zip.kestrune-pack lost-journal
was="$(side; tree_manifest d modes times)"
partial="$work/d.zip.kestrune-packing"
advice="$partial is left of a pack whose journal is gone, and it may hold the only copy of files that pack removed from the folder: \`kestrune extract --salvage $partial -o <folder>\` gets them out of it into that folder, changing nothing else"
KESTRUNE_TEST_THRESHOLDS="batch_units=2" run pack --remove-sources --store --keep-free 0 --yes d -o d.zip
[ "$status" -eq 1 ] && [ "$err" = "error: $partial already exists and has no journal, so it is not a pack this command can go on with. Nothing was modified. $advice" ] ||
  fail "lost journal, resume: $status $err"
for what in finish:finish restore:"put back"; do
  run pack --"${what%%:*}" d.zip --yes
  [ "$status" -eq 1 ] && [ "$err" = "error: $work/d.zip is not being packed with --remove-sources (there is no $work/d.zip.kestrune-pack), so there is nothing to ${what#*:}. $advice" ] ||
    fail "lost journal, --${what%%:*}: $status $err"
done
[ "$(side; tree_manifest d modes times)" = "$was" ] || fail "lost journal: the refusals changed something"
run extract --salvage d.zip.kestrune-packing -o salvaged
for f in a b; do cmp -s salvaged/$f template/$f || fail "lost journal: salvage did not get $f back: $status $err"; done

# The folder is moved while the pack is stopped.
stopped
mv d moved
was="$(side; tree_manifest moved modes times)"
run pack --restore d.zip --yes
[ "$status" -eq 1 ] && [ "$err" = "error: $work/d is not there any more, and $partial holds the 4 files packed from it so far. If the folder was moved, name where it is now: \`kestrune pack --restore $work/d.zip --into <folder>\` puts them back there. To put them back where they were, make the folder $work/d again and run this command again. Nothing was modified" ] ||
  fail "moved folder, --restore: $status $err"
[ "$(side; tree_manifest moved modes times)" = "$was" ] && [ ! -e d ] || fail "moved folder: the refusal changed something"
run pack --finish d.zip --into moved --yes
[ "$status" -eq 0 ] && [ -f d.zip ] || fail "moved folder, --finish --into: $status $err"
# The folder is known by its file number, which a copy does not keep: stopped again.
stopped
mv d moved
run pack --restore d.zip --into moved --yes
[ "$status" -eq 0 ] && [ "$(tree_manifest moved modes times)" = "$before" ] || fail "moved folder, --restore --into: $status $err $(diff <(echo "$before") <(tree_manifest moved modes times))"
[ -z "$(ls -d d.zip* d 2>/dev/null)" ] || fail "moved folder: left $(ls -d d.zip* d)"
finish
