#!/usr/bin/env bash
# An in-place extraction of "Фото 2024.zip" in "Données" into "写真 📷",
# stopped by the program of commit d295227c (before a run record's key was
# compared byte for byte): the progress files, the cut archive and the run
# record that program left (tests/fixtures/stopped_names/make_stopped.sh made
# them, at /srv, which this script mounts a tmpfs over to put them back
# where they were) are taken up by today's program. The same command
# finishes the tree; `restore` gives back a standard archive, from which the
# same command then finishes it too.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools xz unzip
[ "$(id -u)" -eq 0 ] || skip "needs root to mount a tmpfs"
in_mount_namespace
[ -d /srv ] || skip "no /srv to mount the fixture's tmpfs on"
mount -t tmpfs tmpfs /srv || skip "cannot mount a tmpfs here"
at_exit "umount /srv"
fixture="$(cd "$(dirname "$script")/../../fixtures/stopped_names" && pwd)/stopped.tar.xz"
export XDG_STATE_HOME=/srv/state
archive="/srv/Données/Фото 2024.zip"
output="/srv/Données/写真 📷"

put_back() {
  rm -rf /srv/*
  tar -C /srv -xJf "$fixture" || fail "cannot unpack $fixture"
}
# The tree is the one the archive was made from, and no progress file or
# run record is left.
whole() {
  local road="$1"
  [ "$status" -eq 0 ] || fail "$road: status $status: $err"
  [ "$(tree_manifest "$output")" = "$(cat /srv/manifest)" ] || fail "$road: the tree differs"
  local left
  left="$(ls -A /srv/Données | grep -v '^写真 📷$')"
  [ -z "$left" ] || fail "$road: left beside the tree: $left"
  [ -z "$(ls -A /srv/state/kestrune/outputs)" ] || fail "$road: a run record is left"
}

put_back
run x "$archive" -o "$output" -y --keep-free 0
whole "the same command"

put_back
run restore "$archive"
[ "$status" -eq 0 ] || fail "restore: status $status: $err"
unzip -tq "$archive" >/dev/null || fail "restore: the archive does not test whole"
[ ! -e "$archive.kestrune" ] || fail "restore: the journal is left"
run x "$archive" -o "$output" -y --keep-free 0
whole "restore, then the same command"

finish
