#!/usr/bin/env bash
# Cost: 35 seconds, roughly, on the slower of the release and checked builds.
# One wrong read during an extraction in place (eight bytes poked into the
# buffer of the N-th read of the archive, for every N a run makes before its
# second cut, where it is killed), then the same command again, or restore: each completes, with the tree the
# archive holds or an archive `7zz` and `unzip` read. What a run records of
# the archive is read again where it disagrees, so one wrong read never locks
# the resume or the restore out.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools 7zz unzip strace
# Flushes on a tmpfs cost nothing: a few hundred runs stay quick.
private_disk 64M
cd "$work/disk" || exit 1
export XDG_STATE_HOME="$work/disk/state"

mkdir -p src/a src/b
for i in 1 2; do
  head -c $((9000 + i * 3000)) /dev/urandom >"src/a/r$i.bin"
  seq 1 $((i * 900)) >"src/b/n$i.txt"
done
(cd src && 7zz a -ms=2f -mqs=off ../master.7z . >/dev/null && zip -qr -9 ../master.zip .)
# One unit a batch, so that the archive is cut before most reads.
export KESTRUNE_TEST_THRESHOLDS="batch_units=1"

readable() {
  case "$1" in
    *.7z) 7zz t "$1" >/dev/null 2>&1 ;;
    *.zip) unzip -tqq "$1" >/dev/null 2>&1 ;;
  esac
}

# The run is killed as it makes its second cut, so that what it recorded of
# the archive at its start is what the next run goes by, with part of the
# archive gone.
stopped() {
  run_cmd strace -f -qq -o "$work/trace" -P "$PWD/$a" -e trace=pread64,ftruncate -e inject=ftruncate:signal=KILL:when=2 \
    "$@" "$bin" -q extract "$a" -y -o dest --keep-free 0
}

for kind in 7z zip; do
  a="t.$kind"
  cp "master.$kind" "$a"
  stopped
  [ "$status" -eq 137 ] || fail "$kind: the run was not stopped at its second cut: $status $err"
  calls="$(grep -c "pread64(" "$work/trace")"
  [ "$calls" -ge 10 ] || fail "$kind: only $calls reads to poke"
  rm -rf dest state "$a".kestrune*
  for n in $(seq 1 "$calls"); do
    what="$kind, read $n"
    cp "master.$kind" "$a"
    stopped -e inject=pread64:poke_exit=@arg2=00ff00ff00ff00ff:when="$n"
    if [ -e "$a.kestrune" ]; then
      # The archive on disk is the one the run began on, and nothing in it is
      # damaged: what the run stopped on is given back, or finished. Every
      # other point is given back with restore.
      if [ $((n % 2)) -eq 0 ]; then
        run -q restore "$a"
        [ "$status" -eq 0 ] || fail "$what: restore refused: $err"
        readable "$a" || fail "$what: the restored archive does not read"
        [ ! -e "$a.kestrune" ] || fail "$what: restore left the journal"
      else
        run -q extract "$a" -y -o dest --keep-free 0
        [ "$status" -eq 0 ] || fail "$what: the resume refused: $err"
        [ -z "$(diff -r src dest 2>&1)" ] || fail "$what: the resumed tree differs"
      fi
      [ "$status" -eq 0 ] || readable "$a" || fail "$what: and the archive left does not read"
    elif [ "$status" -eq 0 ]; then
      [ -z "$(diff -r src dest 2>&1)" ] || fail "$what: the tree differs"
    else
      cmp -s "$a" "master.$kind" || fail "$what: refused ($err) with the archive changed and no journal"
    fi
    rm -rf dest state "$a" "$a".kestrune*
  done
done

finish
