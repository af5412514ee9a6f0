#!/usr/bin/env bash
# Cost: 60 seconds, roughly, on the slower of the release and checked builds.
# A finished run's record (or its finished journal) answers only the request
# that made it, and only while the files it wrote are there. A kept run is
# killed at each of its last flushes and removals; then another request (the
# whole archive, other entries) is a new extraction whose files in the way
# are refused as usual, and the same request after the user deleted a file it
# wrote is one too: none says "complete" with status 0 unless every file asked
# for is in the destination. A kept --parts run with its parts in two folders,
# stopped after its journal went, is finished by the same command. Archive,
# folders and destination are named in other scripts.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace zip 7zz rar tar
out_file="$work/stdout" err_file="$work/stderr"
export KESTRUNE_TEST_THRESHOLDS=batch_units=2,batch_floor=1,ahead_batches=1,ahead_bytes=1,progressive=100000,restart_interval=65536,large_file=65536

stop_tree src
folder="Фото 2024"
dest="写真 📷"
mkdir sets "$folder"
(cd src && zip -qry ../sets/é.zip . && tar -cf ../sets/é.tar . && rar a -r -idq ../sets/é.rar .) ||
  fail "the archives could not be made"

# Whether what the destination holds of PATHS... is the source's.
holds() {
  local p
  for p in "$@"; do
    [ -z "$(diff -r "src/$p" "$dest/$p" 2>&1)" ] || return 1
  done
}

# The table: KIND, the first run's entry (--only it, or "all" with
# --keep-archive), then the requests after the kill (an entry given with
# --only, or "all"), each with the paths it asks for.
everything=f0.bin,f1.bin,f2.bin,d1,d2,d3,many
table=$(
  cat <<TABLE
zip  d2   all=$everything  d1=d1  d2=d2
tar  d2   all=$everything  d1=d1
rar  d2   all=$everything
zip  all  all=$everything  d1=d1
TABLE
)

