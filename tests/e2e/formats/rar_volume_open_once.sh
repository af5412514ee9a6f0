#!/usr/bin/env bash
# A later volume of a RAR set whose opening fails once with EIO, at each of
# its openings in turn (strace on that volume), UnRAR's own among them: test
# and a kept extraction end with status 1 and name that volume, never
# damage; unrar t, whose opens nothing fails, passes. An extraction in place
# stopped so leaves only whole files and completes when run again.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
need_tools strace rar unrar

mkdir src && for i in 1 2 3; do head -c 100000 /dev/urandom >"src/f$i.bin"; done
mkdir sets && (cd src && rar a -idq -m0 -v100k ../sets/r.rar .) || fail "rar could not make the set"
[ -e sets/r.part3.rar ] || fail "the set has fewer than three volumes"
unrar t -idq sets/r.part1.rar >/dev/null 2>&1 || fail "unrar t does not pass the set"
bad=r.part2.rar
state() { find . -maxdepth 1 -type f ! -name out ! -name err -print0 | sort -z | xargs -0 sha256sum; }

unrar_failed=0
for cmd in test kept inplace; do
  for n in $(seq 1 12); do
    rm -rf run && mkdir run && cp sets/* run/ && cd run || exit 1
    before="$(state)"
    case "$cmd" in
      test) args=(-q test r.part1.rar) ;;
      kept) args=(-q extract r.part1.rar --keep-archive -y -o o) ;;
      inplace) args=(-q extract r.part1.rar -y --keep-free 0 -o o) ;;
    esac
    strace_fault -P "$PWD/$bad" "openat:error=EIO:when=$n" "${args[@]}"
    err="$(grep -v '^strace: ' "$work/err")"
    what="$cmd, $bad failing its open $n"
    if [ "$status" -ne 0 ]; then
      [ "$status" -eq 1 ] || fail "$what: status $status: $err"
      case "$(head -n1 <<<"$err")" in
        *"$work/run/$bad: Input/output error"*) ;;
        *"$work/run/$bad: the system failed to open it, and it opened when tried again (UnRAR error 15, which does not keep the system's own error)"*)
          unrar_failed=$((unrar_failed + 1)) ;;
        *) fail "$what: '$(head -n1 <<<"$err")'" ;;
      esac
      [[ "$err" != *"damaged"* ]] || fail "$what: called damage: $err"
    fi
    if [ "$cmd" = inplace ]; then
      # Whatever is under an entry's name is that entry whole; the run
      # completes when it runs again.
      for f in o/f*.bin; do [ -e "$f" ] && { cmp -s "$f" "../src/${f#o/}" || fail "$what: $f is not whole"; }; done
      if [ "$status" -ne 0 ]; then
        run -q extract r.part1.rar -y --keep-free 0 -o o
        [ "$status" -eq 0 ] || fail "$what, run again: status $status: $err"
      fi
      diff -r ../src o >/dev/null || fail "$what: the files differ"
      [ -z "$(ls r.* 2>/dev/null)" ] || fail "$what: left behind: $(ls r.*)"
    else
      [ "$before" = "$(state)" ] || fail "$what: something changed"
      [ "$cmd" = test ] || [ "$status" -ne 0 ] || diff -r ../src o >/dev/null || fail "$what: the files differ"
    fi
    cd .. || exit 1
  done
done
# UnRAR's own opening of the volume was among those that failed.
[ "$unrar_failed" -gt 0 ] || fail "no failing open was UnRAR's"

finish
