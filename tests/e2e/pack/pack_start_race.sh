#!/usr/bin/env bash
# pack --finish or --restore landing while a pack --remove-sources starts,
# between its creating the partial archive and locking it (or the other way
# round): whichever run wins, every source file is whole afterwards, in the
# folder or in the archive.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace unzip

mkdir template
for i in 1 2 3; do head -c 20000 /dev/urandom >"template/f$i"; done
before="$(tree_manifest template)"

# delayed_run NAME SECONDS ARGS...: the program in the background, its first
# flock held back SECONDS, its output in NAME.out and NAME.err; its pid in $!.
delayed_run() {
  local name="$1" micro=$(($2 * 1000000))
  shift 2
  strace -f -qq -o /dev/null -e trace=flock -e inject=flock:delay_enter=$micro:when=1 "$bin" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null &
}
# Waits up to 10 seconds for the partial archive to appear.
partial_appears() {
  local n
  for n in $(seq 100); do
    [ -e out.zip.kestrune-packing ] && return 0
    sleep 0.1
  done
  return 1
}

for way in finish restore; do
  # pack: the pack's lock held back while the other run takes it;
  # other: the other run's lock held back while the pack goes on.
  for late in pack other; do
    at="--$way, $late locks last"
    rm -rf src out.zip* got "$XDG_STATE_HOME"
    cp -a template src
    if [ "$late" = pack ]; then
      delayed_run pack 2 pack --remove-sources --store --keep-free 0 --yes src -o out.zip
      pid=$!
      partial_appears || fail "$at: no partial archive"
      run pack --"$way" --yes out.zip
    else
      delayed_run pack 1 pack --remove-sources --store --keep-free 0 --yes src -o out.zip
      pid=$!
      partial_appears || fail "$at: no partial archive"
      delayed_run other 2 pack --"$way" --yes out.zip
      other=$!
      wait "$other"
    fi
    wait "$pid"
    mkdir got
    [ ! -d src ] || cp -a src/. got/
    [ ! -e out.zip ] || unzip -qo out.zip -d got || fail "$at: unzip failed"
    [ "$(tree_manifest got)" = "$before" ] ||
      fail "$at: the files are not whole: $(tree_manifest got) (pack said: $(tail -1 "$work/pack.err"))"
  done
done

finish
