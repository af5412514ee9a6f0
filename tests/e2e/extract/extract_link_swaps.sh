#!/usr/bin/env bash
# Symbolic links are made at the end of a run, in the folder that holds them
# as it was opened: a folder of the destination, or the whole destination,
# swapped for a link to another folder while a link is being made never
# gets a link in that other folder.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip strace
# On a tmpfs of its own where one can be mounted: a link costs a flush of
# the file system, which is quick there whatever else the machine writes.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  private_disk 16m
  cd disk || exit 1
fi
here="$PWD"

mkdir -p src/sub
echo "the file" >src/sub/f
# A folder mode and time of its own, which the end of the run sets.
chmod 700 src/sub
touch -d 2001-02-03 src/sub
ln -s f src/sub/l0
ln -s sub/f src/l1
(cd src && zip -qry ../m.zip .)

swap_sub() { mv dest/sub dest/sub.moved && ln -s "$here/elsewhere" dest/sub; }
swap_all() { mv dest dest.moved && ln -s "$here/elsewhere" dest; }

# swap_in_link N CHANGE ARGS...: runs the program with its N-th link call
# (symlink or symlinkat) held at its entry, before the kernel looks at the
# path, runs CHANGE while it is held, and lets it go on; sets swapped (0
# when it made fewer such calls), status, out and err.
swap_in_link() {
  local n="$1" change="$2" tracer pid task nr
  shift 2
  strace -f -qq -o /dev/null -e trace=symlink,symlinkat -e inject=symlink,symlinkat:delay_enter=300000:when="$n" \
    "$bin" "$@" >"$out_file" 2>"$err_file" </dev/null &
  tracer=$!
  swapped=0
  while kill -0 "$tracer" 2>/dev/null && [ "$swapped" -eq 0 ]; do
    # Read each time: strace forks a short-lived child of its own first.
    pid=""
    read -r pid _ 2>/dev/null <"/proc/$tracer/task/$tracer/children"
    for task in /proc/${pid:-none}/task/*/syscall; do
      # 88 and 266: symlink and symlinkat on x86-64.
      nr=""
      read -r nr _ 2>/dev/null <"$task"
      if [ "$nr" = 88 ] || [ "$nr" = 266 ]; then
        "$change"
        swapped=1
        break
      fi
    done
    sleep 0.005
  done
  wait "$tracer"
  status=$?
  out="$(cat "$out_file")"
  err="$(cat "$err_file")"
}

# The links are made in the archive's order: sub/l0, then l1.
for at in "swap_sub 1" "swap_all 1" "swap_all 2"; do
  read -r swap n <<<"$at"
  rm -rf dest dest.moved elsewhere m.zip.kestrune* "$work/state" && mkdir -p elsewhere/sub
  chmod 755 elsewhere/sub
  sub_before="$(stat -c '%a %Y' elsewhere/sub)"
  swap_in_link "$n" "$swap" extract m.zip --keep-archive --keep-free 0 -o dest
  [ "$swapped" -eq 1 ] || fail "$at: the run made fewer links: $status $err"
  [ -z "$(find elsewhere -mindepth 1 ! -type d)" ] ||
    fail "$at: a link was made outside the destination: $(find elsewhere ! -type d) ($status $err)"
  [ "$status" -eq 0 ] || [ "$status" -eq 1 ] || fail "$at: status $status: $err"
  # Nor are the folder's recorded mode and time given to the other folder.
  [ "$(stat -c '%a %Y' elsewhere/sub)" = "$sub_before" ] ||
    fail "$at: the other folder took the archive's folder metadata: $(stat -c '%a %y' elsewhere/sub)"
done

finish
