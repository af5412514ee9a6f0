#!/usr/bin/env bash
# A read of a compressed tar that the disk fails (EIO, injected by strace at
# each read that opening makes) is a reading failure, not damage: status 1
# with the system's words, never the damaged status 4, and nothing changed.
set -uo pipefail
bin="${KESTRUNE_BUILD_DIR:?}/kestrune"
command -v strace >/dev/null || { echo "skipped: no strace"; exit 0; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export NO_COLOR=1 KESTRUNE_NO_SUPPORT=1 XDG_STATE_HOME="$work/state"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir src
head -c 2000000 /dev/urandom >src/a.bin
echo "small" >src/b.txt
tar -czf a.tar.gz src
tar --zstd -cf a.tar.zst src
tar -cjf a.tar.bz2 src

for f in a.tar.gz a.tar.zst a.tar.bz2; do
  before="$(sha256sum <"$f")"
  # Every read that opening makes, as `list` shows them: all on one thread,
  # so strace's count of calls is the same in every run.
  reads="$(strace -f -qq -o /dev/stdout -e trace=pread64 -P "$f" "$bin" list "$f" 2>/dev/null </dev/null | grep -c 'pread64(')"
  [ "$reads" -ge 2 ] || fail "$f: only $reads reads seen"
  for n in $(seq 1 "$reads"); do
    for cmd in list extract; do
      args=("$cmd" "$f")
      [ "$cmd" = extract ] && args+=(--yes)
      strace -f -qq -o /dev/null -e trace=pread64 -e inject=pread64:error=EIO:when="$n" -P "$f" \
        "$bin" "${args[@]}" >"$work/out" 2>"$work/err" </dev/null
      status=$?
      err="$(grep -v '^strace: ' "$work/err")"
      [ "$status" -eq 1 ] || fail "$f, read $n failing, $cmd: status $status: $err"
      [[ "$err" == *"Input/output error"* ]] || fail "$f, read $n failing, $cmd: $err"
      [[ "$err" != *"damaged"* ]] || fail "$f, read $n failing, $cmd: called damage: $err"
    done
    [ ! -e a ] && [ ! -e src.tar ] || fail "$f, read $n failing: something was extracted"
    ls "$f".kestrune* >/dev/null 2>&1 && fail "$f, read $n failing: progress files left"
    [ "$before" = "$(sha256sum <"$f")" ] || fail "$f, read $n failing: the archive changed"
  done
done

[ "$failures" -eq 0 ] || exit 1
echo "ok"
