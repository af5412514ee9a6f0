#!/usr/bin/env bash
# Cost: 20 seconds, roughly, on the slower of the release and checked builds.
# One volume of a set that is there but cannot be opened (EIO or ENOSPC from
# openat, injected by strace on that volume) is a failure of this machine:
# test, list and a kept extraction end with status 1 and name that volume
# with the system's words, never damage nor some other volume. An extraction
# in place that meets it, or meets the volume gone (ENOENT), leaves no file
# with an unread part under the entry's name; the next run completes and
# restore gives back every file.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace 7zz zip

mkdir src
for i in 1 2 3 4 5; do head -c 100000 /dev/urandom >"src/f$i.bin"; done
mkdir sets
numbered() { split -b 100000 -d -a 3 --numeric-suffixes=1 "$1" "sets/$1." && rm "$1"; }
tar -cf t.tar src && numbered t.tar
tar -czf g.tar.gz src && numbered g.tar.gz
zip -qr z.zip src && numbered z.zip
7zz a -bso0 -mx0 -v100k sets/s.7z src >/dev/null
have_tools rar && rar a -idq -m0 -v100k sets/r.rar src

# The scratch folder's files, the output and the logs left out.
state() { find . -path ./state -prune -o -path ./o -prune -o -path ./src -prune -o -type f ! -name out ! -name err -print0 | sort -z | xargs -0 sha256sum; }

# first volume|the volume that fails
cases=("t.tar.001|t.tar.003" "g.tar.gz.001|g.tar.gz.003" "s.7z.001|s.7z.003" "z.zip.001|z.zip.003")
[ -e sets/r.part1.rar ] && cases+=("r.part1.rar|r.part2.rar")
rm -rf run && mkdir run && cp sets/* run/ && cd run || exit 1
for c in "${cases[@]}"; do
  IFS='|' read -r first bad <<<"$c"
  # UnRAR opens the volumes again itself, as it lists and as it decodes:
  # those opens fail from the second and the third one on.
  ats=("")
  [[ "$first" == *.rar ]] && ats+=(":when=2+" ":when=3+")
  for at in "${ats[@]}"; do
    for fault in EIO ENOSPC; do
      for cmd in test list extract; do
        [ "$fault" = ENOSPC ] && [ "$cmd" != extract ] && continue
        args=("$cmd" "$first")
        [ "$cmd" = extract ] && args+=(--keep-archive --yes -o o)
        what="$first, $bad $fault$at, $cmd"
        before="$(state)"
        strace_fault -P "$PWD/$bad" "openat:error=$fault$at" "${args[@]}"
        err="$(grep -v '^strace: ' "$work/err")"
        rm -rf o
        [ "$before" = "$(state)" ] || fail "$what: something changed"
        # A listing or a test that never opens that volume (again) has nothing to tell.
        [ "$status" -eq 0 ] && { [ "$cmd" = list ] || { [ "$cmd" = test ] && [ -n "$at" ]; }; } && continue
        [ "$status" -eq 1 ] || fail "$what: status $status: $err"
        [[ "$(head -n1 <<<"$err")" == *"$work/run/$bad: "*"$(python3 -c "import errno,os;print(os.strerror(errno.$fault))")" ]] ||
          fail "$what: '$(head -n1 <<<"$err")'"
        [[ "$err" != *"damaged"* ]] || fail "$what: called damage: $err"
      done
    done
  done
done
cd .. || exit 1

# Every file under an entry's name is the entry's own.
only_whole_files() {
  local f
  for f in o/src/*; do
    [ -e "$f" ] || continue
    cmp -s "$f" "../src/${f#o/src/}" || fail "$1: $f stands under its name with other bytes"
  done
}
# The in-place walk: each opening of the volume failed in turn, until a run
# passes them all; then the same command again, or restore (in turn).
for first in t.tar.001 g.tar.gz.001; do
  bad="${first%.001}.003"
  for fault in EIO ENOENT; do
    # A volume gone at the opening itself is not this walk's.
    n=1
    [ "$fault" = ENOENT ] && n=2
    while :; do
      rm -rf run && mkdir run && cp sets/"${first%.001}".0* run/ && cd run || exit 1
      after=resume
      [ $((n % 2)) -eq 0 ] && after=restore
      what="$first, $bad $fault at open $n, then $after"
      strace_fault -P "$PWD/$bad" "openat:error=$fault:when=$n" -q extract "$first" --yes -o o
      [ "$status" -eq 0 ] && { cd .. && break; }
      err="$(grep -v '^strace: ' "$work/err")"
      [ "$status" -eq 1 ] || fail "$what: status $status: $err"
      only_whole_files "$what"
      if [ "$after" = resume ]; then
        run -q extract "$first" --yes -o o
        [ "$status" -eq 0 ] || fail "$what: status $status: $err"
        diff -r ../src o/src >/dev/null || fail "$what: the files differ"
      elif [ -e "$first.kestrune" ]; then
        run -q restore "$first"
        [ "$status" -eq 0 ] || fail "$what: status $status: $err"
        only_whole_files "$what"
        mkdir back && cat "${first%.001}".0* >whole && tar -xf whole -C back && cp -rn o/src back/ 2>/dev/null
        diff -r ../src back/src >/dev/null || fail "$what: the files differ"
        ls ./*.kestrune* >/dev/null 2>&1 && fail "$what: progress files left"
      fi
      cd .. || exit 1
      n=$((n + 1))
      [ "$n" -le 40 ] || { fail "$first: the run never passed the failing opens"; break; }
    done
  done
done

finish
