#!/usr/bin/env bash
# Items pack cannot take. A file its user may not read (mode 000, run as
# another user than root): pack --remove-sources packs the rest, leaves it in
# the folder as it is and lists it, status 1. A path longer than the system
# can look up: both packs refuse it by name before anything is written.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools setpriv unzip
[ "$(id -u)" -eq 0 ] || skip "needs root to run as another user"
private_disk 16m

tree() { find . -printf '%p %y %m %s %T@\n' | sort; }

# ---- a file that cannot be read, as nobody, in a folder of nobody's
chmod 755 "$work" disk
cd disk || exit 1
mkdir -p own/d/sub "$XDG_STATE_HOME"
echo a >own/d/a
echo hidden >own/d/sub/b
chmod 000 own/d/sub/b
chown -R 65534:65534 own "$XDG_STATE_HOME"
cd own || exit 1
as_nobody() { run_cmd setpriv --reuid=65534 --regid=65534 --clear-groups "$bin" "$@"; }
as_nobody pack --remove-sources --yes --keep-free 0 d -o d.zip
[ "$status" -eq 1 ] || fail "mode 000: status $status: $err"
[[ "$err" == *"1 file was not packed and is still in the folder:"*"sub/b: it could not be opened: Permission denied"* ]] ||
  fail "mode 000: '$err'"
[ ! -e d/a ] && [ "$(stat -c %a d/sub/b)" = 0 ] && [ "$(cat d/sub/b)" = hidden ] || fail "mode 000: the folder holds $(find d)"
[ "$(unzip -Z1 d.zip | sort | tr '\n' ' ')" = "a sub/ " ] || fail "mode 000: the archive holds $(unzip -Z1 d.zip)"
cd "$work/disk" || exit 1

# ---- a path over 4096 bytes, made a folder at a time
mkdir d
echo top >d/top
long="$(printf 'n%.0s' $(seq 1 200))"
(cd d && for _ in $(seq 1 21); do mkdir "$long" && cd "$long" || exit 1; done && echo deep >deep) || fail "no deep path"
before="$(tree)"
for mode in --keep-source --remove-sources; do
  run pack "$mode" --yes d -o d.zip
  [ "$status" -eq 1 ] || fail "long path $mode: status $status: $err"
  [[ "$err" == *"one item in this folder cannot be packed, so nothing was "*": the path is longer than extraction can write back on this system" ]] ||
    fail "long path $mode: '${err:0:300}...${err: -200}'"
  [ "$before" = "$(tree)" ] || fail "long path $mode: something changed"
done
finish