setup() {
  rm -rf "$dest" state "$folder"/*
  cp "sets/é.$kind" "$folder/"
}
# Every later request, each from the state the kill left: status 0 or a
# "complete" is told only with the files asked for in place.
check() {
  local saved="$work/saved" request asked what
  rm -rf "$saved" && mkdir "$saved"
  cp -a "$dest" state "$saved/" 2>/dev/null
  for request in "${requests[@]}"; do
    rm -rf "$dest" state && cp -a "$saved/." .
    asked="${request#*=}"
    request="${request%%=*}"
    what="$kind ${first[*]}, killed at $1, then $request"
    if [ "$request" = all ]; then
      run extract "$folder/é.$kind" -o "$dest" -y --keep-free 0
    else
      run extract "$folder/é.$kind" -o "$dest" -y --keep-free 0 --only "$request"
    fi
    if [ "$status" -eq 0 ] || [[ "$out" == *complete* ]]; then
      # shellcheck disable=SC2086
      holds ${asked//,/ } || fail "$what: status $status, '$out', but the files asked for are not all there"
    else
      [[ "$err" == *"already exist"* ]] || fail "$what: status $status: $err"
    fi
    cmp -s "$folder/é.$kind" "sets/é.$kind" || fail "$what: the archive changed"
  done
}
while read -r kind sel rest; do
  read -ra requests <<<"$rest"
  first=(--only "$sel")
  [ "$sel" = all ] && first=(--keep-archive)
  setup
  strace_count fsync,unlink,unlinkat extract "$folder/é.$kind" -o "$dest" -y --keep-free 0 "${first[@]}"
  [ "$status" -eq 0 ] || fail "$kind ${first[*]}: the traced run failed: $err"
  fsyncs="$(grep -c '^[0-9]* *fsync(' "$work/trace")"
  # The last flushes and removals of the run's end.
  for n in $(seq $((fsyncs - 5)) "$fsyncs"); do
    setup
    strace_fault "fsync:signal=KILL:when=$n" extract "$folder/é.$kind" -o "$dest" -y --keep-free 0 "${first[@]}"
    [ "$status" -eq 137 ] && check "fsync $n"
  done
  for n in 3 4 5 6 7 8; do
    setup
    strace_fault "unlink,unlinkat:signal=KILL:when=$n" extract "$folder/é.$kind" -o "$dest" -y --keep-free 0 \
      "${first[@]}"
    [ "$status" -eq 137 ] && check "unlink $n"
  done
done <<<"$table"

# A kept run killed at each of its last five flushes, whose user then
# deleted a file it wrote: the same command does not say it is complete.
kind=zip
for back in 0 1 2 3 4; do
  setup
  strace_count fsync extract "$folder/é.zip" -o "$dest" -y --keep-free 0 --keep-archive
  n=$((calls - back))
  setup
  strace_fault "fsync:signal=KILL:when=$n" extract "$folder/é.zip" -o "$dest" -y --keep-free 0 --keep-archive
  [ "$status" -eq 137 ] || continue
  rm -f "$dest/f0.bin"
  run extract "$folder/é.zip" -o "$dest" -y --keep-free 0 --keep-archive
  what="kept run killed at fsync $n, f0.bin deleted"
  if [ "$status" -eq 0 ] || [[ "$out" == *complete* ]]; then
    holds f0.bin || fail "$what: status $status, '$out', and f0.bin is not there"
  else
    [ "$status" -eq 1 ] && [[ "$err" == *"already exist. Use --replace"* ]] || fail "$what: status $status: $err"
    run extract "$folder/é.zip" -o "$dest" -y --keep-free 0 --keep-archive --skip-existing
    [ "$status" -eq 0 ] && holds f0.bin || fail "$what, then --skip-existing: status $status: $err"
  fi
done

# The kept --parts road, its parts in two folders, stopped after its journal
# went: the same command finishes it instead of refusing its own files.
(cd src && 7zz a -t7z -ms=off -v64k ../sets/sp7.7z . >/dev/null && rar a -m3 -r -v64k -idq ../sets/rv.rar .) ||
  fail "the volume sets could not be made"
for set in "sp7.7z.001 sp7.7z.003" "rv.part1.rar rv.part3.rar"; do
  read -r one two <<<"$set"
  parts_setup() {
    rm -rf "$dest" state one two && mkdir one two
    cp sets/"${one%%.*}".* one/
    mv one/"$two" two/
    [ ! -e "sets/${two%3.rar}4.rar" ] || mv one/"${two%3.rar}4.rar" two/
    [ ! -e "sets/${two%3}4" ] || mv one/"${two%3}4" two/
  }
  parts_setup
  strace_count fsync extract --parts "one/$one" "two/$two" -o "$dest" -y --keep-free 0 --keep-archive
  [ "$status" -eq 0 ] || fail "$one --parts: the traced run failed: $err"
  for n in $((calls - 1)) "$calls"; do
    parts_setup
    strace_fault "fsync:signal=KILL:when=$n" extract --parts "one/$one" "two/$two" -o "$dest" -y --keep-free 0 \
      --keep-archive
    [ "$status" -eq 137 ] || continue
    record_left="$(ls state/kestrune/outputs/*.json 2>/dev/null)"
    run extract --parts "one/$one" "two/$two" -o "$dest" -y --keep-free 0 --keep-archive
    # Once the record is gone, so is every trace of the run: a new one is refused by its files.
    if [ -z "$record_left" ] && [ ! -e "one/$one.kestrune" ]; then
      [ "$status" -eq 1 ] && [[ "$err" == *"already exist. Use --replace"* ]] ||
        fail "$one --parts killed at fsync $n, nothing left: status $status: $err"
    else
      [ "$status" -eq 0 ] || fail "$one --parts killed at fsync $n, then again: status $status: $err"
    fi
    [ "$(tree_manifest "$dest")" = "$(tree_manifest src)" ] || fail "$one --parts killed at fsync $n: the tree differs"
    [ -z "$(ls state/kestrune/outputs/*.json 2>/dev/null)" ] || fail "$one --parts killed at fsync $n: a record is left"
  done
done

finish "a finished run's record answers only the request that made it, while its files are there"
