#!/usr/bin/env bash
# The destination swapped for a link to a folder of the user's own files,
# with names the archive has too, while one rename of the run is held at its
# entry: the run refuses with status 1 and every file of that folder is as it
# was. Held among the renames of a solid 7z's batch, its clean-up must not
# remove the files of those names there; held at the put-back of --keep-both,
# the user's files must not be renamed there; held where --replace and
# --skip-existing move the files in the way aside, nothing is moved there;
# held at the first of the permissions set after the files are read back,
# the others must not be set there. The files there keep their bytes,
# permissions and times.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz zip tar gzip strace python3
# On a tmpfs of its own where one can be mounted: each run flushes the file
# system, which is quick there whatever else the machine writes.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  private_disk 96m
  cd disk || exit 1
fi
here="$PWD"

# Sixteen entries: files of random bytes at the top and deeper, text files,
# a small file, an empty folder and a link beside it.
mkdir -p src/sub/deep src/d2/empty
python3 - <<'EOF' || fail "making the tree"
import os
for i in range(6):
    open(f"src/f{i}.bin", "wb").write(os.urandom(90000 + 17000 * i))
for i in range(5):
    open(f"src/sub/t{i}.txt", "w").write("".join(f"line {j} of t{i}\n" for j in range(400)))
open("src/sub/deep/e.bin", "wb").write(os.urandom(300000))
open("src/d2/small.txt", "w").write("a small file\n")
EOF
ln -s ../f0.bin src/d2/lnk
(cd src && 7zz a -snl -mx=5 -ms=on ../s.7z . >/dev/null && tar -cf - . | gzip -9 >../t.tar.gz && zip -qry -X ../z.zip .) ||
  fail "making the archives"
# The same with unusual permissions: the files of the user's names unreadable
# to their owner, so theirs are set only after the files are read back.
cp -a src msrc
chmod 0200 msrc/f0.bin msrc/d2/small.txt
chmod 0000 msrc/f3.bin
chmod 0311 msrc/sub/t1.txt
chmod 0600 msrc/f1.bin
chmod 0755 msrc/f2.bin
chmod 0700 msrc/sub/deep
(cd msrc && 7zz a -snl -mx=5 -ms=on ../ms.7z . >/dev/null && tar -cf - . | gzip -9 >../mt.tar.gz &&
  zip -qry -X ../mz.zip .) || fail "making the archives with permissions"

# The user's own files, some with the archive's names.
user_files() {
  mkdir -p "$1/d2" "$1/sub"
  for f in f0.bin f3.bin d2/small.txt sub/t1.txt mine.txt; do echo "the user's own $f" >"$1/$f"; done
}
swap() { mv out out.real && ln -s "$PWD/victim" out; }

# ARCHIVE CALL N OPTION: the N-th such call of the run held while the
# destination is swapped. Without an option the destination is new; with one
# it holds the user's files of the archive's names, which the option moves
# aside at the run's start (renameat2 1 to 4) and --keep-both puts back at
# its end (from 5 on, each name's copy first). The permissions of an
# unreadable file are set with chmod, through the C library's own walk.
cases="$(
  cat <<'CASES'
s.7z renameat2 2 -
s.7z renameat2 3 -
s.7z renameat2 4 -
s.7z renameat2 5 -
s.7z renameat2 6 -
z.zip renameat2 5 --keep-both
t.tar.gz renameat2 5 --keep-both
s.7z renameat2 5 --keep-both
z.zip renameat2 2 --replace
s.7z renameat2 3 --skip-existing
ms.7z chmod 1 -
mz.zip chmod 1 -
mt.tar.gz chmod 1 -
CASES
)"

# One case in a folder of its own, so that the cases run side by side (the
# run's folder in it apart from the files hold_at keeps there); its failures
# go to its log, and its status is their number.
run_case() {
  local archive="$1" call="$2" n="$3" option="$4" at="$1 at $2 $3" try options=(--yes --keep-free 0)
  [ "$option" = - ] || { options+=("$option") && at+=" with $option"; }
  for try in 1 2 3; do
    rm -rf out out.real victim state ./*.kestrune* ./*.7z ./*.zip ./*.tar.gz
    cp "$here/$archive" .
    user_files victim
    [ "$option" = - ] || user_files out
    before="$(tree_manifest victim modes times)"
    hold_at -d 1200000 "$call" "$n" swap -- x "$archive" -o out "${options[@]}"
    [ "$held" -eq 2 ] || break
    [ ! -L out ] || rm out
  done
  [ "$held" -eq 1 ] || { fail "$at: the run was not held at that call ($held): $status $err"; return; }
  [ "$(tree_manifest victim modes times)" = "$before" ] ||
    fail "$at: the linked folder changed: $(diff <(echo "$before") <(tree_manifest victim modes times) | head -4) ($status $err)"
  [ "$status" -eq 1 ] || fail "$at: status $status: $err"
}

pids=()
while read -r archive call n option; do
  mkdir -p "case$call$n$archive$option/at"
  (
    work="$here/case$call$n$archive$option"
    cd "$work/at" || exit 1
    export XDG_STATE_HOME="$work/state"
    failures=0
    run_case "$archive" "$call" "$n" "$option" >"$work/log" 2>&1
    exit "$failures"
  ) &
  pids+=("$!:case$call$n$archive$option")
done <<<"$cases"
for p in "${pids[@]}"; do
  wait "${p%%:*}" || { cat "${p#*:}/log"; fail "${p#*:}"; }
done

finish
