#!/usr/bin/env bash
# Cost: 60 seconds, roughly, on the slower of the release and checked builds.
# --nested after a stop: an archive holding d1/, f2.bin, inner.zip and
# inner.tar.gz, extracted in place and kept, killed at each fsync and at each
# unlink of the whole command (the outer run, its end, the inner archives'
# runs and theirs), with an fsync failing (EIO) after the outer run's
# journal went, and as a split ZIP named by its .zip killed there; each time
# the same command again. Every road ends with the
# whole nested tree, the inner archives extracted as a clean run leaves
# them, and no record or side file left; a run that says it completed has
# done so. The archive, its folder and the destination are named in other
# scripts; on a tmpfs, so that the walk's flushes cost nothing. A kept run
# stopped in its nested step is also followed by restore, then the command.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip tar gzip
[ "$(id -u)" -eq 0 ] || skip "needs root to mount a tmpfs"
private_disk 64m
export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536

mkdir -p src/d1 inner1/a inner2/b sets/split
echo a >src/d1/a.txt
head -c 3000 /dev/urandom >src/f2.bin
head -c 90000 /dev/urandom >inner1/a/x.bin
echo one >inner1/one.txt
head -c 70000 /dev/urandom >inner2/b/y.bin
echo two >inner2/two.txt
(cd inner1 && zip -qr ../src/inner.zip .) && (cd inner2 && tar czf ../src/inner.tar.gz .) &&
  (cd src && zip -qr ../sets/é.zip d1 f2.bin inner.zip inner.tar.gz &&
    zip -qr -s 64k ../sets/split/é.zip d1 f2.bin inner.zip inner.tar.gz) || fail "the archives could not be made"
# What a whole --nested run leaves: both inner archives go into the folder
# "inner" beside them, and are there themselves when kept.
mkdir -p want/place/inner want/keep/inner
cp -r src/d1 src/f2.bin want/place/ && cp -r inner1/. inner2/. want/place/inner/ && cp -r want/place/. want/keep/ &&
  cp src/inner.zip src/inner.tar.gz want/keep/ || fail "the expected trees could not be made"

cd disk || exit 1
folder="Фото 2024"
dest="写真 📷"
archive="$folder/é.zip"
mode=place
# The archive as one file, or as a split ZIP named by its .zip.
set=sets
args=()
setup() {
  rm -rf "$folder" "$dest" state home
  mkdir "$folder" && cp "$work/$set"/é.* "$folder/"
  export HOME="$PWD/home" XDG_STATE_HOME="$PWD/state"
}
command_args() {
  args=(extract "$archive" -o "$dest" -y --keep-free 0 --nested)
  [ "$mode" = place ] || args+=(--keep-archive)
}
# The records and side files left, and how the tree differs from a whole one.
left() {
  find . -name '*.kestrune*' -o -path './state/*' -name '*.json*'
  diff <(tree_manifest "$dest") <(tree_manifest "$work/want/$mode") | grep '^[<>]'
}
# Nothing of the command left to do: every record and side file gone, and
# the tree whole.
all_done() { [ -z "$(left)" ]; }
# The same command again, unless the stop came once all was done (the
# removal of the last record): run again then, it would start anew.
finished_before=0
again() {
  finished_before=0
  if all_done; then finished_before=1 status=0; else run "${args[@]}"; fi
}
check() {
  local what="$mode, stopped at $1"
  [ "$status" -eq 0 ] || { fail "$what, then the same command: status $status: $err"; return; }
  all_done || fail "$what: the same command says '$(tail -n 1 <<<"$out")', and leaves $(left | head -4)"
  [ "$finished_before" -eq 1 ] || grep -qxF "All 2 nested archives extracted." <<<"$out" ||
    fail "$what: the same command does not end with the nested archives: $out"
  if [ "$mode" = place ]; then
    [ -z "$(ls -A "$folder")" ] || fail "$what: the archive is left: $(ls -A "$folder")"
  else
    local part
    for part in "$work/$set"/é.*; do
      cmp -s "$part" "$folder/${part##*/}" || fail "$what: the kept archive changed"
    done
  fi
}

for mode in place keep; do
  command_args
  each_kill_point -a again setup check fsync unlink,unlinkat -- "${args[@]}"
  [ "$killed" -ge 60 ] || fail "$mode: only $killed kill points"
done

# An fsync failing after the outer run's journal went (the run says it
# stopped), then the same command; and a split ZIP killed there, whose
# record is under its first part once the parts are gone.
while read -r mode set journal fault; do
  command_args
  setup
  run_cmd strace -f -qq -o "$work/trace" -e trace=fsync,unlink "$bin" "${args[@]}"
  # The outer run's journal, é.zip.kestrune or é.z01.kestrune, goes before the inner ones.
  n="$(awk -v journal="[.]$journal[.]kestrune\"[)] += 0" '/fsync\(/ { n++; if (gone) { print n; exit } }
       /unlink\(/ && $0 ~ journal { gone = 1 }' "$work/trace")"
  [ -n "$n" ] || { fail "$mode $set: no fsync after the journal's removal"; continue; }
  setup
  strace_fault fsync:"$fault":when="$n" "${args[@]}"
  [ "$status" -ne 0 ] || fail "$mode $set, $fault at fsync $n: status 0"
  run "${args[@]}"
  check "fsync $n ($fault) of $set"
done <<'TABLE'
place sets       zip error=EIO
keep  sets       zip error=EIO
place sets/split z01 signal=KILL
TABLE

# A kept run stopped in its nested step, then restore: the outer run had
# finished, so there is nothing to restore, and its record keeps the nested
# step for the same command, which finishes it.
mode=keep set=sets
command_args
setup
run_cmd strace -f -qq -o "$work/trace" -e trace=fsync,unlink "$bin" "${args[@]}"
read -r first last < <(awk '/fsync\(/ { n++; if (gone && !first) first = n }
  /unlink\(/ && /[.]zip[.]kestrune"[)] += 0/ && !/inner/ { gone = 1 } END { print first, n }' "$work/trace")
[ -n "$first" ] || fail "keep: no fsync after the outer journal's removal"
for ((n = first; n <= last; n += 2)); do
  setup
  strace_fault fsync:signal=KILL:when="$n" "${args[@]}"
  [ "$status" -eq 137 ] || continue
  run restore "$archive" -o "$dest"
  again
  check "fsync $n, then restore"
done

finish "--nested after a stop at any step ends with the whole nested tree"
