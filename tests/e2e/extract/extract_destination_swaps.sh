#!/usr/bin/env bash
# The destination of a run moved away and replaced by a link to another
# folder while the run is held at its first folder creation or at one of its
# first renames: nothing is written into the other folder, the run does not
# end as a success, and the same command refuses while the link is there.
# Once the folder is put back, the same command completes the tree.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools zip 7zz rar tar gzip strace
# On a tmpfs of its own where one can be mounted: each run flushes the file
# system, which is quick there whatever else the machine writes.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  private_disk 32m
  cd disk || exit 1
fi
here="$PWD"
out_file="$here/stdout" err_file="$here/stderr"

# Sixteen entries: files at the top and in a folder the run creates.
mkdir -p src/sub
for i in $(seq -w 1 8); do echo "top $i" >"src/f$i.txt"; done
for i in $(seq -w 9 15); do echo "deep $i" >"src/sub/g$i.txt"; done
(cd src && zip -qr ../master.zip . && 7zz a -bd ../master.7z . >/dev/null && rar a -idq -r ../master.rar . &&
  tar -cf ../master.tar . && tar -czf ../master.tar.gz .) || fail "making the archives"

# The destination need not be made yet: then the link alone takes its name.
replaced="$here/out was moved or replaced while files were extracted into it (a link or another folder now has its name), so nothing more is written there. Put the folder back where it was, then run the same command again"
linked="$here/out was replaced by a link after it was checked, so files extracted there would land somewhere else. Put the folder back in place of the link, then run the same command again"

swap() { { [ ! -e out ] || mv out out.moved; } && ln -s "$here/elsewhere" out; }
put_back() { rm out && { [ ! -e out.moved ] || mv out.moved out; }; }

# CALL N: the N-th such call of the run is held while the destination is
# swapped. The 4th mkdir makes the destination itself (after the state
# folder's three), once the journal is saved and the destination checked.
for kind in zip 7z rar tar tar.gz; do
  while read -r call n; do
    at="$kind at $call $n"
    rm -rf a.* out out.moved elsewhere "$work/state" && mkdir elsewhere
    cp "master.$kind" "a.$kind"
    hold_at "$call" "$n" swap -- extract "a.$kind" -y --keep-free 0 -o out
    [ "$held" -eq 1 ] || { fail "$at: the run made fewer such calls: $status $err"; continue; }
    [ -z "$(find elsewhere -mindepth 1)" ] ||
      fail "$at: written into the link's folder: $(find elsewhere -mindepth 1 | head -3) ($status $err)"
    [ "$status" -ne 0 ] || fail "$at: the run ended as a success: $out"
    # Told as what happened, not as a file that went missing.
    said="$replaced"
    [ "$call" != mkdir ] || said="$linked"
    [[ "$err" == *"$said"* ]] || fail "$at: '$err'"
    # Run again with the link still there: refused, and still nothing there.
    run extract "a.$kind" -y --keep-free 0 -o out
    [ "$status" -ne 0 ] || fail "$at, run again: the run ended as a success: $out"
    [ -z "$(find elsewhere -mindepth 1)" ] ||
      fail "$at, run again: written into the link's folder: $(find elsewhere -mindepth 1 | head -3) ($status $err)"
    # The folder put back, the extraction completes.
    put_back
    run extract "a.$kind" -y --keep-free 0 -o out
    [ "$status" -eq 0 ] || fail "$at, put back: status $status: $err"
    diff -r src out >/dev/null 2>&1 || fail "$at, put back: the tree differs: $(diff -r src out 2>&1 | head -3)"
    [ ! -e "a.$kind" ] && [ ! -e "a.$kind.kestrune" ] || fail "$at, put back: archive or journal left"
  done <<'CALLS'
mkdir 4
mkdirat 1
renameat2 1
renameat2 2
renameat2 3
CALLS
done

# A resumed run swapped the same way: the first run is killed as it makes
# its first folder, the resume is held as it makes it again.
for kind in zip tar.gz; do
  at="$kind resumed"
  rm -rf a.* out out.moved elsewhere "$work/state" && mkdir elsewhere
  cp "master.$kind" "a.$kind"
  strace_fault "mkdirat:signal=KILL:when=1" extract "a.$kind" -y --keep-free 0 -o out
  [ "$status" -eq 137 ] && [ -e "a.$kind.kestrune" ] || { fail "$at: the first run was not stopped: $status $err"; continue; }
  hold_at mkdirat 1 swap -- extract "a.$kind" -y --keep-free 0 -o out
  [ "$held" -eq 1 ] || fail "$at: the resume made no folder: $status $err"
  [ -z "$(find elsewhere -mindepth 1)" ] ||
    fail "$at: written into the link's folder: $(find elsewhere -mindepth 1 | head -3) ($status $err)"
  [ "$status" -ne 0 ] || fail "$at: the resume ended as a success: $out"
  [ ! -L out ] || put_back
  run extract "a.$kind" -y --keep-free 0 -o out
  [ "$status" -eq 0 ] && diff -r src out >/dev/null 2>&1 || fail "$at, put back: $status $err"
done

# At the end of a run, the folders' recorded modes and times: the deepest is
# set, then the destination is swapped; the folder of the same name in the
# link's folder keeps its own.
mkdir -p msrc/sub/deeper && echo "in deeper" >msrc/sub/deeper/f && chmod 750 msrc/sub/deeper msrc/sub &&
  touch -d 2002-03-04 msrc/sub/deeper && touch -d 2001-02-03 msrc/sub && (cd msrc && zip -qr ../m.zip .)
rm -rf out out.moved elsewhere "$work/state" && mkdir -p elsewhere/sub && chmod 755 elsewhere/sub
before="$(stat -c '%a %Y' elsewhere/sub)"
hold_at fchmod 1 swap "$here/out/sub/deeper" -- extract m.zip -y --keep-archive --keep-free 0 -o out
[ "$held" -eq 1 ] || fail "folder modes: the run set no mode on sub/deeper: $status $err"
[ "$(stat -c '%a %Y' elsewhere/sub)" = "$before" ] ||
  fail "folder modes: the link's folder took the archive's: $(stat -c '%a %y' elsewhere/sub) ($status $err)"
[ -z "$(find elsewhere -mindepth 2)" ] || fail "folder modes: written into the link's folder: $(find elsewhere)"

finish
