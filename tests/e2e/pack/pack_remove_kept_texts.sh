#!/usr/bin/env bash
# pack --remove-sources --keep-hard-links: files with another hard link are
# packed and left in the folder, and the warning that lists them agrees with
# their number ("1 file is", "2 files are").
set -uo pipefail
source "$(dirname "$0")/../common.bash"

for c in "a|warning: 1 file is in the archive and was also left in the folder:" \
  "a b|warning: 2 files are in the archive and were also left in the folder:"; do
  linked="${c%%|*}" line="${c#*|}"
  rm -rf d d.zip links && mkdir d links
  for f in a b c; do echo "$f" >"d/$f"; done
  for f in $linked; do ln "d/$f" "links/$f"; done
  run -q pack d --remove-sources --keep-hard-links --yes
  [ "$status" -eq 1 ] || fail "$linked linked: status $status: $err"
  [ "$(head -n1 <<<"$err")" = "$line" ] || fail "$linked linked: '$err'"
  [ "$(ls d | tr '\n' ' ')" = "$linked " ] || fail "$linked linked: the folder holds $(ls d)"
done

finish
