#!/usr/bin/env bash
# The permissions a folder gets back from a tar or a ZIP, extracted in place:
# the sticky bit of a shared folder comes back with the other mode bits, and
# setuid and setgid do not.
set -uo pipefail
source "$(dirname "$0")/../common.bash"

make_tree() {
  rm -rf d && mkdir -p d/shared d/plain d/group
  echo "x" >d/shared/x.txt
  echo "y" >d/plain/y.txt
  echo "z" >d/group/z.txt
  chmod 1777 d/shared
  chmod 0750 d/plain
  chmod 2775 d/group
}

for kind in tar zip; do
  make_tree
  rm -rf t "t.$kind"
  case "$kind" in
    tar) tar -cf t.tar -C d . ;;
    zip) (cd d && zip -qr ../t.zip .) ;;
  esac
  "$bin" extract "t.$kind" --yes >"$work/out" 2>"$work/err" </dev/null
  status=$?
  [ "$status" -eq 0 ] || fail "$kind: status $status: $(cat "$work/err")"
  for row in shared:1777 plain:750 group:775; do
    name="${row%%:*}" want="${row#*:}"
    got="$(stat -c %a "t/$name" 2>/dev/null)"
    [ "$got" = "$want" ] || fail "$kind: folder $name has mode $got, not $want"
  done
  [ "$(cat t/shared/x.txt 2>/dev/null)" = "x" ] || fail "$kind: the file in the sticky folder"
  rm -rf t
done

finish
