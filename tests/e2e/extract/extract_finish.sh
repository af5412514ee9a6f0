#!/usr/bin/env bash
# Cost: 60 seconds, roughly, on the slower of the release and checked builds.
# The end of an extraction, stopped at each file removal: a kill or an I/O
# error at every unlink of a run, then the same command, ends with the tree
# complete, the archive gone and no progress file or run record left; a kill
# after the archive's removal never leaves the end of the run untold. A
# finished extraction removes its archive only while the path still names a
# regular file that nobody else holds.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace

# Folders with modes of their own, so the folders file is in use.
mkdir -p src/docs/deep src/empty
echo one >src/a.txt
echo two >src/docs/b.txt
head -c 70000 /dev/urandom >src/docs/deep/c.bin
chmod 750 src/docs
chmod 700 src/empty
(cd src && zip -qr ../t.zip .)
tar -C src -cf t.tar .
tar -C src -czf t.tar.gz .
shape() { (cd "$1" && find . -printf '%P %y %m\n' | sort); }
expected="$(shape src)"

leftovers() {
  local name="$1"
  ls -d "$name" "$name".kestrune* 2>/dev/null
  ls "$work"/state/kestrune/outputs/*.json* 2>/dev/null
}

# The extraction of $1 is finished: tree, archive, side files and record.
check_finished() {
  local name="$1" what="$2"
  [ -z "$(diff -r src a 2>&1)" ] || fail "$what: contents differ"
  [ "$(shape a 2>/dev/null)" = "$expected" ] || fail "$what: modes or entries differ"
  local left
  left="$(leftovers "$name")"
  [ -z "$left" ] || fail "$what: left behind: $left"
}

# A kill (or an error) aimed at the first unlink of one path.
at_removal_of() {
  local path="$1" inject="$2"
  shift 2
  strace_fault -P "$path" "unlink:$inject:when=1" "$@"
}

for ext in zip tar tar.gz; do
  name="a.$ext"
  rm -rf a state "$name"*
  cp "t.$ext" "$name"
  strace_count unlink,unlinkat -q extract "$name" -y
  [ "$status" -eq 0 ] || fail "$ext: the traced run failed"
  check_finished "$name" "$ext, traced run"
  unlinks="$calls"
  [ "$unlinks" -ge 5 ] || fail "$ext: only $unlinks unlinks traced"

  for inject in signal=KILL error=EIO; do
    for n in $(seq 1 "$unlinks"); do
      what="$ext, $inject at unlink $n"
      rm -rf a state "$name"*
      cp "t.$ext" "$name"
      strace_fault "unlink,unlinkat:$inject:when=$n" -q extract "$name" -y
      first="$status"
      # A run the fault left complete has nothing for the next one to do.
      if [ "$first" -eq 0 ] && [ -z "$(leftovers "$name")" ]; then
        check_finished "$name" "$what"
        continue
      fi
      run -q extract "$name" -y
      [ "$status" -eq 0 ] || fail "$what (first run: $first), then again: status $status: $(cat "$work/err")"
      check_finished "$name" "$what, then again"
    done
  done
done

# A kill at the last removal leaves the run record alone; the same command
# removes it. Such a record does not stand in the way of a later archive of
# the same name.
rm -rf a b state a.zip*
cp t.zip a.zip
at_removal_of "$work/a.zip" signal=KILL -q extract a.zip -y
[ -f a.zip ] && [ -f a.zip.kestrune ] || fail "kill at the archive's removal: archive or journal gone"
record="$(ls "$work"/state/kestrune/outputs/*.json)"
at_removal_of "$record" signal=KILL -q extract a.zip -y
[ "$(leftovers a.zip)" = "$record" ] || fail "kill at the record's removal left: $(leftovers a.zip)"
# What another run, finishing as this one starts, leaves: a run into another
# folder did not extract anything, and says where the files went.
run extract a.zip -o b -y
[ "$status" -eq 1 ] || fail "record left, another folder: status $status: $(cat "$work/out")"
[ "$err" = "error: $work/a.zip was extracted by another run, into $work/a. Nothing was extracted into b" ] ||
  fail "record left, another folder: '$err'"
[ ! -e b ] && [ "$(leftovers a.zip)" = "$record" ] || fail "record left, another folder: b made or the record went"
run extract a.zip -y
[ "$status" -eq 0 ] || fail "record left: status $status: $(cat "$work/err")"
[ "$(cat "$work/out")" = "Extraction complete. Files are in $work/a." ] || fail "record left: '$(cat "$work/out")'"
check_finished a.zip "record left, then again"
rm -rf a
cp t.zip a.zip
at_removal_of "$record" error=EIO -q extract a.zip -y
[ "$status" -eq 0 ] && [ "$(leftovers a.zip)" = "$record" ] || fail "EIO at the record's removal left: $(leftovers a.zip)"
cp t.tar a.zip  # another archive under the same name
run -q extract a.zip -o b -y
[ "$status" -eq 0 ] || fail "a new archive of the same name: status $status: $(cat "$work/err")"
[ -z "$(diff -r src b 2>&1)" ] || fail "a new archive of the same name: contents differ"
[ -z "$(leftovers a.zip)" ] || fail "a new archive of the same name left: $(leftovers a.zip)"

# Every entry extracted, the archive still there: it is removed only while it
# is the regular file nobody else holds.
archive_left() {
  rm -rf a b state a.zip*
  cp t.zip a.zip
  at_removal_of "$work/a.zip" signal=KILL -q extract a.zip -y
  [ -f a.zip ] && [ -f a.zip.kestrune ] || fail "kill before the removal: archive or journal gone"
}
archive_left
run_cmd flock a.zip "$bin" -q extract a.zip -y
[ "$status" -eq 1 ] || fail "archive held: status $status"
[ "$(cat "$work/err")" = "error: $work/a.zip is in use by another program or Kestrune process" ] ||
  fail "archive held: '$(cat "$work/err")'"
[ -f a.zip ] && [ -f a.zip.kestrune ] || fail "archive held: archive or journal removed"
archive_left
mv a.zip kept.zip
ln -s kept.zip a.zip
sum="$(sha256sum <kept.zip)"
run -q extract a.zip -y
[ "$status" -eq 1 ] || fail "archive replaced by a link: status $status"
[ "$(cat "$work/err")" = "error: $work/a.zip is a link. Kestrune changes the archive file itself, so open the file the link points to instead. Nothing was modified" ] ||
  fail "archive replaced by a link: '$(cat "$work/err")'"
[ -L a.zip ] && [ "$(sha256sum <kept.zip)" = "$sum" ] || fail "archive replaced by a link: the link or its file changed"
rm a.zip
mv kept.zip a.zip
run -q extract a.zip -y
[ "$status" -eq 0 ] || fail "archive put back: status $status: $(cat "$work/err")"
check_finished a.zip "archive put back"

# A kill at any flush after the archive's removal: the killed run said the
# extraction is complete, or the next run says so.
fresh_copy() { rm -rf a state "$name"* && cp "t.$ext" "$name"; }
after_removal() {
  [ ! -e "$name" ] || return 0
  told="$(cat "$work/out")"
  [[ "$told" == *"Extraction complete"* ]] && return 0
  run extract "$name" -y
  [ "$status" -eq 0 ] && [ "$(cat "$work/out")" = "Extraction complete. Files are in $work/a." ] ||
    fail "$ext, kill at $1 after the removal: $status '$(cat "$work/out")' $(cat "$work/err")"
  check_finished "$name" "$ext, kill at $1 after the removal"
}
for ext in zip tar.gz; do
  name="a.$ext"
  each_kill_point -a : fresh_copy after_removal fsync -- extract "$name" -y
done

finish
